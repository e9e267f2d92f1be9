#!/usr/bin/python3
"""Whole runs of quarro_basecaller over mutated copies of the example reads,
for a bounded time: each run gets a few input files (multi-read and
single-read fast5 files, raw read files), most of them damaged by bit flips,
overwritten bytes (often inside HDF5's own structures: object headers,
B-tree nodes, heaps), zeroed ranges or truncation, beside untouched ones.

Every run must end with exit code 0 and no signal, and every read an input
file held must be called once, or named in a warning, or counted in a
warning about a damaged index of reads, or its file must be named as
skipped; no read may come out under an id that no input held. The one
exception is a raw read file whose read id itself was changed: the id is
stored there once, as text without a checksum, so nothing can tell the
changed id from a real one, and such a read is called under it (counted
and shown, not failed). A run that
breaks this keeps its inputs and output under <work>/failures/ and the
script ends with 1.

  /usr/bin/python3 tools/fuzz_whole_run.py --basecaller build/apps/basecaller/quarro_basecaller \\
      --seconds 60 [--seed 1] [--work folder]

Needs no module beyond the standard library.
"""
import argparse
import csv
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SIGNATURES = [b"OHDR", b"OCHK", b"BTHD", b"BTIN", b"BTLF", b"FRHP", b"FHDB", b"FHIB", b"TREE", b"SNOD",
              b"HEAP", b"GCOL", b"FSHD", b"FSSE"]
RUN_TIMEOUT = 300
FILE_REFUSALS = ("Error attempting to open file {q}", "Skipping input file {q}", "input file {q} cannot be read")


def read_manifest(tsv, base):
    """file path -> the read ids it holds, from a simulator's reads.tsv."""
    held = {}
    with open(tsv) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            for name in row["files"].split(","):
                held.setdefault(os.path.join(base, name), []).append(row["read_id"])
    return held


def inputs():
    held = read_manifest(os.path.join(ROOT, "examples", "reads.tsv"), os.path.join(ROOT, "examples"))
    simulated = os.path.join(ROOT, "tests", "data", "simulated")
    for path, ids in read_manifest(os.path.join(simulated, "reads.tsv"), simulated).items():
        if "/multi/" not in path:  # the multi-read file holds the same reads again
            held[path] = ids
    return {p: ids for p, ids in held.items() if os.path.exists(p)}


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.choice(["flip", "flip", "bytes", "zero", "truncate"])
    if kind == "truncate":
        return bytes(data[: rng.randrange(1, len(data))]), kind
    spots = [at for sig in SIGNATURES for at in (m.start() for m in re.finditer(re.escape(sig), data))]
    for _ in range(rng.choice([1, 1, 2, 4, 8])):
        if spots and rng.random() < 0.6:
            at = min(len(data) - 1, rng.choice(spots) + rng.randrange(4, 256))
        else:
            at = rng.randrange(len(data))
        if kind == "flip":
            data[at] ^= 1 << rng.randrange(8)
        elif kind == "bytes":
            data[at] = rng.randrange(256)
        else:
            end = min(len(data), at + rng.randrange(1, 512))
            data[at:end] = bytes(end - at)
    return bytes(data), kind


def summary_ids(path):
    ids = []
    try:
        # A damaged raw read file can give any bytes to its texts.
        with open(path, encoding="utf-8", errors="replace") as f:
            header = f.readline().rstrip("\n").split("\t")
            column = header.index("read_id")
            for line in f:
                ids.append(line.rstrip("\n").split("\t")[column])
    except (OSError, ValueError):
        pass
    return ids


def near(a, b):
    return len(a) == len(b) and sum(x != y for x, y in zip(a, b)) <= 2


def check(run_files, code, err, save, unnoticeable):
    """The problems of one run, as texts (none when it kept every promise);
    reads called under a changed id of a raw read file go to `unnoticeable`."""
    problems = []
    if code < 0 or code >= 128:
        problems.append("ended by a signal (exit status %d)" % code)
    elif code != 0:
        problems.append("exit status %d" % code)
    called = summary_ids(os.path.join(save, "sequencing_summary.txt"))
    if len(called) != len(set(called)):
        problems.append("a read id has two summary rows")
    every = set()
    for ids in run_files.values():
        every.update(ids)
    strange = set(called) - every
    called = set(called)
    for path, ids in run_files.items():
        if path.endswith(".brf"):
            for i in ids:
                changed = [s for s in strange if near(s, i)]
                if changed:
                    strange -= set(changed)
                    called.add(i)
                    unnoticeable.append(os.path.basename(path))
    if strange:
        problems.append("reads under ids no input holds: " + ", ".join(sorted(strange)[:3]))
    for path, ids in run_files.items():
        quoted = '"' + path + '"'
        if any(r.format(q=quoted) in err for r in FILE_REFUSALS):
            continue
        hidden = 0
        found = re.search(re.escape("input file " + quoted) + r" is damaged: (\d+) of", err)
        if found:
            hidden = int(found.group(1))
        lost = [i for i in ids if i not in called and i not in err]
        if len(lost) > hidden:
            problems.append("%s: %d reads neither called nor named (%d counted as hidden)"
                            % (os.path.basename(path), len(lost), hidden))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--basecaller", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--work", default=None)
    ap.add_argument("--files-per-run", type=int, default=6)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    sources = inputs()
    if not sources:
        sys.exit("no example reads found")
    work = args.work or tempfile.mkdtemp(prefix="quarro-whole-run-fuzz-")
    os.makedirs(work, exist_ok=True)
    deadline = time.monotonic() + args.seconds
    runs = failures = 0
    unnoticeable = []
    while time.monotonic() < deadline:
        run_dir = os.path.join(work, "run")
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(os.path.join(run_dir, "in"))
        run_files = {}
        notes = []
        for n, source in enumerate(rng.sample(sorted(sources), min(args.files_per_run, len(sources)))):
            target = os.path.join(run_dir, "in", "%d_%s" % (n, os.path.basename(source)))
            with open(source, "rb") as f:
                data = f.read()
            if rng.random() < 0.8:
                data, kind = mutate(data, rng)
                notes.append("%s %s" % (os.path.basename(target), kind))
            with open(target, "wb") as f:
                f.write(data)
            run_files[target] = sources[source]
        save = os.path.join(run_dir, "out")
        command = [args.basecaller, "-i", os.path.join(run_dir, "in"), "-s", save,
                   "-c", os.path.join(ROOT, "data", "dna_qro001_fast.cfg"), "--data_path",
                   os.path.join(ROOT, "data"), "--disable_pings", "-z", "--cpu_threads_per_caller", "2"]
        try:
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=RUN_TIMEOUT)
            code, err = done.returncode, done.stderr.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as e:
            code, err = 255, (e.stderr or b"").decode("utf-8", "replace") + "\n(the run did not end)"
        runs += 1
        problems = check(run_files, code, err, save, unnoticeable)
        if problems:
            failures += 1
            kept = os.path.join(work, "failures", "%d" % runs)
            shutil.copytree(run_dir, kept)
            with open(os.path.join(kept, "stderr.txt"), "w") as f:
                f.write(err)
            print("run %d (seed %d): %s\n  files: %s\n  kept in %s"
                  % (runs, args.seed, "; ".join(problems), "; ".join(notes), kept), flush=True)
    shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
    print("%d whole runs over mutated reads in %.0f s (seed %d), %d failed; %d reads of raw read files "
          "called under their changed ids" % (runs, args.seconds, args.seed, failures, len(unnoticeable)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
