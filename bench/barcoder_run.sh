#!/usr/bin/env bash
# Whole-run benchmark of quarro_barcoder (not part of CI).
#
#   bench/barcoder_run.sh [build folder] [number of records]
#
# Generates a seeded fastq file (default 100,000 records of 200 to 800
# random bases, three in four with one of the synthetic kit's barcodes at
# both ends, with a few substitutions and indels), barcodes it with
# --barcode_kits SYN-BC12 at 1, 2, 4, 8 and 14 worker threads, plain and
# with --compress_fastq, and reports records/s from the record count and the
# program's "Done in" time. Efficiency is the rate against (one-thread rate
# x threads); the aim is 80 % or more.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
records=${2:-100000}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/apps/barcoder/quarro_barcoder"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ ! -x "$exe" ]; then
  echo "quarro_barcoder not found in $build (build it first)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

echo "Generating $records records ..."
"$python" - "$root/data/barcoding/syn_barcodes.fasta" "$records" "$work/in/reads.fastq" <<'PY'
import random, sys
fasta, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
barcodes, name = {}, None
for line in open(fasta):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:].split()[0]
        barcodes[name] = ""
    elif name:
        barcodes[name] += line
names = sorted(barcodes)
rng = random.Random(2024)
comp = str.maketrans("ACGT", "TGCA")
def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))
def mutate(s):
    s = list(s)
    for _ in range(rng.randrange(3)):
        s[rng.randrange(len(s))] = rng.choice("ACGT")
    if rng.random() < 0.25:
        del s[rng.randrange(len(s))]
    return "".join(s)
with open(out, "w") as f:
    for i in range(count):
        seq = bases(rng.randrange(5, 15))
        if rng.random() < 0.75:
            bc = barcodes[rng.choice(names)]
            seq += mutate(bc) + bases(rng.randrange(200, 800)) + mutate(bc.translate(comp)[::-1])
        else:
            seq += bases(rng.randrange(200, 800))
        seq += bases(rng.randrange(5, 15))
        f.write("@read%d runid=bench%d ch=1\n%s\n+\n%s\n" % (i, i % 2, seq, "5" * len(seq)))
PY

one=""
printf "%-8s %-10s %-12s %s\n" threads compress records/s efficiency
for compress in no yes; do
  one=""
  for threads in 1 2 4 8 14; do
    save="$work/out"
    extra=()
    [ "$compress" = yes ] && extra=(--compress_fastq)
    "$exe" -i "$work/in" -s "$save" -d "$root/data/barcoding" --barcode_kits SYN-BC12 \
      -t "$threads" -z "${extra[@]}"
    ms=$(grep -ho 'Done in [0-9]* ms' "$save"/read_processor_log-*.log | tail -n1 | awk '{ print $3 }')
    rate=$(awk -v n="$records" -v ms="$ms" 'BEGIN { printf "%.0f", n * 1000 / (ms > 0 ? ms : 1) }')
    [ -z "$one" ] && one=$rate
    efficiency=$(awk -v r="$rate" -v p="$one" -v t="$threads" \
                   'BEGIN { printf "%.0f %%", 100 * r / (p * t) }')
    printf "%-8s %-10s %-12s %s\n" "$threads" "$compress" "$rate" "$efficiency"
    rm -rf "$save"
  done
done
