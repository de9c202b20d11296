#!/usr/bin/env bash
# docs/screenshot-receive-prompt.png: the ask-before-receiving prompt in the dark theme, its
# countdown running, as a peer's offer brings it up. The built program runs under a virtual X
# display in a network namespace of its own, with a throw-away home and no session bus; a few
# lines of Python play the offering peer.
#
#   scripts/prompt_shot.sh [build folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/bin/quillmoor
[[ -x $program ]] || { echo "no program at $program; build it first" >&2; exit 1; }

unshare -n sh -s "$program" "$root/docs/screenshot-receive-prompt.png" <<'INNER'
set -e
ip link set lo up
peer= program= xvfb=
scratch=$(mktemp -d)
trap 'kill $peer $program $xvfb 2>/dev/null; rm -rf "$scratch"' EXIT
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 50); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$scratch/display") QT_QPA_PLATFORM=xcb
export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config XDG_RUNTIME_DIR=$scratch
export DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/no-bus
mkdir -p "$scratch/.config/Varnock Software"
printf '[General]\nask_before_receiving=true\n' >"$scratch/.config/Varnock Software/Quillmoor.conf"
"$1" >"$scratch/program.log" 2>&1 &
program=$!
python3 - <<'PEER' &
import socket, struct, time
def packet(kind, payload): return struct.pack(">BI", kind, len(payload)) + payload
for _ in range(100):
    try:
        link = socket.create_connection(("127.0.0.1", 8000))
        break
    except OSError:
        time.sleep(0.1)
link.sendall(packet(3, b"Alice"))
name = b"holiday-photos.zip"
link.sendall(packet(5, struct.pack(">QH", 48_000_000, len(name)) + name))
time.sleep(30)
PEER
peer=$!
for _ in $(seq 150); do
    prompt=$(xdotool search --name '^Incoming file$' 2>/dev/null | head -1)
    [ -n "$prompt" ] && break
    sleep 0.1
done
[ -n "$prompt" ] || { echo "no prompt came up" >&2; exit 1; }
# A few seconds in, so that the countdown has moved from its start.
sleep 3
import -window "$prompt" "$2"
INNER
echo "wrote docs/screenshot-receive-prompt.png"
