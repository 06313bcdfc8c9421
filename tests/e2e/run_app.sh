#!/bin/sh
# Started by WebKitWebDriver in place of the app: runs the app and records how it ended.
"$TALLYFOX_E2E_APP" "$@"
code=$?
echo "$code" > "$TALLYFOX_E2E_EXIT_FILE"
exit "$code"
