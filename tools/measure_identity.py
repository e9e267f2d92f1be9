#!/usr/bin/python3
"""Median read identity of the engine's chunk call on held-out simulated
reads, checked against torch running the same model on the same reads
(the flip-flop model or the paired-read k-mer transducer, whose calls are
its single-read transducer decoding).

  tools/measure_identity.py [--model data/dna_qro001_fast.json]
                            [--reads DIR | --seed 4242 --num-reads 200]
                            [--engine BUILD/bench/identity_bench] [--threads 4]

Without --reads the simulator writes a fresh set of reads (multi-read fast5
and raw read files) with a seed that neither the bundled reads nor the
trainer use. Every read's template, cut at the simulator's template start,
is called as one chunk:

- engine: identity_bench (built with the benchmarks, -DQUARRO_BUILD_BENCH=ON)
  runs the engine's chunk call: network, forward-backward, then the best
  path through the transitions' posterior scores;
- torch (same decoding): the torch network, the same forward-backward and
  the same best path, in numpy; calls must agree with the engine's read for
  read, up to rounding;
- torch (plain best path): the best path through the network's own scores,
  as the trainer's evaluation decodes.

identity = 1 - edit distance / truth length (floored at 0). A gap between
the engine and torch with the same decoding means a fault in the engine,
the loader or the export.
"""

import argparse
import csv
import glob
import os
import re
import subprocess
import sys
import tempfile

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and slows torch down several times.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))

HELD_OUT_SEED = 4242


def find_engine():
    for name in sorted(glob.glob(os.path.join(ROOT, "build*", "bench", "identity_bench")),
                       key=os.path.getmtime, reverse=True):
        return name
    sys.exit("identity_bench not found: build the benchmarks (-DQUARRO_BUILD_BENCH=ON) "
             "or pass --engine")


def simulate(out, seed, num_reads):
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulator", "simulate.py"),
                    "--out", out, "--seed", str(seed), "--num-reads", str(num_reads),
                    "--formats", "multi,brf"], check=True, stdout=subprocess.DEVNULL)


def torch_calls(model, reads_dir, threads):
    import torch
    from evaluate import fast5_reads
    from export_tremby import load_model
    from flipflop import posterior_scores, states_to_sequence, viterbi_batch
    from model import median_mad, normalise

    from model import TransducerNet
    import transducer

    torch.set_num_threads(threads)
    net = load_model(model)
    kmer_model = isinstance(net, TransducerNet)
    with open(os.path.join(reads_dir, "reads.tsv")) as f:
        starts = {r["read_id"]: int(r["template_start"]) for r in csv.DictReader(f, delimiter="\t")}
    same, plain = {}, {}
    paths = sorted(glob.glob(os.path.join(reads_dir, "multi", "*.fast5")))
    for read_id, raw, offset, pa_scale in fast5_reads(paths):
        # As the engine is given it: picoamperes in single precision.
        pa = ((raw[starts[read_id]:].astype(np.float64) + offset) * pa_scale).astype(np.float32)
        med, mad = median_mad(pa)
        x = normalise(pa, med, mad)
        with torch.no_grad():
            scores = net(torch.from_numpy(x)[None]).numpy()  # (T, 1, 40) or (T, 1, 4^k + 1)
        if kmer_model:
            # the engine decodes the probabilities themselves: one decoding
            same[read_id] = plain[read_id] = transducer.path_to_sequence(
                *transducer.decode(np.exp(scores[:, 0])))
            continue
        plain[read_id] = states_to_sequence(viterbi_batch(scores)[:, 0])
        joint = posterior_scores(scores[:, 0])
        same[read_id] = states_to_sequence(viterbi_batch(joint[:, None, :])[:, 0])
    return same, plain


def median(values):
    return float(np.median(np.asarray(values))) if values else float("nan")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=os.path.join(ROOT, "data", "dna_qro001_fast.json"))
    ap.add_argument("--reads", help="simulator output folder (reads.tsv, truth.fasta, multi/, brf/)")
    ap.add_argument("--seed", type=int, default=HELD_OUT_SEED, help="simulator seed without --reads")
    ap.add_argument("--num-reads", type=int, default=200)
    ap.add_argument("--engine", help="the identity_bench executable")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--no-torch", action="store_true", help="the engine's figure only")
    args = ap.parse_args(argv)

    from identity import identity, read_sequences

    engine = args.engine or find_engine()
    with tempfile.TemporaryDirectory() as tmp:
        reads_dir = args.reads
        if reads_dir is None:
            reads_dir = os.path.join(tmp, "reads")
            simulate(reads_dir, args.seed, args.num_reads)
        calls_path = os.path.join(tmp, "engine.fasta")
        run = subprocess.run([engine, "identity", "--model", args.model, "--reads", reads_dir,
                              "--threads", str(args.threads), "--calls", calls_path],
                             check=True, capture_output=True, text=True)
        speed = re.search(r"per_thread_samples_per_s=(\d+)", run.stdout)
        engine_calls = read_sequences(calls_path)
        # Runners share only the network, read-only: the calls must not
        # depend on how many threads make them.
        single_path = os.path.join(tmp, "engine1.fasta")
        if args.threads > 1:
            subprocess.run([engine, "identity", "--model", args.model, "--reads", reads_dir,
                            "--threads", "1", "--calls", single_path],
                           check=True, capture_output=True, text=True)
            single_calls = read_sequences(single_path)
        truth = read_sequences(os.path.join(reads_dir, "truth.fasta"))
        ids = sorted(truth)
        engine_id = {k: identity(engine_calls.get(k, ""), truth[k]) for k in ids}
        print(f"reads: {len(ids)} ({reads_dir if args.reads else f'simulated, seed {args.seed}'})")
        print(f"engine chunk call:            median identity {median(list(engine_id.values())):.4f}"
              f"  ({speed.group(1) if speed else '?'} samples/s per thread)")
        if args.threads > 1:
            equal = sum(engine_calls.get(k) == single_calls.get(k) for k in ids)
            print(f"engine on {args.threads} threads vs 1 thread: {equal}/{len(ids)} calls identical")
        if args.no_torch:
            return
        same, plain = torch_calls(args.model, reads_dir, args.threads)
        same_id = {k: identity(same.get(k, ""), truth[k]) for k in ids}
        plain_id = {k: identity(plain.get(k, ""), truth[k]) for k in ids}
        print(f"torch, same decoding:         median identity {median(list(same_id.values())):.4f}")
        print(f"torch, plain best path:       median identity {median(list(plain_id.values())):.4f}")
        equal = sum(engine_calls.get(k) == same.get(k) for k in ids)
        gap = max(abs(engine_id[k] - same_id[k]) for k in ids)
        print(f"engine vs torch (same decoding): {equal}/{len(ids)} calls identical, "
              f"largest per-read identity difference {gap:.4f}")
        for k in ids:
            if abs(engine_id[k] - same_id[k]) > 0.01:
                print(f"  {k}: {len(truth[k])} bases, engine {engine_id[k]:.4f} "
                      f"({len(engine_calls.get(k, ''))} called), torch {same_id[k]:.4f} "
                      f"({len(same.get(k, ''))} called)")


if __name__ == "__main__":
    main()
