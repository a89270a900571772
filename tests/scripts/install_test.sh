#!/bin/sh
# `cmake --install` of a built tree into a prefix of its own puts the agent, the reads service
# and the service's units where the README says, and the service unit starts the program
# installed with it.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -eu
cmake=$1
build=$2
source_dir=$3

work=$(mktemp -d "$PWD/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/a prefix"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

for program in yavorn-sync yavorn-reads; do
  [ -f "$prefix/libexec/$program" ] && [ -x "$prefix/libexec/$program" ] ||
    fail "$program is not installed as a program in $prefix/libexec"
done
units="$prefix/lib/systemd/system"
for unit in yavorn-reads.service yavorn-reads.socket; do
  [ -f "$units/$unit" ] || fail "$unit is not installed in $units"
done
cmp -s "$units/yavorn-reads.socket" "$source_dir/reads/systemd/yavorn-reads.socket" ||
  fail "the installed socket unit differs from the checkout's"

# The service unit starts the reads service installed beside the agent, under this prefix.
exec_start=$(sed -n 's/^ExecStart=//p' "$units/yavorn-reads.service")
expected="$prefix/libexec/yavorn-reads --socket /run/yavorn-reads/reads.sock"
case "$exec_start" in
  "$expected"*) ;;
  *) fail "the service unit starts: $exec_start" ;;
esac
# Apart from that line, the unit is the checkout's.
sed '/^ExecStart=/d' "$units/yavorn-reads.service" >"$work/installed"
sed '/^ExecStart=/d' "$source_dir/reads/systemd/yavorn-reads.service" >"$work/checkout"
cmp -s "$work/installed" "$work/checkout" ||
  fail "the service unit differs from the checkout's beyond its ExecStart"

# The installed agent runs from there.
version=$("$prefix/libexec/yavorn-sync" --version 2>&1) || fail "yavorn-sync --version: $version"

[ "$failures" -eq 0 ]
