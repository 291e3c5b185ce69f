#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time from a copy of its seeds.
# Usage: run_fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS [DICTIONARY]
#   DICTIONARY defaults to the game's tokens.dict.
set -uo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
here=$(cd "$(dirname "$0")" && pwd)
dict=${5:-$here/tokens.dict}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
cp "$seeds"/* "$work/corpus/"
cd "$work" || exit 1
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$dict" \
  -print_final_stats=1 -artifact_prefix="$work/findings/" corpus >"$work/log" 2>&1
status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|ERROR|session:|token reader:|proxy header:|pow answer:' "$work/log" | tail -n 30
found=0
for finding in "$work"/findings/*; do
  [[ -e $finding ]] || continue
  echo "finding: $finding (full log: $work/log)"
  found=1
done
if ((status != 0 && found == 0)); then tail -n 20 "$work/log"; fi
exit "$status"
