#!/usr/bin/env bash
# Whole-run benchmark of quarro_aligner beside the minimap2 command line (not
# part of CI).
#
#   bench/aligner_run.sh [build folder] [number of reads] [repeats]
#
# Simulates a seeded set of reads (default 3000) on a random two-contig
# genome, basecalls it with the bundled model into one fastq file, builds a
# minimap2 index of the reference once with minimap2's default options, then
# aligns the fastq with `quarro_aligner` and with `minimap2 -a` (default
# options) against that same index at 1, 2, 4 and 8 threads. Reads/s is the
# number of records over the wall time of the whole process (start-up and
# index load included), the best of the repeats (default 3). The ratio is
# quarro_aligner's rate over minimap2's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
reads=${2:-3000}
repeats=${3:-3}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
aligner="$build/apps/aligner/quarro_aligner"
basecaller="$build/apps/basecaller/quarro_basecaller"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

for exe in "$aligner" "$basecaller"; do
  if [ ! -x "$exe" ]; then
    echo "$(basename "$exe") not found in $build (build it first)" >&2
    exit 1
  fi
done
if ! command -v minimap2 >/dev/null; then
  echo "minimap2 is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Simulating and basecalling $reads reads ..."
"$python" "$root/tools/simulator/simulate.py" --out "$work/sim" --num-reads "$reads" \
  --reads-per-file 500 --seed 2029 >/dev/null
"$basecaller" -i "$work/sim/multi" -s "$work/called" -c "$root/data/dna_qro001_fast.cfg" \
  --data_path "$root/data" --num_callers 2 --cpu_threads_per_caller 4 --disable_pings -z
mkdir -p "$work/in"
cat "$work/called"/*.fastq > "$work/in/reads.fastq"
records=$(( $(wc -l < "$work/in/reads.fastq") / 4 ))
bases=$(awk 'NR % 4 == 2 { n += length($0) } END { print n }' "$work/in/reads.fastq")
minimap2 -d "$work/reference.mmi" "$work/sim/reference.fasta" 2>/dev/null

now() { date +%s.%N; }

# Best wall time of `repeats` runs of the command.
best_time() {
  local best="" start end t
  for _ in $(seq "$repeats"); do
    start=$(now)
    "$@"
    end=$(now)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

run_aligner() {
  rm -rf "$work/save"
  "$aligner" -i "$work/in" -s "$work/save" -a "$work/reference.mmi" -t "$1" -z
}
run_minimap2() {
  minimap2 -a -t "$1" "$work/reference.mmi" "$work/in/reads.fastq" > "$work/minimap2.sam" 2>/dev/null
}

echo "$records records, $bases bases, reference $(grep -v '>' "$work/sim/reference.fasta" | tr -d '\n' | wc -c) bases; best of $repeats"
printf "%-8s %-20s %-20s %s\n" threads quarro_aligner_reads/s minimap2_reads/s ratio
for threads in 1 2 4 8; do
  ta=$(best_time run_aligner "$threads")
  tm=$(best_time run_minimap2 "$threads")
  ra=$(awk -v n="$records" -v t="$ta" 'BEGIN { printf "%.0f", n / t }')
  rm=$(awk -v n="$records" -v t="$tm" 'BEGIN { printf "%.0f", n / t }')
  ratio=$(awk -v a="$ra" -v b="$rm" 'BEGIN { printf "%.0f %%", 100 * a / b }')
  printf "%-8s %-20s %-20s %s\n" "$threads" "$ra" "$rm" "$ratio"
done
primary_aligner=$(grep -vc '^@' "$work/save/reads.sam" || true)
primary_minimap2=$(grep -vc '^@' "$work/minimap2.sam" || true)
echo "SAM record lines: quarro_aligner $primary_aligner, minimap2 $primary_minimap2"
