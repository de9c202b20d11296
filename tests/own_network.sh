#!/bin/sh
# Runs a command in a network namespace of its own with only loopback, up, so that tests that
# listen on port 8000 can run side by side. As root a plain network namespace; as anyone else a
# user namespace that is root only long enough to bring loopback up, inside which a second one
# gives the command back the caller's own user and group, with no privilege.
# Exits 125 when no namespace can be made; CMake runs it once at configure time to decide.
set -u
if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGUMENT]..." >&2
    exit 2
fi
export QUILLMOOR_OWN_NETWORK=1
# ip lives in /usr/sbin, which an ordinary user's PATH leaves out.
PATH=$PATH:/usr/sbin:/sbin
fail() {
    echo "own_network.sh: no network namespace could be made ($1)" >&2
    exit 125
}
command -v unshare >/dev/null 2>&1 || fail "no unshare"
command -v ip >/dev/null 2>&1 || fail "no ip"
# The probe: a namespace is made and loopback comes up in it, or nothing runs.
if [ "$(id -u)" -eq 0 ]; then
    unshare -n sh -c 'ip link set lo up' 2>/dev/null || fail "unshare -n refused"
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
uid=$(id -u)
gid=$(id -g)
unshare -rn sh -c 'ip link set lo up' 2>/dev/null || fail "unshare -rn refused"
exec unshare -rn sh -c 'uid=$0 gid=$1; shift
    ip link set lo up && exec unshare -U --map-user="$uid" --map-group="$gid" -- "$@"' \
    "$uid" "$gid" "$@"
