#!/usr/bin/python3
"""Median read identity and error profile of the engine's chunk call over a
grid of simulated chemistries, for one or more models side by side.

  tools/measure_grid.py [--model data/dna_qro001_fast.json] [--model NAME=FILE ...]
                        [--reads-per-cell 200] [--jobs 5] [--cpus 10-14]
                        [--engine BUILD/bench/identity_bench] [--markdown OUT.md] [--tsv OUT.tsv]

The grid is every law of minimum dwell 1 and 2 samples, gamma shape 1, 2
and 3, mean dwell 7, 9 and 11 samples per base and noise scale 0.8, 1.0 and
1.4 (the other knobs at their defaults), plus the default law itself on the
held-out set of tools/measure_identity.py. Every cell gets its own held-out
set from the simulator (a seed of its own that neither the bundled reads nor
the trainer use), called by identity_bench as tools/measure_identity.py does:
the whole template, from the simulator's template start, as one chunk
through the engine's Call. Per cell and model:

- median identity (1 - edit distance / truth length, floored at 0);
- mismatch, insertion and deletion rates: the errors of one best alignment
  of every read, summed over the cell and divided by its truth bases;
- the call speed per thread (engine on one thread; cells run in parallel,
  so this is a figure of a loaded machine, comparable between models of
  one run only);
- "same step": the share of bases that start within the same output step
  (stride samples) as the base before them. A network that emits at most
  one base per step must drop or shift these; set beside the deletion rate
  it tells how much of it the stride explains. "forced": the share of
  bases that cannot be given a step of their own even within one step of
  the one they start in, the deletions the stride forces on a network that
  places every base that closely.

Cells run in parallel, --jobs at a time, each engine on one thread; --cpus
keeps the whole run (and its children) on those cores.
"""

import argparse
import csv
import glob
import itertools
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))
sys.path.insert(0, os.path.join(ROOT, "tools", "simulator"))

import chemistry  # noqa: E402
import squiggle  # noqa: E402
from identity import error_profile, read_sequences  # noqa: E402

DWELL_MINS = (1, 2)
SHAPES = (1, 2, 3)
MEANS = (7, 9, 11)
NOISES = (0.8, 1.0, 1.4)
# Held-out seeds: the grid's cells take CELL_SEED + their index; the default
# law takes the seed of tools/measure_identity.py, so that its row is that
# tool's figure.
CELL_SEED = 7100
DEFAULT_SEED = 4242
# Reads longer than this are cut off the length law: one alignment keeps a
# byte per pair of call and truth bases.
LENGTH_MAX = 8000
STRIDE = 5


def grid_cells():
    cells = [{"name": "default", "law": {}, "seed": DEFAULT_SEED}]
    for k, (dmin, shape, mean, noise) in enumerate(itertools.product(DWELL_MINS, SHAPES, MEANS, NOISES)):
        cells.append({"name": f"min{dmin}-shape{shape}-mean{mean}-noise{noise}", "seed": CELL_SEED + k,
                      "law": {"dwell_min": dmin, "dwell_shape": shape, "dwell_mean": mean,
                              "noise_scale": noise}})
    return cells


def aim(law):
    """The median identity a cell should reach: 0.91 on the default law, 0.86
    at mean dwell 7, 0.87 at mean 9 and above with the noise above 1.0, and
    0.90 at mean 9 and above otherwise."""
    if not law:
        return 0.91
    if law["dwell_mean"] < 9:
        return 0.86
    return 0.87 if law["noise_scale"] > 1.0 else 0.90


def forced_losses(steps, slack):
    """Bases that cannot each get an output step of their own within slack
    steps of the step they start in: placed in order, each at the first free
    step of its window (which no other order beats, as every window has the
    same width), and dropped when none is left."""
    last, lost = -(1 << 40), 0
    for s in steps:
        at = max(s - slack, last + 1)
        if at > s + slack:
            lost += 1
        else:
            last = at
    return lost


def stride_shares(law, seed, reads=200, bases=1000, stride=STRIDE):
    """(share of bases that start in the same output step as the base
    before, share that no step within one of their own can hold), over
    reads of the law, each with its own speed."""
    p = chemistry.ChemistryFamily(**{k: (v, v) for k, v in law.items()}).draw(None)
    rng = np.random.default_rng([seed, 0x53544550])
    same = lost = total = 0
    for _ in range(reads):
        speed = float(np.exp(rng.normal(0.0, p.speed_sd)))
        starts = np.concatenate([[0], np.cumsum(squiggle.dwell_times(bases, rng, p, speed))[:-1]])
        step = starts // stride
        same += int(np.sum(step[1:] == step[:-1]))
        lost += forced_losses(step.tolist(), 1)
        total += bases
    return same / total, lost / total


