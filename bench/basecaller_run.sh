#!/usr/bin/env bash
# Whole-run benchmark of quarro_basecaller (not part of CI).
#
#   bench/basecaller_run.sh [build folder] [number of reads] [configurations]
#
# Simulates a seeded set of reads (default 3000, in multi-read fast5 files),
# basecalls it with the bundled model at 1, 2, 4, 8 and 14 runner threads
# ("num_callers" x "cpu_threads_per_caller"; the third argument replaces the
# list, e.g. "1:4" for one caller of four threads) and reports the program's
# own "samples/s" figure and, where /usr/bin/time is installed, the run's
# peak resident memory. Extra options for every run can be given in
# QUARRO_RUN_OPTIONS (e.g. "--chunks_per_runner 1"), extra simulator
# options in QUARRO_SIM_OPTIONS (e.g. "--length-median 10000"); with
# QUARRO_RUN_ONLY set the script ends after these runs and the single-read
# rows below. On a shared machine, pin the whole script to free cores:
# taskset -c 10-13 bench/basecaller_run.sh. The per-thread rate of the
# chunk call itself comes from the runner benchmark (same network shape as
# the bundled model, 20 chunks at once as the default "chunks_per_runner"
# calls them) when it is built, else from the one-thread run; efficiency is
# the whole run's rate against (per-thread rate x threads): loading,
# stitching and writing should keep it at 80 % or more. Then the last configuration is repeated with
# barcoding ("--barcode_kits SYN-BC12", the bundled synthetic kit), which
# should keep at least 90 % of the rate without it.
#
# Then single-read input: the same reads as single-read fast5 files (one
# file per read, each read through the reader process like any fast5
# input) against the multi-read files, at the last configuration, in
# alternating runs (QUARRO_SINGLE_ROUNDS of each, default 3); the ratio of
# their wall times should stay below 1.25.
#
# Then calibration-strand detection: a second seeded set (a fifth of its
# reads the bundled calibration strand) is called at 4 runner threads with
# and without --calib_detect; detection should keep the rate within 5 %.
#
# Then unreadable input: the multi-read set with 2000 empty .fast5 files
# beside it, against the set alone, at the last configuration; each bad
# file is refused once and costs no wait, so the extra wall time per 1000
# such files should stay well under a second.
#
# Last, the rate at which the data handler alone loads the first set
# (read_loader_bench), when it is built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
reads=${2:-3000}
configs=${3:-"1:1 1:2 1:4 2:4 2:7"}
read -r -a extra_options <<<"${QUARRO_RUN_OPTIONS:-}"
read -r -a sim_options <<<"${QUARRO_SIM_OPTIONS:-}"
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
  --reads-per-file 250 --seed 2024 --formats multi,single "${sim_options[@]}" >/dev/null

per_thread=""
if [ -x "$runner_bench" ]; then
  per_thread=$("$runner_bench" --benchmark_filter='BM_CallBatch/gru:3/size:80/batch:20/.*threads:1$' \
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

# Runs the program, its peak resident memory (kB) in $work/peak when
# /usr/bin/time can measure it.
run() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$work/peak" "$@"
  else
    echo "-" >"$work/peak"
    "$@"
  fi
}

