#!/usr/bin/env bash
# Test hook: a private CUPS server with the test queues (tests/cups/cups-ci.sh).
#   start: prints CUPS_SERVER (its unix socket) and TW_CUPS_DIR (its folder: captured jobs
#          in simfault/, file: output in out/, cups-pdf output in pdf/), and TW_CUPS_EXPECTED=1
#          whenever it can run one, so that the tests needing it fail when it did not start
#   stop:  stops it by its pid and removes its folder
# By hand:  eval "$(bash scripts/test.d/cups.sh start | sed 's/^/export /')"  ...  bash scripts/test.d/cups.sh stop
# Needs root (cupsd runs its backends as user lp); without root or cupsd it prints nothing
# and the tests that need it skip.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ci="$top/tests/cups/cups-ci.sh"
state="${TW_TEST_STATE:-${TMPDIR:-/tmp}}/tw-cups.dir"

case "${1:-}" in
  start)
    if [ "$(id -u)" -ne 0 ] || ! command -v cupsd >/dev/null 2>&1 || ! command -v lpadmin >/dev/null 2>&1; then
      echo "[cups] not root or CUPS missing: no private CUPS server; its tests skip" >&2
      exit 0
    fi
    echo "TW_CUPS_EXPECTED=1"
    dir="$(mktemp -d /tmp/tw-cups.XXXXXX)"
    chmod 0755 "$dir"   # the backends run as lp and must reach their files
    echo "$dir" > "$state"
    export CUPS_CI_DIR="$dir/srv"
    if ! bash "$ci" start >&2 || ! bash "$ci" queues >/dev/null 2>"$dir/queues.log"; then
      echo "[cups] the private CUPS server did not start" >&2
      cat "$dir/queues.log" >&2 2>/dev/null || true
      bash "$ci" stop >&2 || true
      rm -rf "$dir" "$state"
      exit 0
    fi
    bash "$ci" env
    ;;
  stop)
    dir="${TW_CUPS_DIR:+$(dirname "$TW_CUPS_DIR")}"
    [ -n "$dir" ] || dir="$(cat "$state" 2>/dev/null || true)"
    [ -n "$dir" ] && [ -d "$dir" ] || exit 0
    CUPS_CI_DIR="$dir/srv" bash "$ci" stop >&2 || true
    case "$dir" in /tmp/tw-cups.*) rm -rf "$dir";; esac
    rm -f "$state"
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
