#!/bin/sh
# Runs a libFuzzer harness briefly, as a test: every seed once, then new inputs for SECONDS seconds from
# a fixed random seed. What it finds goes to a fresh WORK folder, so the seed folders stay as they are;
# a crash, a leak or an input that runs a minute leaves its input there too, and fails the run.
# Usage: run_briefly.sh HARNESS SECONDS WORK [SEED_FOLDER...]
set -eu
harness=$1 seconds=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
exec "$harness" -seed=1 -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "$@"
