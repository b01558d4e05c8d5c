#!/usr/bin/env bash
# Runs one test command with a private HOME, XDG folders, TMPDIR and working
# folder, removed afterwards.
set -u
root="$(mktemp -d "${TW_TEST_TMP_ROOT:-/tmp}/tw-test.XXXXXX")"
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/tmp" "$root/work"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp" \
       QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" TW_TEST_ROOT="$root"
cd "$root/work"
"$@"
rc=$?
[ -n "${TW_KEEP_TEST_DIRS:-}" ] || rm -rf "$root"
exit $rc
