#!/usr/bin/python3
"""Read identity of called reads against their truth.

identity = 1 - (edit distance between call and truth) / (length of truth),
floored at 0; the edit distance counts substitutions, insertions and
deletions at cost 1 each. A read that was not called counts as identity 0.

Calls are FASTA or FASTQ (any mix of files; FASTQ headers may carry more
fields after the read id). The truth is the simulator's truth.fasta.

  identity.py --truth truth.fasta calls.fastq [more.fastq ...] [--per-read out.tsv]
"""

import argparse
import gzip
import sys

import numpy as np


def edit_distance(a, b):
    """Levenshtein distance, one numpy pass per character of the shorter
    string: row[j] = min(diagonal + mismatch, above + 1), then the insertions
    along the row as a running minimum of row[k] + (j - k)."""
    if len(a) < len(b):
        a, b = b, a
    if len(b) == 0:
        return len(a)
    bb = np.frombuffer(b.encode("ascii"), dtype=np.uint8)
    ab = np.frombuffer(a.encode("ascii"), dtype=np.uint8)
    m = len(a)
    j = np.arange(m + 1, dtype=np.int64)
    row = j.copy()
    for i, ch in enumerate(bb, start=1):
        cost = (ab != ch).astype(np.int64)
        new = np.empty_like(row)
        new[0] = i
        new[1:] = np.minimum(row[:-1] + cost, row[1:] + 1)
        row = np.minimum.accumulate(new - j) + j
    return int(row[-1])


def _alignment_moves(call, truth):
    """The move of every cell of the edit-distance matrix of call (rows) and
    truth (columns), filled row by row as edit_distance does: 0 diagonal,
    1 up (insertion), 2 left (deletion). Ties prefer the diagonal, then the
    deletion, then the insertion."""
    n, m = len(call), len(truth)
    cb = np.frombuffer(call.encode("ascii"), dtype=np.uint8)
    tb = np.frombuffer(truth.encode("ascii"), dtype=np.uint8)
    j = np.arange(m + 1, dtype=np.int64)
    row = j.copy()
    move = np.empty((n + 1, m + 1), dtype=np.uint8)
    move[0, :] = 2
    for i in range(1, n + 1):
        cost = (tb != cb[i - 1]).astype(np.int64)
        diag = row[:-1] + cost
        up = row[1:] + 1
        new = np.empty_like(row)
        new[0] = i
        new[1:] = np.minimum(diag, up)
        step = np.zeros(m + 1, dtype=np.uint8)
        step[0] = 1
        step[1:] = np.where(diag <= up, 0, 1)
        best = np.minimum.accumulate(new - j) + j
        step[best < new] = 2
        move[i] = step
        row = best
    return move, cb, tb


def _trace(call, truth):
    """The columns of one best alignment, from the end: (kind, call index)
    with kind "=" (match), "x" (mismatch), "i" (insertion) or "d" (deletion,
    at the call index of the next called base)."""
    move, cb, tb = _alignment_moves(call, truth)
    i, k = len(call), len(truth)
    while i > 0 or k > 0:
        s = move[i, k]
        if s == 0:
            yield ("=" if cb[i - 1] == tb[k - 1] else "x"), i - 1
            i, k = i - 1, k - 1
        elif s == 1:
            yield "i", i - 1
            i -= 1
        else:
            yield "d", i
            k -= 1


def error_profile(call, truth):
    """(mismatches, insertions, deletions) of one best alignment of call to
    truth: an insertion is a called base the truth lacks, a deletion a truth
    base the call lacks; their sum is the edit distance. The matrix is
    filled row by row as edit_distance does, keeping each cell's move, and
    traced back from the end (ties: diagonal, then deletion, then
    insertion)."""
    n, m = len(call), len(truth)
    if n == 0 or m == 0:
        return 0, n, m
    counts = {"=": 0, "x": 0, "i": 0, "d": 0}
    for kind, _ in _trace(call, truth):
        counts[kind] += 1
    return counts["x"], counts["i"], counts["d"]


def base_errors(call, truth):
    """Errors per called base along one best alignment of call to truth: 1
    for a mismatch or an inserted base, plus every truth base missing just
    before it (those missing after the last base go to the last base). The
    sum is the edit distance, so that the errors a call's qualities predict
    can be held against the errors it makes."""
    errors = np.zeros(len(call), dtype=np.int64)
    if len(call) == 0:
        return errors
    if len(truth) == 0:
        errors[:] = 1
        return errors
    for kind, at in _trace(call, truth):
        if kind in "xi":
            errors[at] += 1
        elif kind == "d":
            errors[min(at, len(call) - 1)] += 1
    return errors


def identity(call, truth):
    if len(truth) == 0:
        return 1.0 if len(call) == 0 else 0.0
    return max(0.0, 1.0 - edit_distance(call, truth) / len(truth))


def _open(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def read_sequences(path):
    """FASTA or FASTQ records as a dict read id -> sequence."""
    seqs = {}
    with _open(path) as f:
        lines = [l.rstrip("\n") for l in f]
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("@"):
            seqs[line[1:].split()[0]] = lines[i + 1].strip().upper()
            i += 4
        elif line.startswith(">"):
            name, parts = line[1:].split()[0], []
            i += 1
            while i < len(lines) and not lines[i].startswith(">"):
                parts.append(lines[i].strip())
                i += 1
            seqs[name] = "".join(parts).upper()
        else:
            i += 1
    return seqs


def report(calls, truth, per_read=None, out=sys.stdout):
    ids = []
    rows = []
    for read_id, true_seq in truth.items():
        call = calls.get(read_id)
        value = 0.0 if call is None else identity(call.replace("U", "T"), true_seq)
        ids.append(value)
        rows.append((read_id, len(true_seq), -1 if call is None else len(call), value))
    if per_read:
        with open(per_read, "w") as f:
            f.write("read_id\ttruth_length\tcall_length\tidentity\n")
            for r in rows:
                f.write(f"{r[0]}\t{r[1]}\t{r[2]}\t{r[3]:.5f}\n")
    ids = np.array(ids) if ids else np.zeros(1)
    called = sum(1 for r in rows if r[2] >= 0)
    print(f"reads: {len(rows)}  called: {called}  median identity: {np.median(ids):.4f}  "
          f"mean identity: {ids.mean():.4f}  10th percentile: {np.percentile(ids, 10):.4f}", file=out)
    return float(np.median(ids))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--truth", required=True, help="truth FASTA of the simulator")
    ap.add_argument("calls", nargs="+", help="called reads, FASTA or FASTQ")
    ap.add_argument("--per-read", help="write one line per read to this TSV")
    ap.add_argument("--only-called", action="store_true",
                    help="judge only the reads that have a call (default: missing calls count as 0)")
    args = ap.parse_args(argv)
    calls = {}
    for path in args.calls:
        calls.update(read_sequences(path))
    truth = read_sequences(args.truth)
    if args.only_called:
        truth = {k: v for k, v in truth.items() if k in calls}
    report(calls, truth, args.per_read)


if __name__ == "__main__":
    main()
