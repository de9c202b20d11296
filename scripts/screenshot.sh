#!/usr/bin/env bash
# Screenshots of the built program under a virtual X display, with a throw-away home and
# settings: the splash while its messages run, then the window in the dark theme and, after
# the View menu's toggle, in the light theme.
#
#   scripts/screenshot.sh [build folder]      (default: build)
#
# Writes docs/screenshot-splash.png, docs/screenshot-dark.png and docs/screenshot-light.png.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/bin/quillmoor
docs=$root/docs
title="Quillmoor - High-Speed File Transfer"

[[ -x $program ]] || { echo "no program at $program; build it first" >&2; exit 1; }

# Xvfb, ImageMagick's import, xwininfo, xdotool for the menu, and an emoji font so the
# window's emoji do not show as empty boxes.
missing=()
command -v Xvfb >/dev/null || missing+=(xvfb)
command -v import >/dev/null || missing+=(imagemagick)
command -v xwininfo >/dev/null || missing+=(x11-utils)
command -v xdotool >/dev/null || missing+=(xdotool)
fc-list 2>/dev/null | grep -qi 'color emoji' || missing+=(fonts-noto-color-emoji)
if ((${#missing[@]})); then
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi

scratch=$(mktemp -d)
xvfb_pid=
program_pid=
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the descriptor it is given.
Xvfb -displayfd 3 -screen 0 1600x1100x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $scratch/display ]] && break; sleep 0.1; done
[[ -s $scratch/display ]] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$scratch/display")

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config
export XDG_RUNTIME_DIR=$scratch/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
settings_file="$XDG_CONFIG_HOME/Varnock Software/Quillmoor.conf"

# The id of the first window whose xwininfo line matches, waiting up to $2 seconds.
find_window() {
    local pattern=$1 seconds=$2 id
    for _ in $(seq $((seconds * 10))); do
        id=$(xwininfo -root -tree | grep -E -- "$pattern" | awk '{print $1}' | head -n1)
        if [[ -n $id ]]; then echo "$id"; return 0; fi
        sleep 0.1
    done
    echo "no window matching '$pattern' after $seconds s" >&2
    return 1
}

mkdir -p "$docs"
(cd "$scratch" && exec "$program") >"$scratch/program.log" 2>&1 &
program_pid=$!

# The splash is the one 800 x 600 window; by 3 s it shows the fifth message.
splash=$(find_window ' 800x600\+' 10)
sleep 3
import -window "$splash" "$docs/screenshot-splash.png"

window=$(find_window "\"$title\"" 20)
sleep 1.5
import -window "$window" "$docs/screenshot-dark.png"

# The View menu's "Toggle Dark/Light Mode", through the keyboard: Alt selects the menu bar,
# Right moves to View, Down opens it on its one entry, Return triggers that.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --delay 200 alt Right Down Return
sleep 1
if ! grep -q '^dark_mode=false' "$settings_file" 2>/dev/null; then
    # No keyboard route to the menu here: take the same theme from the saved setting.
    echo "menu toggle not taken; restarting with dark_mode=false" >&2
    xdotool key --window "$window" ctrl+q || kill "$program_pid"
    wait "$program_pid" || true
    mkdir -p "$(dirname "$settings_file")"
    if grep -q '^dark_mode=' "$settings_file" 2>/dev/null; then
        sed -i 's/^dark_mode=.*/dark_mode=false/' "$settings_file"
    else
        printf '[General]\ndark_mode=false\n' >>"$settings_file"
    fi
    (cd "$scratch" && exec "$program") >>"$scratch/program.log" 2>&1 &
    program_pid=$!
    sleep 2
    window=$(find_window "\"$title\"" 20)
    sleep 1.5
fi
import -window "$window" "$docs/screenshot-light.png"

xdotool key --window "$window" ctrl+q 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
program_pid=
echo "wrote $docs/screenshot-splash.png $docs/screenshot-dark.png $docs/screenshot-light.png"
