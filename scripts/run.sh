#!/usr/bin/env bash
# Builds Quillmoor (installing what is missing) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quillmoor
exec "$(scripts/program_path.sh build)" "$@"
