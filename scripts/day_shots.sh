#!/usr/bin/env bash
# docs/screenshot-hidden-rows.png (300 rows, the finished ones hidden, at 1400 x 900) and
# docs/screenshot-small-screen.png (a first start on a 1366 x 768 screen), each under its own
# virtual X display in a network namespace of its own, with a throw-away home.
#
#   scripts/day_shots.sh [build folder]      (builds the make_day_shots target first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target make_day_shots >/dev/null
shooter=$build/make_day_shots

shoot() { # mode screen output
    unshare -n sh -s "$shooter" "$1" "$2" "$3" <<'INNER'
set -e
ip link set lo up
scratch=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; rm -rf "$scratch"' EXIT
Xvfb -displayfd 3 -screen 0 "$3x24" -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 50); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$scratch/display") QT_QPA_PLATFORM=xcb
export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config XDG_RUNTIME_DIR=$scratch
"$1" "$2" "$4"
INNER
}

shoot rows 1600x1100 "$root/docs/screenshot-hidden-rows.png"
shoot first-start 1366x768 "$root/docs/screenshot-small-screen.png"
echo "wrote docs/screenshot-hidden-rows.png docs/screenshot-small-screen.png"
