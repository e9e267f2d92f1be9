#!/usr/bin/python3
"""Count the mismatch table of the paired-read caller on simulated read pairs.

  mismatch_table.py --sim DIR --called DIR --out data/dna_qro001_1d2_mismatch.tsv

DIR of --sim is a simulator folder made with --pair-share (truth.fasta,
pairs.tsv); DIR of --called is the basecaller's save path of a run over its
reads with --fast5_out, whose fast5 copies carry each read's single-read call
as a move table and a fastq record.

Each strand's call becomes 3-mer labels, one per event, as the paired-read
caller derives them from a move table and its sequence: the 3-mer centred on
the base an event reaches, the first three bases until the first base is
passed and the last three at the last base; the second strand's 3-mers are
reverse-complemented. The called bases are placed on the molecule through an
alignment of each call to its own truth (read 2's truth is read 1's reverse
complement), and wherever both strands have a called base on the same base of
the molecule, strand-2 label j is counted against strand-1 label i.

The table has a header "prob" and 4,096 rows: row 64 i + j holds the share of
strand-2 label j among the strand-1 positions of label i. Every cell starts
from a pseudocount, so that no probability is 0 (the caller takes its
logarithm). The same inputs give the same bytes.
"""

import argparse
import glob
import os
import sys

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "train"))

from identity import read_sequences  # noqa: E402

CODE = {"A": 0, "C": 1, "G": 2, "T": 3}
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def label_of(kmer):
    """Position of a 3-mer among the 64 in lexicographic order; KeyError for
    a letter outside ACGT."""
    return 16 * CODE[kmer[0]] + 4 * CODE[kmer[1]] + CODE[kmer[2]]


def reverse_label(kmer):
    return label_of(kmer.translate(COMPLEMENT)[::-1])


def labels_from_moves(moves, sequence):
    """One 3-mer per event of a single-read call (move table and sequence),
    in the strand's own orientation, and the index of the base each event
    reached. Only calls whose moves count every base (d = 1) are taken."""
    moves = [int(m) for m in moves]
    n, L = len(moves), len(sequence)
    S = sum(moves)
    if L - S + 1 != 1:
        raise ValueError(f"moves sum to {S} for {L} bases")
    if L < 3 or n == 0:
        raise ValueError("call too short for 3-mer labels")
    kmers = []
    p = -1
    for i in range(n):
        if p == -1:
            kmers.append(sequence[:3])
        elif p == S - 2:
            kmers.append(sequence[-3:])
        else:
            kmers.append(sequence[p:p + 3])
        if i < n - 1:
            p += moves[i + 1]
    base = np.cumsum(moves) - 1
    return kmers, base


def base_labels(moves, sequence):
    """The 3-mer of each called base: the label of the first event that
    reached it."""
    kmers, base = labels_from_moves(moves, sequence)
    out = [None] * len(sequence)
    for kmer, b in zip(kmers, base):
        if 0 <= b < len(out) and out[b] is None:
            out[b] = kmer
    return out


def align(call, truth):
    """Edit-distance alignment of call to truth: for every truth base the
    index of the call base aligned to it (match or substitution), or -1."""
    a = np.frombuffer(call.encode("ascii"), dtype=np.uint8)
    b = np.frombuffer(truth.encode("ascii"), dtype=np.uint8)
    m, n = len(a), len(b)
    j = np.arange(n + 1, dtype=np.int32)
    D = np.empty((m + 1, n + 1), dtype=np.int32)
    D[0] = j
    for i in range(1, m + 1):
        cost = (b != a[i - 1]).astype(np.int32)
        row = np.empty(n + 1, dtype=np.int32)
        row[0] = i
        row[1:] = np.minimum(D[i - 1, :-1] + cost, D[i - 1, 1:] + 1)
        D[i] = np.minimum.accumulate(row - j) + j
    placed = np.full(n, -1, dtype=np.int64)
    i, k = m, n
    while i > 0 and k > 0:
        if D[i, k] == D[i - 1, k - 1] + (a[i - 1] != b[k - 1]):
            placed[k - 1] = i - 1
            i, k = i - 1, k - 1
        elif D[i, k] == D[i - 1, k] + 1:
            i -= 1
        else:
            k -= 1
    return placed


def read_calls(folder):
    """read id -> (moves, sequence) from the fast5 copies of a basecaller run."""
    calls = {}
    for path in sorted(glob.glob(os.path.join(folder, "**", "*.fast5"), recursive=True)):
        with h5py.File(path, "r") as f:
            for name in f:
                if not name.startswith("read_"):
                    continue
                group = f[name].get("Analyses/Basecall_1D_000/BaseCalled_template")
                if group is None or "Move" not in group or "Fastq" not in group:
                    continue
                fastq = group["Fastq"][()]
                fastq = fastq.decode() if isinstance(fastq, bytes) else str(fastq)
                lines = fastq.split("\n")
                if len(lines) < 2:
                    continue
                calls[name[len("read_"):]] = (group["Move"][()], lines[1].strip())
    return calls


def count(pairs, truth, calls):
    counts = np.zeros((64, 64), dtype=np.int64)
    used = 0
    for first, second in pairs:
        if first not in calls or second not in calls:
            continue
        try:
            lab1 = base_labels(*calls[first])
            lab2 = base_labels(*calls[second])
        except ValueError:
            continue
        t1 = truth[first]
        n = len(t1)
        at1 = align(calls[first][1], t1)
        at2 = align(calls[second][1], truth[second])
        used += 1
        for x in range(n):
            b1 = at1[x]
            b2 = at2[n - 1 - x]  # read 2 runs along the molecule backwards
            if b1 < 0 or b2 < 0:
                continue
            k1, k2 = lab1[b1], lab2[b2]
            if k1 is None or k2 is None:
                continue
            try:
                counts[label_of(k1), reverse_label(k2)] += 1
            except KeyError:
                continue
    return counts, used


def table(counts, pseudocount):
    c = counts.astype(np.float64) + pseudocount
    return c / c.sum(axis=1, keepdims=True)


def write_table(probs, path):
    with open(path, "w") as out:
        out.write("prob\n")
        for v in probs.reshape(-1):
            out.write(f"{v:.6g}\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sim", required=True, help="simulator folder with pairs.tsv and truth.fasta")
    ap.add_argument("--called", required=True, help="save path of a basecaller run with --fast5_out")
    ap.add_argument("--out", required=True)
    ap.add_argument("--pseudocount", type=float, default=0.5)
    args = ap.parse_args(argv)
    with open(os.path.join(args.sim, "pairs.tsv")) as f:
        pairs = [tuple(line.split()[:2]) for line in f.read().splitlines()[1:] if line.strip()]
    truth = read_sequences(os.path.join(args.sim, "truth.fasta"))
    calls = read_calls(args.called)
    counts, used = count(pairs, truth, calls)
    probs = table(counts, args.pseudocount)
    write_table(probs, args.out)
    agree = np.trace(counts) / max(1, counts.sum())
    print(f"{used} of {len(pairs)} pairs, {counts.sum()} placed positions, "
          f"labels agreeing {agree:.4f} -> {args.out}")


if __name__ == "__main__":
    main()
