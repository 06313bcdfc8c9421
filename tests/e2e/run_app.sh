#!/bin/sh
# Started by WebKitWebDriver in place of the app: runs the app and records how it ended, and what
# it wrote to stderr beside its exit file, so a test whose session is lost can tell why.
[ -n "$TALLYFOX_E2E_START_FILE" ] && date +%s%N > "$TALLYFOX_E2E_START_FILE"
"$TALLYFOX_E2E_APP" "$@" 2>>"${TALLYFOX_E2E_EXIT_FILE}.log"
code=$?
echo "$code" > "$TALLYFOX_E2E_EXIT_FILE"
exit "$code"
