#!/usr/bin/env bash
# Whole-run benchmark of quarro_basecaller (not part of CI).
#
#   bench/basecaller_run.sh [build folder] [number of reads]
#
# Simulates a seeded set of reads (default 3000, in multi-read fast5 files),
# basecalls it with the bundled model at 1, 2, 4, 8 and 14 runner threads
# ("num_callers" x "cpu_threads_per_caller") and reports the program's own
# "samples/s" figure. The per-thread rate of the chunk call itself comes
# from the runner benchmark (same network shape as the bundled model, 20
# chunks at once as the default "chunks_per_runner" calls them) when
# it is built, else from the one-thread run; efficiency is the whole run's
# rate against (per-thread rate x threads): loading, stitching and writing
# should keep it at 80 % or more. Last, the rate at which the data handler
# alone loads the same set (read_loader_bench), when it is built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
reads=${2:-3000}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/apps/basecaller/quarro_basecaller"
runner_bench="$build/bench/nn_runner_bench"
loader_bench="$build/bench/read_loader_bench"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ ! -x "$exe" ]; then
  echo "quarro_basecaller not found in $build (build it first)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Simulating $reads reads ..."
"$python" "$root/tools/simulator/simulate.py" --out "$work/sim" --num-reads "$reads" \
  --reads-per-file 250 --seed 2024 >/dev/null

per_thread=""
if [ -x "$runner_bench" ]; then
  per_thread=$("$runner_bench" --benchmark_filter='BM_CallBatch/gru:3/size:64/batch:20/.*threads:1$' \
                 --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
               "$python" -c '
import csv, sys
rows = [r for r in csv.reader(sys.stdin) if r]
head = next((r for r in rows if r[0] == "name"), None)
if head and "per_thread" in head:
    col = head.index("per_thread")
    for row in rows[rows.index(head) + 1:]:
        if len(row) > col and row[col]:
            print(row[col]); break
' || true)
fi

# threads = callers x threads per caller
configs="1:1 1:2 1:4 2:4 2:7"
printf "%-8s %-8s %-18s %-14s %s\n" threads callers threads/caller samples/s efficiency
for config in $configs; do
  callers=${config%%:*}
  per_caller=${config##*:}
  threads=$((callers * per_caller))
  save="$work/out-$threads"
  "$exe" -i "$work/sim/multi" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
    --data_path "$root/data" --num_callers "$callers" --cpu_threads_per_caller "$per_caller" \
    --disable_pings -z
  rate=$(grep -ho 'samples/s: [0-9.e+]*' "$save"/quarro_basecaller_log-*.log | tail -n1 |
         awk '{ print $2 }')
  if [ -z "$per_thread" ] && [ "$threads" -eq 1 ]; then
    per_thread=$rate
  fi
  efficiency=$(awk -v r="$rate" -v p="$per_thread" -v t="$threads" \
                 'BEGIN { if (p > 0) printf "%.0f %%", 100 * r / (p * t); else print "-" }')
  printf "%-8s %-8s %-18s %-14s %s\n" "$threads" "$callers" "$per_caller" "$rate" "$efficiency"
  rm -rf "$save"
done
echo "per-thread chunk-call rate: ${per_thread:-unknown} samples/s"
# Loading alone must stay well above the whole run's rate.
if [ -x "$loader_bench" ]; then
  QUARRO_LOADER_BENCH_INPUT="$work/sim/multi" "$loader_bench" --benchmark_min_time=1 2>/dev/null |
    grep -o 'samples/s=[0-9.]*[kMG]*' | sed 's/^/loading alone: /' || true
fi
