#!/bin/sh
# Runs a libFuzzer harness briefly, as a test: every seed once, then new inputs from a fixed random
# seed up to RUNS inputs in all. The inputs are counted, not timed, so every machine tries the same
# ones however fast or loaded it is, and a crash found once is found again, as far as the parser
# covers the same code each time it reads the same bytes.
# Each run works in a fresh folder under WORK, so the seed folders stay as they are and no run
# deletes what an earlier one found. A run that passes removes its folder. A crash, a leak, a
# timeout or a memory blow-up fails the run and leaves its folder; every input the harness left
# there is printed into the log in base64 with the commands that replay it.
# Usage: run_briefly.sh HARNESS RUNS WORK [SEED_FOLDER...]
set -eu
harness=$1 runs=$2 root=$3
shift 3
mkdir -p "$root"
for kept in "$root"/run-*; do
    [ -d "$kept" ] && echo "run_briefly: the folder of an earlier failed run is kept: $kept"
done
work=$(mktemp -d "$root/run-$(date -u +%Y%m%dT%H%M%SZ)-XXXXXX")
mkdir "$work/corpus"

# Without address randomisation where the machine allows it: a parser that compares pointers then
# sees the same values on every run, and the fuzzer makes the same inputs from them.
fixed=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed="setarch $(uname -m) -R"
fi
# -reload=0: the corpus folder is read once, so nothing another process writes there changes the run.
if $fixed "$harness" -seed=1 -runs="$runs" -reload=0 -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$@"; then
    rm -rf "$work"
    exit 0
else
    status=$?
fi

echo "run_briefly: $harness failed (exit status $status); its folder is kept: $work"
found=0
for input in "$work"/*; do
    [ -f "$input" ] || continue
    found=1
    name=$(basename "$input")
    echo "run_briefly: $name, $(wc -c <"$input") bytes; to replay it with this build, run:"
    echo "base64 -d >'$name' <<'END'"
    base64 "$input"
    echo "END"
    echo "$harness '$name'"
done
[ "$found" = 1 ] || echo "run_briefly: the harness left no input behind"
exit "$status"
