#!/usr/bin/python3
"""Basecall simulated reads in torch with a model file and report the median
read identity against the truth: the accuracy the engine should reach with
the same model.

Each read is prepared as the basecaller does it: the adapter trimmer's "dna"
strategy finds where the template starts (blocks of 5 samples, default
settings), the template's median and MAD set the normalisation
(x - median) / (1.4826 * MAD), the network runs over the template and the
flip-flop Viterbi path is collapsed into bases. The whole template is run at
once (no chunking); --max-samples limits the judged reads to those whose
template fits one chunk of the engine, the case the engine's own identity
test covers.

  evaluate.py --model data/model.json --reads DIR/multi --truth DIR/truth.fasta
"""

import argparse
import glob
import os
import sys
import time

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and slows torch down several times.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import h5py
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from export_tremby import load_model  # noqa: E402
from flipflop import states_to_sequence, viterbi_batch  # noqa: E402
from identity import read_sequences, report  # noqa: E402
from model import STRIDE, median_mad, normalise  # noqa: E402

TRIM_THRESHOLD = 5.0
TRIM_MIN_EVENTS = 3
MAX_SEARCH_LEN = 1000


def _median_even_rule(x):
    """Median of the block statistics of the trimmer: the element at W / 2,
    for even W averaged with the largest element below it."""
    x = np.sort(x)
    w = len(x)
    if w % 2 == 0:
        return 0.5 * (x[w // 2] + x[w // 2 - 1])
    return x[w // 2]


def trim_dna(raw, offset, pa_scale, stride=STRIDE):
    n_blocks = len(raw) // stride
    if MAX_SEARCH_LEN == 0 or n_blocks <= 100:
        return 0
    blocks = raw[:n_blocks * stride].astype(np.float32).reshape(n_blocks, stride)
    means = (blocks.sum(axis=1) * np.float32(1.0 / stride) + offset) * pa_scale
    w = max(100, min(n_blocks // 2, 10000))
    tail = means[-w:]
    m = _median_even_rule(tail)
    a = _median_even_rule(np.abs(tail - m))
    thr = m + (1.4826 * TRIM_THRESHOLD) * a
    limit = min(MAX_SEARCH_LEN, n_blocks // 2)
    search, run = 0, 0
    for j in range(min(limit, n_blocks)):
        run = run + 1 if means[j] > thr else 0
        if run == 2:
            search = j - 1
            break
    run = 0
    for k in range(search, n_blocks):
        run = run + 1 if means[k] <= thr else 0
        if run == TRIM_MIN_EVENTS:
            return (k - TRIM_MIN_EVENTS + 1) * stride
    return 0


def fast5_reads(paths):
    """(read_id, raw int16, offset, range / digitisation) of every read of
    multi-read or single-read fast5 files."""
    for path in paths:
        with h5py.File(path, "r") as f:
            if "Raw" in f:
                sig = next(iter(f["Raw/Reads"].values()))
                ch = f["UniqueGlobalKey/channel_id"].attrs
                rid = sig.attrs["read_id"]
                yield (rid.decode() if isinstance(rid, bytes) else rid, sig["Signal"][()],
                       float(ch["offset"]), float(ch["range"]) / float(ch["digitisation"]))
                continue
            for name, g in f.items():
                if not name.startswith("read_"):
                    continue
                ch = g["channel_id"].attrs
                yield (name[5:], g["Raw/Signal"][()], float(ch["offset"]),
                       float(ch["range"]) / float(ch["digitisation"]))


def prepare_read(raw, offset, pa_scale):
    """The network input of a read as the basecaller makes it: the template
    found by the trimmer, in picoamps, normalised by its median and MAD.
    Returns (template start, input, median, MAD)."""
    t = trim_dna(raw, offset, pa_scale)
    pa = (raw[t:].astype(np.float64) + offset) * pa_scale
    med, mad = median_mad(pa)
    return t, normalise(pa, med, mad), med, mad


def call_input(net, x):
    with torch.no_grad():
        scores = net(torch.from_numpy(x)[None]).numpy()
    return states_to_sequence(viterbi_batch(scores)[:, 0])


def call_read(net, raw, offset, pa_scale):
    t, x, _, _ = prepare_read(raw, offset, pa_scale)
    return t, call_input(net, x)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True, help="model file (the exported JSON)")
    ap.add_argument("--reads", required=True, nargs="+", help="fast5 files or folders of them")
    ap.add_argument("--truth", required=True, help="truth FASTA of the simulator")
    ap.add_argument("--out", help="write the calls to this FASTA")
    ap.add_argument("--per-read", help="per-read identities to this TSV")
    ap.add_argument("--max-samples", type=int, default=0,
                    help="judge only reads whose template has at most this many samples")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)

    paths = []
    for p in args.reads:
        paths += sorted(glob.glob(os.path.join(p, "*.fast5"))) if os.path.isdir(p) else [p]
    net = load_model(args.model)
    truth_all = read_sequences(args.truth)
    starts = {}
    with open(args.truth) as f:
        for line in f:
            if line.startswith(">"):
                fields = line[1:].split()
                for fld in fields[1:]:
                    if fld.startswith("template_start="):
                        starts[fields[0]] = int(fld.split("=")[1])
    calls, trim_err, samples = {}, [], 0
    t0 = time.time()
    for read_id, raw, offset, pa_scale in fast5_reads(paths):
        t, seq = call_read(net, raw, offset, pa_scale)
        if args.max_samples and len(raw) - t > args.max_samples:
            continue
        calls[read_id] = seq
        samples += len(raw) - t
        if read_id in starts:
            trim_err.append(abs(t - starts[read_id]))
    elapsed = time.time() - t0
    truth = {k: v for k, v in truth_all.items() if k in calls} if args.max_samples else truth_all
    if args.out:
        with open(args.out, "w") as out:
            for k, v in calls.items():
                out.write(f">{k}\n{v}\n")
    if trim_err:
        e = np.array(trim_err)
        print(f"trimmer: template start within 25 samples of the truth for {np.mean(e <= 25):.1%} "
              f"of reads (median error {np.median(e):.0f} samples)")
    print(f"called {len(calls)} reads, {samples} samples in {elapsed:.1f}s")
    report(calls, truth, args.per_read)


if __name__ == "__main__":
    main()
