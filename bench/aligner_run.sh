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
# index load included), the best of the repeats (default 3); the same over
# the CPU time (user + system) follows in brackets. The ratio is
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

# The best wall time and the best CPU time (user + system) of `repeats`
# runs of one program ("aligner" or "minimap2") at a thread count, as "wall
# cpu". The CPU time tells the work apart from the waiting, which on a busy
# machine can dominate the wall time.
best_times() {
  local program=$1 threads=$2 best_wall="" best_cpu="" wall user system cpu
  for _ in $(seq "$repeats"); do
    if [ "$program" = aligner ]; then
      rm -rf "$work/save"
      /usr/bin/time -o "$work/time.txt" -f "%e %U %S" \
        "$aligner" -i "$work/in" -s "$work/save" -a "$work/reference.mmi" -t "$threads" -z
    else
      /usr/bin/time -o "$work/time.txt" -f "%e %U %S" \
        minimap2 -a -t "$threads" "$work/reference.mmi" "$work/in/reads.fastq" \
        > "$work/minimap2.sam" 2>/dev/null
    fi
    read -r wall user system < "$work/time.txt"
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    best_wall=$(awk -v a="$best_wall" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_cpu=$(awk -v a="$best_cpu" -v b="$cpu" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best_wall $best_cpu"
}

echo "$records records, $bases bases, reference $(grep -v '>' "$work/sim/reference.fasta" | tr -d '\n' | wc -c) bases; best of $repeats"
echo "reads/s over the wall time (and over the CPU time, user + system)"
printf "%-8s %-24s %-24s %s\n" threads quarro_aligner minimap2 ratio
for threads in 1 2 4 8; do
  read -r wa ca < <(best_times aligner "$threads")
  read -r wm cm < <(best_times minimap2 "$threads")
  rate() { awk -v n="$records" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
  ratio=$(awk -v a="$wm" -v b="$wa" 'BEGIN { printf "%.0f %%", 100 * a / b }')
  cpu_ratio=$(awk -v a="$cm" -v b="$ca" 'BEGIN { printf "%.0f %%", 100 * a / b }')
  printf "%-8s %-24s %-24s %s\n" "$threads" "$(rate "$wa") ($(rate "$ca") per CPU s)" \
    "$(rate "$wm") ($(rate "$cm") per CPU s)" "$ratio ($cpu_ratio)"
done
primary_aligner=$(grep -vc '^@' "$work/save/reads.sam" || true)
primary_minimap2=$(grep -vc '^@' "$work/minimap2.sam" || true)
echo "SAM record lines: quarro_aligner $primary_aligner, minimap2 $primary_minimap2"
