#!/usr/bin/env bash
# Whole-run benchmark of quarro_basecaller_1d2 (not part of CI).
#
#   bench/pair_run.sh [build folder] [number of molecules]
#
# Simulates a seeded set of molecules (default 300), every one read twice on
# its channel, calls the reads with the bundled single-read model and fast5
# output (14 threads, not timed), then calls the pairs with the bundled
# paired configuration at 1, 4 and 14 runner threads ("num_callers" x
# "cpu_threads_per_caller"). It reports the program's own caller time as
# pairs/s, its samples/s and the peak resident memory of the run.
#
# Efficiency is the whole run's pairs/s against (inline chunk-pair rate x
# threads x chunk pairs per pair): the per-thread rate comes from the
# paired chunk caller benchmark (two 5000-sample strands, no workers) when
# it is built, else from the one-thread run. The per-pair costs of the
# loader's label derivation (two strands) and of the pre-aligner come from
# pair_preparation_bench when it is built, and are shown as shares of the
# one-thread run's time per pair.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
molecules=${2:-300}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
caller="$build/apps/basecaller/quarro_basecaller"
exe="$build/apps/basecaller_1d2/quarro_basecaller_1d2"
chunk_bench="$build/bench/pair_chunk_caller_bench"
prep_bench="$build/bench/pair_preparation_bench"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

for program in "$caller" "$exe"; do
  if [ ! -x "$program" ]; then
    echo "$(basename "$program") not found in $build (build it first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Simulating $molecules molecules, each read twice ..."
"$python" "$root/tools/simulator/simulate.py" --out "$work/sim" --num-reads "$molecules" \
  --reads-per-file 250 --seed 2036 --formats multi --pair-share 1.0 >/dev/null
echo "Single-read calls with fast5 output ..."
"$caller" -i "$work/sim/multi" -s "$work/run1" -c "$root/data/dna_qro001_fast.cfg" \
  --data_path "$root/data" --num_callers 2 --cpu_threads_per_caller 7 --fast5_out \
  --disable_pings -z

# Google Benchmark counters by name from a CSV run.
counter() {
  "$python" -c '
import csv, sys
name, counter = sys.argv[1], sys.argv[2]
rows = [r for r in csv.reader(sys.stdin) if r]
head = next((r for r in rows if r[0] == "name"), None)
if head:
    for row in rows[rows.index(head) + 1:]:
        if row[0].startswith(name):
            col = head.index(counter) if counter in head else -1
            if col >= 0 and len(row) > col and row[col]:
                print(row[col]); break
' "$1" "$2"
}

inline_rate=""
if [ -x "$chunk_bench" ]; then
  inline_rate=$("$chunk_bench" --benchmark_filter='BM_PairChunkCaller/0/' --benchmark_format=csv 2>/dev/null |
                counter BM_PairChunkCaller/0 pairs/s || true)
fi
labels_us="" ; align_ms=""
if [ -x "$prep_bench" ]; then
  prep=$("$prep_bench" --benchmark_format=csv 2>/dev/null || true)
  labels_us=$(printf '%s\n' "$prep" | counter BM_MoveLabels real_time || true)
  align_ms=$(printf '%s\n' "$prep" | counter BM_PreAlign real_time || true)
fi

configs="1:1 1:4 2:7"
printf "%-8s %-8s %-15s %-10s %-14s %-12s %s\n" threads callers threads/caller pairs/s samples/s "peak MB" efficiency
one_thread_ms_per_pair=""
for config in $configs; do
  callers=${config%%:*}
  per_caller=${config##*:}
  threads=$((callers * per_caller))
  save="$work/pairs-$threads"
  /usr/bin/time -f '%M' -o "$work/rss-$threads" \
    "$exe" -i "$work/run1/workspace" -f "$work/run1/sequencing_summary.txt" -s "$save" \
    -c dna_qro001_1d2.cfg --data_path "$root/data" --num_callers "$callers" \
    --cpu_threads_per_caller "$per_caller" --disable_pings --quiet
  log=$(cat "$save"/quarro_basecaller_1d2_log-*.log)
  pairs=$(printf '%s\n' "$log" | grep -o 'Found [0-9]* read pairs' | awk '{ print $2 }')
  ms=$(printf '%s\n' "$log" | grep -o 'Caller time: [0-9]* ms' | awk '{ print $3 }')
  rate=$(printf '%s\n' "$log" | grep -o 'samples/s: [0-9.e+]*' | tail -n1 | awk '{ print $2 }')
  pair_rate=$(awk -v p="$pairs" -v m="$ms" 'BEGIN { if (m > 0) printf "%.2f", 1000 * p / m; else print "-" }')
  peak=$(awk '{ printf "%.0f", $1 / 1024 }' "$work/rss-$threads")
  if [ "$threads" -eq 1 ]; then
    one_thread_ms_per_pair=$(awk -v p="$pairs" -v m="$ms" 'BEGIN { if (p > 0) printf "%.3f", m / p }')
    [ -n "$inline_rate" ] || inline_rate=$pair_rate
    base_rate=$pair_rate
  fi
  efficiency=$(awk -v r="$pair_rate" -v b="$base_rate" -v t="$threads" \
                 'BEGIN { if (b > 0) printf "%.0f %%", 100 * r / (b * t); else print "-" }')
  printf "%-8s %-8s %-15s %-10s %-14s %-12s %s\n" "$threads" "$callers" "$per_caller" "$pair_rate" "$rate" \
    "$peak" "$efficiency"
done
echo "pairs found: $pairs of $molecules molecules read twice"
echo "efficiency: against the one-thread run's pairs/s x threads"
echo "inline chunk-pair rate (two 5000-sample strands): ${inline_rate:-unknown} chunk pairs/s"
if [ -n "$labels_us" ] && [ -n "$one_thread_ms_per_pair" ]; then
  awk -v l="$labels_us" -v a="$align_ms" -v p="$one_thread_ms_per_pair" 'BEGIN {
    printf "per pair at 1 thread: %.1f ms; labels of both strands %.3f ms (%.2f %%), pre-alignment %.2f ms (%.1f %%)\n",
      p, 2 * l / 1000, 100 * 2 * l / 1000 / p, a, 100 * a / p }'
fi
