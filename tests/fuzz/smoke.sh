#!/bin/sh
# A short fuzz run for the test suite: <target> <runs> <committed corpus> <scratch folder>.
# The run starts from the committed corpus, writes what it finds to the scratch folder only, and
# fails on the first crash, leak, sanitizer report or mismatch (the input is kept beside it).
set -eu
target="$1" runs="$2" corpus="$3" scratch="$4"
rm -rf "$scratch"
mkdir -p "$scratch/new" "$scratch/crashes"
exec "$target" -runs="$runs" -seed=1 -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/crashes/" "$scratch/new" "$corpus"
