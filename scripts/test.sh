#!/usr/bin/env bash
# Checks the layout of every C++ source, builds Quillmoor and runs every test: the plain build,
# the packet fuzzer for a bounded time, the build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the encrypted link's tests under ThreadSanitizer. Installs what
# is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test || exit 1

# Every C++ source as the checked-in .clang-format lays it out; nothing is rewritten.
echo "== format"
clang_format=$(command -v clang-format-14 || command -v clang-format) ||
    { echo "error: no clang-format" >&2; exit 1; }
find app bench cli connection discovery net scripts tests transfer ui \( -name '*.cpp' -o -name '*.h' \) -print0 |
    sort -z | xargs -0 "$clang_format" --dry-run --Werror || exit 1

jobs=$(nproc)
configure_and_build() {
    local dir=$1
    shift
    echo "== building $dir"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
}

# Warnings are errors here, where the compiler is the one we test with.
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_WERROR=ON || exit 1
configure_and_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 -DQUILLMOOR_FUZZ=ON || exit 1
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOOR_WERROR=ON \
    -DQUILLMOOR_SANITIZE=ON || exit 1
# ThreadSanitizer, for the tests that run the encrypted link's threads (label tls): only their
# executables are built, a few minutes on two cores.
target=quillmoor_tls_tests configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLMOOR_WERROR=ON -DQUILLMOOR_TSAN=ON || exit 1

status=0
echo "== tests, fuzzer"
ctest --test-dir build-fuzz --output-on-failure || status=1
echo "== tests, plain build"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
# About four minutes: the .deb installed with apt into a fresh Debian 12 tree from the mirror.
echo "== tests, the Debian package"
timeout 900 scripts/test_package.sh build || status=1
# The end-to-end tests start the program as processes; they run against the plain build only.
echo "== tests, AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan -j "$jobs" -LE e2e --output-on-failure || status=1
echo "== tests, ThreadSanitizer (the encrypted link)"
ctest --test-dir build-tsan -j "$jobs" -L tls --output-on-failure || status=1
exit $status