def simulate(out, cell, num_reads):
    cmd = [sys.executable, os.path.join(ROOT, "tools", "simulator", "simulate.py"), "--out", out,
           "--seed", str(cell["seed"]), "--num-reads", str(num_reads), "--formats", "brf"]
    if cell["law"]:
        cmd += ["--length-max", str(LENGTH_MAX)]
    for k, v in cell["law"].items():
        cmd += ["--" + k.replace("_", "-"), str(v)]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def measure_cell(cell, models, engine, num_reads):
    with tempfile.TemporaryDirectory() as tmp:
        reads = os.path.join(tmp, "reads")
        simulate(reads, cell, num_reads)
        truth = read_sequences(os.path.join(reads, "truth.fasta"))
        rows = []
        for name, path in models:
            calls_path = os.path.join(tmp, "calls.fasta")
            run = subprocess.run([engine, "identity", "--model", path, "--reads", reads, "--threads", "1",
                                  "--calls", calls_path], check=True, capture_output=True, text=True)
            speed = re.search(r"per_thread_samples_per_s=(\d+)", run.stdout)
            calls = read_sequences(calls_path)
            ids, errors, bases = [], np.zeros(3, dtype=np.int64), 0
            for k, t in truth.items():
                e = np.array(error_profile(calls.get(k, ""), t))
                ids.append(max(0.0, 1.0 - e.sum() / len(t)))
                errors += e
                bases += len(t)
            rows.append({"cell": cell["name"], "model": name, "reads": len(truth),
                         "median_identity": float(np.median(ids)),
                         "mismatch": errors[0] / bases, "insertion": errors[1] / bases,
                         "deletion": errors[2] / bases,
                         "samples_per_s": int(speed.group(1)) if speed else 0})
    same, forced = stride_shares(cell["law"], cell["seed"])
    for r in rows:
        r.update(law=cell["law"], aim=aim(cell["law"]), same_step=same, forced=forced)
    return rows


def find_engine():
    for name in sorted(glob.glob(os.path.join(ROOT, "build*", "bench", "identity_bench")),
                       key=os.path.getmtime, reverse=True):
        return name
    sys.exit("identity_bench not found: build the benchmarks (-DQUARRO_BUILD_BENCH=ON) or pass --engine")


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def law_text(law):
    if not law:
        return "default law (min 2, shape 1.6, mean 9.0, noise 1.0)"
    return f"min {law['dwell_min']}, shape {law['dwell_shape']}, mean {law['dwell_mean']}, noise {law['noise_scale']}"


def markdown(rows, models):
    names = [n for n, _ in models]
    head = "| law | aim | same step | forced |" + "".join(
        f" {n}: identity | {n}: mism / ins / del |" for n in names)
    lines = [head, "|---" * (4 + 2 * len(names)) + "|"]
    by_cell = {}
    for r in rows:
        by_cell.setdefault(r["cell"], {})[r["model"]] = r
    for cell, per_model in by_cell.items():
        first = next(iter(per_model.values()))
        line = (f"| {law_text(first['law'])} | {first['aim']:.2f} | {first['same_step']:.1%} | "
                f"{first['forced']:.1%} |")
        for n in names:
            r = per_model[n]
            mark = "" if r["median_identity"] >= r["aim"] else " ✗"
            line += (f" {r['median_identity']:.4f}{mark} | {r['mismatch']:.1%} / {r['insertion']:.1%} / "
                     f"{r['deletion']:.1%} |")
        lines.append(line)
    speeds = []
    for n in names:
        s = [r["samples_per_s"] for r in rows if r["model"] == n and r["samples_per_s"]]
        met = sum(r["median_identity"] >= r["aim"] for r in rows if r["model"] == n)
        speeds.append(f"{n}: {np.median(s) / 1e6:.2f} M samples/s per thread (median over cells), "
                      f"{met}/{len(by_cell)} cells at their aim")
    return "\n".join(lines) + "\n\n" + "\n".join(speeds) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", action="append",
                    help="model file, or NAME=FILE; repeat to compare (default: the bundled model)")
    ap.add_argument("--reads-per-cell", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=4, help="cells measured at once")
    ap.add_argument("--cpus", help="cores to run on, e.g. 10-14")
    ap.add_argument("--engine", help="the identity_bench executable")
    ap.add_argument("--cells", help="only cells whose name holds this text")
    ap.add_argument("--markdown", help="write the table here too")
    ap.add_argument("--tsv", help="one line per cell and model")
    args = ap.parse_args(argv)
    if args.reads_per_cell < 1 or args.jobs < 1:
        ap.error("--reads-per-cell and --jobs must be at least 1")
    if args.cpus:
        try:
            os.sched_setaffinity(0, parse_cpus(args.cpus))
        except (ValueError, OSError) as e:
            ap.error(f"--cpus {args.cpus}: {e}")
    models = []
    for m in args.model or [os.path.join(ROOT, "data", "dna_qro001_fast.json")]:
        name, _, path = m.rpartition("=")
        path = os.path.abspath(path)
        if not os.path.isfile(path):
            ap.error(f"no model file {path}")
        models.append((name or os.path.splitext(os.path.basename(path))[0], path))
    if len({n for n, _ in models}) != len(models):
        ap.error("two models of one name: give them NAME=FILE")
    engine = args.engine or find_engine()
    cells = [c for c in grid_cells() if not args.cells or args.cells in c["name"]]
    rows = []
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(measure_cell, c, models, engine, args.reads_per_cell) for c in cells]
        for c, f in zip(cells, futures):
            got = f.result()
            for r in got:
                print(f"{r['cell']:32s} {r['model']:16s} identity {r['median_identity']:.4f}  "
                      f"mism {r['mismatch']:.3f} ins {r['insertion']:.3f} del {r['deletion']:.3f}  "
                      f"same step {r['same_step']:.3f} forced {r['forced']:.3f}  {r['samples_per_s']} samples/s", flush=True)
            rows += got
    table = markdown(rows, models)
    print(table)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(table)
    if args.tsv:
        with open(args.tsv, "w", newline="") as out:
            keys = ["cell", "model", "reads", "median_identity", "mismatch", "insertion", "deletion",
                    "same_step", "forced", "aim", "samples_per_s"]
            w = csv.writer(out, delimiter="\t")
            w.writerow(keys)
            for r in rows:
                w.writerow([f"{r[k]:.5f}" if isinstance(r[k], float) else r[k] for k in keys])


if __name__ == "__main__":
    main()
