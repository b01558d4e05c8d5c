#!/usr/bin/env bash
# Runs one test command with a private HOME, XDG folders, TMPDIR and working
# folder, removed afterwards: by hand, the way CTest runs every test (through
# the built tests/programs/test_isolate.cpp).
set -u
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
isolate="${TW_BUILD_DIR:-$top/build}/tests/tarnwick_test_isolate"
if [ ! -x "$isolate" ]; then
  echo "$0: $isolate is not built yet (scripts/build)" >&2
  exit 127
fi
exec "$isolate" "$@"
