#!/usr/bin/env bash
# Prints the path of the built program in a build folder.
set -euo pipefail
for candidate in "$1/bin/quillmoor" "$1/quillmoor"; do
    if [[ -x "$candidate" ]]; then
        echo "$candidate"
        exit 0
    fi
done
echo "error: no built program in $1" >&2
exit 1
