#!/usr/bin/python3
"""Reference outputs of the bundled model, computed in torch, for the engine's
tests to compare against:

  torch_calls.fasta   the call of every read of the folder's multi-read
                      files: the template as the trimmer finds it,
                      normalised by its median and MAD, run as one chunk and
                      decoded as the engine decodes (the best path through
                      the transitions' posterior scores); the header gives
                      the template start, the median and MAD used (pA) and
                      the identity against the truth
  model_chunk.txt     one chunk: its normalised samples and the network's 40
                      transition scores per output row (engine and torch
                      should agree within 1e-4)

model_chunk.txt is plain text: a line "samples N", N lines of one value, a
line "scores T 40", T lines of 40 values.

For a k-mer transducer (the paired-read model) it writes instead

  paired_model_chunk.txt   one chunk of --transducer-samples samples and the
                           probabilities torch gives a share of the columns:
                           a line "samples N", N values, a line "columns C"
                           and a line of C column indexes in the engine's
                           order (the k-mer codes, and 1024 for the stay class
                           that the loader moves last), a line "probs T C",
                           T lines of C values

  reference_outputs.py --model data/dna_qro001_fast.json --folder tests/data/simulated
  reference_outputs.py --model data/dna_qro001_1d2.json --folder tests/data/simulated
"""

import argparse
import glob
import os
import sys

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and slows torch down several times.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from evaluate import fast5_reads, prepare_read  # noqa: E402
from export_tremby import load_model  # noqa: E402
from flipflop import posterior_scores, states_to_sequence, viterbi_batch  # noqa: E402
from identity import identity, read_sequences  # noqa: E402
from model import TransducerNet  # noqa: E402


def write_transducer_chunk(net, x, path):
    with torch.no_grad():
        probs = net(torch.from_numpy(x)[None])[:, 0].exp().numpy()
    kmers = probs.shape[1] - 1
    # every eighth k-mer, each row's most probable one and the stay class
    cols = sorted(set(range(0, kmers, 8)) | set(int(c) for c in probs[:, 1:].argmax(axis=1)))
    engine = cols + [kmers]
    torch_cols = [c + 1 for c in cols] + [0]
    with open(path, "w") as out:
        out.write(f"samples {len(x)}\n")
        out.writelines(f"{v:.9g}\n" for v in x)
        out.write(f"columns {len(engine)}\n" + " ".join(str(c) for c in engine) + "\n")
        out.write(f"probs {probs.shape[0]} {len(engine)}\n")
        for row in probs:
            out.write(" ".join(f"{v:.7g}" for v in row[torch_cols]) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--folder", required=True, help="simulator output folder (multi/, truth.fasta)")
    ap.add_argument("--chunk-samples", type=int, default=1000)
    ap.add_argument("--transducer-samples", type=int, default=200)
    args = ap.parse_args(argv)
    torch.set_num_threads(2)
    net = load_model(args.model)
    if isinstance(net, TransducerNet):
        paths = sorted(glob.glob(os.path.join(args.folder, "multi", "*.fast5")))
        _, raw, offset, pa_scale = next(fast5_reads(paths))
        _, x, _, _ = prepare_read(raw, offset, pa_scale)
        out = os.path.join(args.folder, "paired_model_chunk.txt")
        write_transducer_chunk(net, x[:args.transducer_samples], out)
        print(f"one chunk of {args.transducer_samples} samples -> {out}")
        return
    truth = read_sequences(os.path.join(args.folder, "truth.fasta"))
    paths = sorted(glob.glob(os.path.join(args.folder, "multi", "*.fast5")))
    lines, ids, chunk = [], [], None
    for read_id, raw, offset, pa_scale in fast5_reads(paths):
        t, x, med, mad = prepare_read(raw, offset, pa_scale)
        with torch.no_grad():
            scores = net(torch.from_numpy(x)[None]).numpy()
        call = states_to_sequence(viterbi_batch(posterior_scores(scores[:, 0])[:, None, :])[:, 0])
        ident = identity(call, truth[read_id])
        ids.append(ident)
        lines.append(f">{read_id} template_start={t} median_pa={med:.4f} mad_pa={mad:.4f} "
                     f"identity={ident:.4f}\n{call}\n")
        if chunk is None:
            xc = x[:args.chunk_samples]
            with torch.no_grad():
                chunk = (xc, net(torch.from_numpy(xc)[None])[:, 0].numpy())
    with open(os.path.join(args.folder, "torch_calls.fasta"), "w") as out:
        out.writelines(lines)
    xc, sc = chunk
    with open(os.path.join(args.folder, "model_chunk.txt"), "w") as out:
        out.write(f"samples {len(xc)}\n")
        out.writelines(f"{v:.9g}\n" for v in xc)
        out.write(f"scores {sc.shape[0]} {sc.shape[1]}\n")
        for row in sc:
            out.write(" ".join(f"{v:.7g}" for v in row) + "\n")
    print(f"{len(ids)} reads, median identity {np.median(ids):.4f} -> {args.folder}")


if __name__ == "__main__":
    main()
