#!/usr/bin/python3
"""The engine's chunk call of two or more models over the same chunks, in
one run, alternating the models so that the machine's changing load falls
on all of them alike.

  compare_models.py --engine BUILD/bench/identity_bench --model NAME=FILE --model NAME=FILE ...
                    [--reads DIR] [--chunks 64] [--batch 20] [--threads 1] [--rounds 5]
                    [--seconds 5] [--what call|forward]

The chunks are those of compare_torch.py (5,000 samples cut from the
templates of simulated reads, normalised per chunk). Each round runs every
model once for --seconds through identity_bench's speed loop, --batch chunks
per runner call (the basecaller's "chunks_per_runner"), on --threads
threads; pin the run with taskset to measure one core. Prints each model's
min / median / max samples per second per thread over the rounds, and the
median of the per-round ratios to the first model.
"""

import argparse
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_torch import engine_speed, held_out_chunks  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True, help="the identity_bench executable")
    ap.add_argument("--model", action="append", required=True, help="NAME=FILE; the first is the reference")
    ap.add_argument("--reads", help="simulator output folder; default: simulate a fresh set")
    ap.add_argument("--chunks", type=int, default=64)
    ap.add_argument("--batch", type=int, default=20, help="chunks per runner call")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--what", choices=("call", "forward"), default="call")
    args = ap.parse_args(argv)
    models = []
    for m in args.model:
        name, sep, path = m.partition("=")
        if not sep or not os.path.isfile(path):
            ap.error(f"--model {m}: give NAME=FILE of an existing model file")
        models.append((name, path))
    if len(models) < 2 or args.rounds < 1:
        ap.error("give two models or more and at least one round")

    with tempfile.TemporaryDirectory() as tmp:
        chunks, chunks_path = held_out_chunks(args.reads, args.chunks, tmp)
        print(f"{len(chunks)} chunks of {chunks.shape[1]} samples, {args.batch} per runner call, "
              f"{args.threads} thread(s), {args.what}; load before: " + open("/proc/loadavg").read().strip())
        rates = np.zeros((args.rounds, len(models)))
        for r in range(args.rounds):
            for k, (_, path) in enumerate(models):
                rates[r, k] = engine_speed(args.engine, path, chunks_path, args.threads, args.seconds,
                                           args.what, args.batch) / args.threads
        print("load after: " + open("/proc/loadavg").read().strip())
    for k, (name, _) in enumerate(models):
        lo, mid, hi = np.min(rates[:, k]), np.median(rates[:, k]), np.max(rates[:, k])
        line = f"{name}: {lo / 1e6:.3f} / {mid / 1e6:.3f} / {hi / 1e6:.3f} M samples/s per thread"
        if k:
            ratio = rates[:, k] / rates[:, 0]
            line += (f"; {np.median(ratio):.3f} of {models[0][0]}'s (per round "
                     + ", ".join(f"{x:.3f}" for x in ratio) + ")")
        print(line)


if __name__ == "__main__":
    main()
