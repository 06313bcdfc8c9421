#!/bin/sh
# Started by WebKitWebDriver in place of the app: runs the app and records how it ended.
[ -n "$TALLYFOX_E2E_START_FILE" ] && date +%s%N > "$TALLYFOX_E2E_START_FILE"
"$TALLYFOX_E2E_APP" "$@"
code=$?
echo "$code" > "$TALLYFOX_E2E_EXIT_FILE"
exit "$code"
