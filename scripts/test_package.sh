#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and tests it as a new user would get
# it: lintian finds no error, its desktop entry and metainfo pass their validators, it installs
# with apt into a fresh Debian 12 tree, and the installed program starts, loads its splash image,
# shows its icon under the class its desktop entry names, and draws a Japanese name in glyphs.
# Usage: scripts/test_package.sh [build-folder]   (the install test needs root; without it,
# only the package's files are checked)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d /tmp/quillmoor-package.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT

step() { echo "== package: $*"; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

step "building the .deb"
rm -f "$build"/quillmoor_*.deb
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/quillmoor_*_amd64.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "expected one quillmoor_<version>_amd64.deb in $build"
deb=${debs[0]}
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"

step "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for package in libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ $depends =~ (^|, )$package( |,|$) ]] || fail "Depends lacks $package"
done
for library in $(objdump -p "$build/bin/quillmoor" | awk '/NEEDED/ {print $2}'); do
    # Each linked library's package must be declared, whichever library a later change adds.
    owner=$(dpkg -S "*/x86_64-linux-gnu/$library" 2>/dev/null | head -1 | cut -d: -f1) || true
    [[ -z $owner || $depends =~ (^|, )"$owner"( |,|$) ]] || fail "Depends lacks $owner (for $library)"
done
for package in fonts-noto-color-emoji fonts-noto-cjk; do
    [[ $recommends =~ (^|, )$package( |,|$) ]] || fail "Recommends lacks $package"
done
[[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer has no address"
[[ -n $(dpkg-deb -f "$deb" Homepage) ]] || fail "no Homepage"

step "lintian"
# Left as warnings: initial-upload-closes-no-bugs (the package is not uploaded to Debian, so no
# bug report asks for it).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" || true
! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
unlisted=$(grep -vE '^(running with root privileges|W: quillmoor: initial-upload-closes-no-bugs )' "$work/lintian.log" || true)
[[ -z $unlisted ]] || fail "lintian reports what this script does not list: $unlisted"

step "desktop entry and metainfo"
dpkg-deb -x "$deb" "$work/unpacked"
share=$work/unpacked/usr/share
desktop_files=("$share"/applications/*.desktop)
metainfo_files=("$share"/metainfo/*.metainfo.xml)
[[ ${#desktop_files[@]} -eq 1 && -f ${desktop_files[0]} ]] || fail "expected one desktop entry"
[[ ${#metainfo_files[@]} -eq 1 && -f ${metainfo_files[0]} ]] || fail "expected one metainfo file"
desktop-file-validate "${desktop_files[0]}" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "${metainfo_files[0]}" || fail "appstreamcli validate"
id=$(basename "${desktop_files[0]}" .desktop)
[[ $(basename "${metainfo_files[0]}") == "$id.metainfo.xml" ]] || fail "metainfo not named $id"
grep -q "<id>$id</id>" "${metainfo_files[0]}" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "${metainfo_files[0]}" ||
    fail "metainfo does not launch $id.desktop"
icon=$(sed -n 's/^Icon=//p' "${desktop_files[0]}")
for size in 16 32 48 64 128 256; do
    [[ -f $share/icons/hicolor/${size}x$size/apps/$icon.png ]] || fail "no ${size}px icon $icon"
done
grep -q '<svg' "$share/icons/hicolor/scalable/apps/$icon.svg" || fail "no scalable icon $icon.svg"
homepage=$(dpkg-deb -f "$deb" Homepage)
grep -q "<url type=\"homepage\">$homepage</url>" "${metainfo_files[0]}" || fail "metainfo's homepage is not $homepage"
grep -q '<project_license>' "${metainfo_files[0]}" || fail "metainfo names no project licence"
grep -q '<screenshot' "${metainfo_files[0]}" || fail "metainfo shows no screenshot"
wm_class=$(sed -n 's/^StartupWMClass=//p' "${desktop_files[0]}")
[[ -n $wm_class ]] || fail "the desktop entry has no StartupWMClass"
doc=$share/doc/quillmoor
head -1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not machine-readable"
gzip -dc "$doc/changelog.Debian.gz" | head -1 | grep -q "^quillmoor ($(dpkg-deb -f "$deb" Version))" ||
    fail "changelog.Debian.gz does not begin with this version"
[[ -f $share/quillmoor/splash.png ]] || fail "no splash image"

step "the command-line program"
cli=$work/unpacked/usr/bin/quillmoor-cli
[[ -f $cli && -x $cli ]] || fail "no /usr/bin/quillmoor-cli"
# It must run where no desktop is: neither widgets nor the GUI library among what it loads.
! objdump -p "$cli" | awk '/NEEDED/ {print $2}' | grep -E '^libQt6(Widgets|Gui)' ||
    fail "quillmoor-cli links a GUI library"
echo "/usr/bin/quillmoor-cli: $(objdump -p "$cli" | awk '/NEEDED/ {print $2}' | grep -c .) libraries"

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: installing into a fresh Debian 12 tree needs root"
    exit 0
fi

# The tree gets the same Debian suites this machine uses, read from apt rather than written here.
apt-cache policy | awk '
    / [a-z]+:\/\/[^ ]+ bookworm[^ ]*\/main / { uri = $2; suite = $3; sub("/main", "", suite); next }
    uri && /release .*o=Debian,/ { print "deb " uri " " suite " main" }
    { uri = "" }' >"$work/sources.list"
grep -q ' bookworm main$' "$work/sources.list" || fail "this machine's apt knows no Debian 12 (bookworm) mirror"

step "a fresh Debian 12 tree"
start=$SECONDS
root=$work/root
mmdebstrap --quiet --variant=apt --aptopt='Acquire::Retries "5"' bookworm "$root" - \
    <"$work/sources.list" >"$work/tree.log" 2>&1 || { cat "$work/tree.log"; fail "mmdebstrap"; }
echo "made in $((SECONDS - start)) s"

step "apt install ./$(basename "$deb")"
start=$SECONDS
cp "$deb" "$root/tmp/"
unshare --mount --propagation private sh -c '
    mount -t proc proc "$1/proc" &&
    chroot "$1" sh -c "cd /tmp && apt-get -o Acquire::Retries=5 update -qq &&
        DEBIAN_FRONTEND=noninteractive apt -o Acquire::Retries=5 install -y -q ./$2"' \
    sh "$root" "$(basename "$deb")" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt install"; }
grep -E '^[0-9]+ upgraded' "$work/install.log" || true
echo "installed in $((SECONDS - start)) s"
for package in quillmoor fonts-noto-color-emoji; do
    chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package" | grep -q 'install ok installed' ||
        fail "$package is not installed in the tree"
done

chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp quillmoor-cli --help >"$work/cli.log" 2>&1 ||
    { cat "$work/cli.log"; fail "the installed quillmoor-cli --help"; }
grep -q '^Exit codes:' "$work/cli.log" || fail "quillmoor-cli --help shows no exit codes"
echo "quillmoor-cli --help runs in the tree"

step "the installed program starts"
# Its own network namespace keeps its port 8000 apart from every other test, and an X server
# of its own in the same namespace is reached through the abstract socket from inside the tree.
cat >"$work/run.sh" <<'EOF'
set -eu
work=$1
root=$work/root
ip link set lo up
Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
display=:$(cat "$work/display")
# A Japanese nickname, shown in the nickname field from the start.
mkdir -p "$root/tmp/home/.config/Varnock Software"
printf '[General]\nlocal_nickname=日本語の名前\n' >"$root/tmp/home/.config/Varnock Software/Quillmoor.conf"
# The same fonts without the CJK ones: the same window, its name drawn as boxes.
cat >"$root/tmp/no-cjk.conf" <<'FONTS'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><glob>/usr/share/fonts/opentype/noto/*CJK*</glob></rejectfont></selectfont>
</fontconfig>
FONTS

# Starts the installed program (from / , which holds no splash.png, so only the installed one
# can be found), waits for its window to be drawn and still, and keeps a picture of it.
run() {
    name=$1
    shift
    "$@" chroot "$root" env -i HOME=/tmp/home DISPLAY="$display" PATH=/usr/bin:/bin $extra \
        sh -c 'cd / && exec quillmoor' >"$work/program-$name.log" 2>&1 &
    program=$!
    for _ in $(seq 300); do grep -q '^Server listening on port 8000' "$work/program-$name.log" && break; sleep 0.1; done
    window=
    for _ in $(seq 100); do
        window=$(DISPLAY="$display" xdotool search --name '^Quillmoor - ' 2>/dev/null | head -1) && [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -n "$window" ]; then
        DISPLAY="$display" xprop -id "$window" -notype -f _NET_WM_ICON 32c _NET_WM_ICON |
            head -c 200 >"$work/icon-$name.txt" || true
        DISPLAY="$display" xprop -id "$window" -notype WM_CLASS >"$work/class-$name.txt" || true
        # Still once two pictures in a row are the same.
        for _ in $(seq 50); do
            DISPLAY="$display" xwd -id "$window" -silent >"$work/shot-$name.new" || break
            cmp -s "$work/shot-$name.new" "$work/shot-$name.xwd" 2>/dev/null && break
            mv "$work/shot-$name.new" "$work/shot-$name.xwd"
            sleep 0.2
        done
    fi
}
extra=
run installed strace -f -qq -e trace=openat -o "$work/strace.log"
# strace's child became the program; ended, it ends strace too.
kill "$(awk '{print $1; exit}' "$work/strace.log")" 2>/dev/null || true
wait "$program" 2>/dev/null || true
extra=FONTCONFIG_FILE=/tmp/no-cjk.conf
run no-cjk env
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
kill "$xvfb"
wait "$xvfb" 2>/dev/null || true
EOF
timeout 180 unshare --net sh "$work/run.sh" "$work" || { cat "$work"/program-*.log; fail "running the program"; }
cat "$work/program-installed.log"
grep -q '^Server listening on port 8000' "$work/program-installed.log" || fail "the window did not come up"
grep -qE '"/usr/share/quillmoor/splash.png", O_RDONLY[^)]*\) = [0-9]+' "$work/strace.log" ||
    fail "the installed program did not open /usr/share/quillmoor/splash.png"
echo "splash image: /usr/share/quillmoor/splash.png opened"
# The property starts with the largest picture's width and height.
grep -q '^_NET_WM_ICON = 256, 256, ' "$work/icon-installed.txt" || fail "the window has no icon: $(cat "$work/icon-installed.txt")"
echo "window icon: $(cut -c1-40 "$work/icon-installed.txt")..."
# WM_CLASS is "instance", "class"; a desktop groups the window under the entry naming the class.
grep -q "\"$wm_class\"\$" "$work/class-installed.txt" || fail "the window's class is not $wm_class: $(cat "$work/class-installed.txt")"
echo "window class: $(cat "$work/class-installed.txt")"
[ -s "$work/shot-installed.xwd" ] && [ -s "$work/shot-no-cjk.xwd" ] || fail "no picture of the window"
# Where the two pictures differ is the Japanese name: glyphs against boxes. Nothing else may
# differ, and the difference must be as wide as a few glyphs.
if ! python3 scripts/compare_xwd.py "$work/shot-installed.xwd" "$work/shot-no-cjk.xwd"; then
    # QUILLMOOR_PACKAGE_PICTURES=folder keeps the two pictures to look at.
    [[ -z ${QUILLMOOR_PACKAGE_PICTURES:-} ]] || cp "$work"/shot-*.xwd "$QUILLMOOR_PACKAGE_PICTURES"/
    fail "the Japanese name is not drawn in glyphs of its own"
fi
echo "package: all checks passed"
