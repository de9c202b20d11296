#!/usr/bin/env bash
# Installs what building, running or testing Quillmoor needs on Debian 12, and nothing when all
# of it is there. Usage: scripts/setup.sh run|test
set -euo pipefail

profile=${1:-run}
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libssl-dev)
# The colour emoji font, or every emoji in the window shows as an empty box; dpkg-dev and file
# for the .deb (cmake --build build --target package).
packages+=(fonts-noto-color-emoji dpkg-dev file)
# The CJK font, or Chinese, Japanese and Korean names show as boxes.
packages+=(fonts-noto-cjk)
case "$profile" in
run) ;;
test)
    # clang's libFuzzer for the packet fuzzer; Xvfb, AT-SPI and a session bus for the tests that
    # drive real windows; python3 for the end-to-end harness.
    packages+=(clang-14 libclang-rt-14-dev python3 python3-pyatspi at-spi2-core dbus dbus-x11
        xvfb xauth libxcb-cursor0 xdotool)
    # ip, to bring loopback up in the network namespace each test on port 8000 runs in.
    packages+=(iproute2)
    # The discovery test: an avahi-daemon and a system bus of its own in each namespace, and
    # avahi-publish for the hostile announcer.
    packages+=(avahi-daemon avahi-utils)
    # The package test: a fresh Debian 12 tree, the validators, and strace and xprop to watch
    # the installed program.
    packages+=(mmdebstrap desktop-file-utils appstream strace x11-utils)
    # lintian on the .deb, and xwd for the picture of the installed window.
    packages+=(lintian x11-apps)
    # The format check of every C++ source; any clang-format already on the PATH will do.
    if ! command -v clang-format-14 >/dev/null 2>&1 && ! command -v clang-format >/dev/null 2>&1; then
        packages+=(clang-format-14)
    fi
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "error: missing packages (${missing[*]}) and neither root nor sudo is available to install them" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -qq ||
    ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "error: could not install ${missing[*]} with apt-get" >&2
    exit 1
fi
