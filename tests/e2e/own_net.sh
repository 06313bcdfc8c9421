#!/bin/sh
# Runs an end-to-end test in a network namespace of its own, with its loopback up: its ports and
# abstract sockets (the inspector port WebKitWebDriver hands the app, the driver's own, the
# stand-in servers', the X and bus sockets) are then its alone, however many tests run at once.
# Where no namespace can be had (not root), it says so and runs the test on the shared loopback.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && TALLYFOX_E2E_OWN_NET=1 exec "$@"' sh "$@"
fi
echo "own_net.sh: no network namespace could be had; this test shares the loopback with the others" >&2
TALLYFOX_E2E_OWN_NET=0 exec "$@"