# threads = callers x threads per caller
printf "%-8s %-8s %-18s %-14s %-12s %s\n" threads callers threads/caller samples/s "peak kB" efficiency
for config in $configs; do
  callers=${config%%:*}
  per_caller=${config##*:}
  threads=$((callers * per_caller))
  save="$work/out-$threads"
  run "$exe" -i "$work/sim/multi" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
    --data_path "$root/data" --num_callers "$callers" --cpu_threads_per_caller "$per_caller" \
    --disable_pings -z "${extra_options[@]}"
  rate=$(grep -ho 'samples/s: [0-9.e+]*' "$save"/quarro_basecaller_log-*.log | tail -n1 |
         awk '{ print $2 }')
  peak=$(tail -n1 "$work/peak")
  if [ -z "$per_thread" ] && [ "$threads" -eq 1 ]; then
    per_thread=$rate
  fi
  efficiency=$(awk -v r="$rate" -v p="$per_thread" -v t="$threads" \
                 'BEGIN { if (p > 0) printf "%.0f %%", 100 * r / (p * t); else print "-" }')
  printf "%-8s %-8s %-18s %-14s %-12s %s\n" "$threads" "$callers" "$per_caller" "$rate" "$peak" "$efficiency"
  rm -rf "$save"
  plain_rate=$rate
  last_callers=$callers
  last_per_caller=$per_caller
done
# The same reads in single-read files, alternating with the multi-read runs
# so that both see the same load on a shared machine.
rounds=${QUARRO_SINGLE_ROUNDS:-3}
printf "%-14s %-10s %-14s %s\n" input "wall s" samples/s "peak kB"
ratios=()
for round in $(seq "$rounds"); do
  for layout in multi single; do
    save="$work/out-$layout"
    start=$(date +%s.%N)
    run "$exe" -i "$work/sim/$layout" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
      --data_path "$root/data" --num_callers "$last_callers" --cpu_threads_per_caller "$last_per_caller" \
      --disable_pings -z "${extra_options[@]}"
    wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    rate=$(grep -ho 'samples/s: [0-9.e+]*' "$save"/quarro_basecaller_log-*.log | tail -n1 | awk '{ print $2 }')
    printf "%-14s %-10s %-14s %s\n" "$layout ($round)" "$wall" "$rate" "$(tail -n1 "$work/peak")"
    eval "wall_$layout=$wall"
    rm -rf "$save"
  done
  ratios+=("$(awk -v s="$wall_single" -v m="$wall_multi" 'BEGIN { printf "%.2f", s / m }')")
done
echo "single-read against multi-read wall time, per round: ${ratios[*]}"
[ -n "${QUARRO_RUN_ONLY:-}" ] && exit 0

# The last configuration again, with barcode detection on every read.
callers=$last_callers
per_caller=$last_per_caller
save="$work/out-barcoding"
"$exe" -i "$work/sim/multi" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
  --data_path "$root/data" --num_callers "$callers" --cpu_threads_per_caller "$per_caller" \
  --disable_pings -z --barcode_kits SYN-BC12
rate=$(grep -ho 'samples/s: [0-9.e+]*' "$save"/quarro_basecaller_log-*.log | tail -n1 |
       awk '{ print $2 }')
kept=$(awk -v r="$rate" -v p="$plain_rate" 'BEGIN { if (p > 0) printf "%.0f %%", 100 * r / p; else print "-" }')
printf "%-8s %-8s %-18s %-14s %s\n" "$((callers * per_caller))+bc" "$callers" "$per_caller" "$rate" "$kept of the rate without barcoding"
rm -rf "$save"
echo "per-thread chunk-call rate: ${per_thread:-unknown} samples/s"

calib_reads=$(( reads / 3 > 100 ? reads / 3 : 100 ))
echo "Simulating $calib_reads reads, a fifth of them calibration strands ..."
"$python" "$root/tools/simulator/simulate.py" --out "$work/calib" --num-reads "$calib_reads" \
  --reads-per-file 250 --seed 2025 --calib-fasta "$root/data/qro001_calibration_strand.fasta" \
  --calib-fraction 0.2 >/dev/null
printf "%-22s %-14s %s\n" "calibration detection" samples/s "calibration strands"
base_rate=""
for detect in off on; do
  save="$work/calib-$detect"
  extra=()
  [ "$detect" = on ] && extra=(--calib_detect)
  "$exe" -i "$work/calib/multi" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
    --data_path "$root/data" --num_callers 1 --cpu_threads_per_caller 4 --disable_pings -z \
    "${extra[@]}"
  rate=$(grep -ho 'samples/s: [0-9.e+]*' "$save"/quarro_basecaller_log-*.log | tail -n1 |
         awk '{ print $2 }')
  found=$({ cat "$save"/calibration_strands/*.fastq 2>/dev/null || true; } | awk 'NR % 4 == 1' |
          wc -l)
  [ -z "$base_rate" ] && base_rate=$rate
  ratio=$(awk -v r="$rate" -v b="$base_rate" 'BEGIN { if (b > 0) printf "%.1f %%", 100 * r / b }')
  printf "%-22s %-14s %s\n" "$detect ($ratio)" "$rate" "$found"
  rm -rf "$save"
done
echo "calibration strands simulated: $(awk -F'\t' '$9 == "qro001_calibration_strand"' "$work/calib/reads.tsv" | wc -l)"
# The same reads with 2000 empty files beside them, alternating with the
# set alone.
mkdir -p "$work/with_empty"
cp "$work"/sim/multi/*.fast5 "$work/with_empty/"
for i in $(seq 2000); do : >"$work/with_empty/empty-$i.fast5"; done
printf "%-22s %s\n" input "wall s"
for round in $(seq "$rounds"); do
  for layout in sim/multi with_empty; do
    save="$work/out-empty"
    start=$(date +%s.%N)
    "$exe" -i "$work/$layout" -s "$save" -c "$root/data/dna_qro001_fast.cfg" \
      --data_path "$root/data" --num_callers "$last_callers" --cpu_threads_per_caller "$last_per_caller" \
      --disable_pings -z "${extra_options[@]}" 2>/dev/null
    wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    printf "%-22s %s\n" "${layout#sim/} ($round)" "$wall"
    eval "wall_${layout#sim/}=$wall"
    rm -rf "$save"
  done
  awk -v e="$wall_with_empty" -v m="$wall_multi" \
    'BEGIN { printf "extra wall time per 1000 empty files: %.2f s\n", (e - m) / 2 }'
done
rm -rf "$work/with_empty"
# Loading alone must stay well above the whole run's rate.
if [ -x "$loader_bench" ]; then
  QUARRO_LOADER_BENCH_INPUT="$work/sim/multi" "$loader_bench" --benchmark_min_time=1 2>/dev/null |
    grep -o 'samples/s=[0-9.]*[kMG]*' | sed 's/^/loading alone: /' || true
fi
