#!/bin/sh
# Runs a command with HOME and the XDG folders in a fresh temporary folder, removed afterwards:
# the tests that are not native test binaries (those get the same from support/test_main.cpp).
set -u
root="$(mktemp -d "${TMPDIR:-/tmp}/tallyfox-home-XXXXXX")" || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/.config" "$root/.local/share" "$root/.local/state" "$root/.cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root" XDG_CONFIG_HOME="$root/.config" XDG_DATA_HOME="$root/.local/share" \
  XDG_STATE_HOME="$root/.local/state" XDG_CACHE_HOME="$root/.cache" XDG_RUNTIME_DIR="$root/runtime"
"$@"
