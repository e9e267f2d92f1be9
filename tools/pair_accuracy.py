#!/usr/bin/python3
"""Per-pair gain of the paired-read call over the earlier single-read calls
on simulated read pairs.

  tools/pair_accuracy.py --sim DIR --single RUN1 --pairs RUN1_PAIRS
                         [--own RUN_OWN] [--per-pair out.tsv]

DIR is a simulator output with pairs.tsv and truth.fasta; RUN1 the save
path of the single-read run (quarro_basecaller) on its reads; RUN1_PAIRS the
save path of quarro_basecaller_1d2 over RUN1. With --own, RUN_OWN is a
single-read run of the paired model itself on the same reads.

For every true pair the paired call is compared with read 1's truth (the
paired call runs in strand 1's direction); each single-read call with its
own read's truth. identity = 1 - edit distance / truth length, floored at 0,
and a read or pair without a call counts 0. The gain of a pair is the
paired identity minus the better of the pair's two single-read identities
(and, with --own, minus the better of the paired model's own two). The
script prints the medians and exits 0.
"""

import argparse
import csv
import glob
import gzip
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))

from identity import identity  # noqa: E402


def read_fasta(path):
    records = {}
    name = None
    with open(path) as handle:
        for line in handle:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                records[name] = []
            elif name is not None:
                records[name].append(line)
    return {key: "".join(parts) for key, parts in records.items()}


def read_fastq_folder(folder, qualities=False):
    """read id (the header's first word) -> sequence, or (sequence, quality
    string) with qualities, over every fastq file below the folder."""
    calls = {}
    for path in glob.glob(os.path.join(folder, "**", "fastq_runid_*"), recursive=True):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt") as handle:
            lines = handle.read().splitlines()
        for at in range(0, len(lines) - 3, 4):
            sequence = lines[at + 1]
            calls[lines[at][1:].split()[0]] = (sequence, lines[at + 3]) if qualities else sequence
    return calls


def median(values):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else 0.5 * (ordered[middle - 1] + ordered[middle])


def read_pairs_table(path):
    """(read 1, read 2) of every line of a pairs table: tab-separated, with
    a header line naming "read_id1" and "read_id2" (the columns are taken
    from it) or without one (the first two columns)."""
    with open(path) as handle:
        lines = [line.rstrip("\r\n").split("\t") for line in handle if line.strip()]
    if not lines:
        return []
    first, second = 0, 1
    if "read_id1" in lines[0] and "read_id2" in lines[0]:
        first, second = lines[0].index("read_id1"), lines[0].index("read_id2")
        lines = lines[1:]
    return [(fields[first], fields[second]) for fields in lines]


def pair_rows(sim, single, pairs, own=None):
    truth = read_fasta(os.path.join(sim, "truth.fasta"))
    single_calls = read_fastq_folder(single)
    pair_calls = read_fastq_folder(pairs)
    own_calls = read_fastq_folder(own) if own else None
    rows = []
    for first, second in read_pairs_table(os.path.join(sim, "pairs.tsv")):
        result = {
            "read_id1": first,
            "read_id2": second,
            "paired": identity(pair_calls.get(first, ""), truth[first]),
            "single1": identity(single_calls.get(first, ""), truth[first]),
            "single2": identity(single_calls.get(second, ""), truth[second]),
        }
        result["gain"] = result["paired"] - max(result["single1"], result["single2"])
        if own_calls is not None:
            result["own1"] = identity(own_calls.get(first, ""), truth[first])
            result["own2"] = identity(own_calls.get(second, ""), truth[second])
            result["gain_own"] = result["paired"] - max(result["own1"], result["own2"])
        rows.append(result)
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--single", required=True)
    parser.add_argument("--pairs", required=True)
    parser.add_argument("--own")
    parser.add_argument("--per-pair")
    args = parser.parse_args(argv)
    rows = pair_rows(args.sim, args.single, args.pairs, args.own)
    if not rows:
        sys.exit("no pairs in " + os.path.join(args.sim, "pairs.tsv"))
    if args.per_pair:
        with open(args.per_pair, "w", newline="") as out:
            writer = csv.DictWriter(out, fieldnames=list(rows[0].keys()), delimiter="\t")
            writer.writeheader()
            writer.writerows(rows)
    print("pairs\t%d" % len(rows))
    print("median paired identity\t%.4f" % median([r["paired"] for r in rows]))
    print("median better single-read identity\t%.4f" % median([max(r["single1"], r["single2"]) for r in rows]))
    print("median gain over the single-read calls\t%+.4f" % median([r["gain"] for r in rows]))
    if args.own:
        print("median better own single-read identity\t%.4f" % median([max(r["own1"], r["own2"]) for r in rows]))
        print("median gain over the paired model's own calls\t%+.4f" % median([r["gain_own"] for r in rows]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
