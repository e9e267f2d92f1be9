#!/usr/bin/python3
"""The same network's forward pass over the same chunks in this engine and
in PyTorch on the CPU.

  compare_torch.py --engine BUILD/bench/identity_bench [--model data/dna_qro001_fast.json]
                   [--reads DIR] [--chunks 64] [--seconds 5] [--threads N]

The chunks are cut from the templates of simulated reads (a fresh set from
the simulator unless --reads names one) at the bundled configuration's
chunk size, 5,000 samples (1,000 output rows of stride 5), and normalised
per chunk as the engine does; both sides get exactly these floats. Four
measurements, each the best of --repeats runs of --seconds seconds:

1. engine, one thread: one runner, the network's forward pass chunk by chunk;
2. torch, one thread, batch 1 (torch.set_num_threads(1));
3. engine, all cores: one runner per thread, N threads, chunk by chunk and
   --engine-batch chunks at a time (the basecaller's default
   "chunks_per_runner");
4. torch, all cores: the best of several batch sizes (chunks stacked into
   one tensor per forward call), run either by one process with intra-op
   threads (torch.set_num_threads N or fewer) or by N processes of one
   thread each, the way the engine runs; this is meant to be torch's best
   figure, whichever way gets it.

The engine's whole chunk call (forward pass plus flip-flop forward-backward
and decoding) is measured too, on one thread and on N threads: that is the
figure a basecaller sees per thread. Ratios are engine / torch in samples
per second; above 1 the engine is faster.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and slows torch down several times.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))

CHUNK_SAMPLES = 5000
HELD_OUT_SEED = 4242


def make_chunks(reads_dir, count):
    from evaluate import fast5_reads
    from model import median_mad, normalise
    import csv

    with open(os.path.join(reads_dir, "reads.tsv")) as f:
        starts = {r["read_id"]: int(r["template_start"]) for r in csv.DictReader(f, delimiter="\t")}
    chunks = []
    for read_id, raw, offset, pa_scale in fast5_reads(
            sorted(glob.glob(os.path.join(reads_dir, "multi", "*.fast5")))):
        pa = ((raw[starts[read_id]:].astype(np.float64) + offset) * pa_scale).astype(np.float32)
        for k in range(len(pa) // CHUNK_SAMPLES):
            chunk = pa[k * CHUNK_SAMPLES:(k + 1) * CHUNK_SAMPLES]
            med, mad = median_mad(chunk)
            chunks.append(normalise(chunk, med, mad))
            if len(chunks) == count:
                return np.stack(chunks)
    if not chunks:
        sys.exit("no read long enough for one chunk in " + reads_dir)
    return np.stack(chunks)


def write_chunks(path, chunks):
    with open(path, "wb") as out:
        out.write(np.array(chunks.shape, dtype=np.int32).tobytes())
        out.write(np.ascontiguousarray(chunks, dtype=np.float32).tobytes())


def held_out_chunks(reads_dir, count, tmp):
    """The chunks of the given reads, or of a fresh held-out set simulated
    into tmp, and the file they are written to for the engine."""
    if reads_dir is None:
        reads_dir = os.path.join(tmp, "reads")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "simulator", "simulate.py"),
                        "--out", reads_dir, "--seed", str(HELD_OUT_SEED), "--num-reads", "60",
                        "--formats", "multi"], check=True, stdout=subprocess.DEVNULL)
    chunks = make_chunks(reads_dir, count)
    chunks_path = os.path.join(tmp, "chunks.bin")
    write_chunks(chunks_path, chunks)
    return chunks, chunks_path


def engine_speed(engine, model, chunks_path, threads, seconds, what, batch=1):
    run = subprocess.run([engine, "speed", "--model", model, "--chunks", chunks_path,
                          "--threads", str(threads), "--seconds", str(seconds), "--what", what,
                          "--batch", str(batch)],
                         check=True, capture_output=True, text=True)
    m = re.search(r"samples_per_s=(\d+)", run.stdout)
    return float(m.group(1))


def torch_speed(net, chunks, threads, batch, seconds):
    import torch
    torch.set_num_threads(threads)
    x = torch.from_numpy(chunks)
    n = len(chunks)
    batches = [x[i:i + batch] for i in range(0, n - batch + 1, batch)] or [x]
    with torch.no_grad():
        net(batches[0])  # first call sets up the kernels
        done, k = 0, 0
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            b = batches[k % len(batches)]
            net(b)
            done += b.numel()
            k += 1
        return done / (time.perf_counter() - t0)


def _worker(model, chunks_path, batch, seconds, start, queue):
    import torch
    from export_tremby import load_model
    torch.set_num_threads(1)
    net = load_model(model)
    raw = np.fromfile(chunks_path, dtype=np.int32, count=2)
    chunks = np.fromfile(chunks_path, dtype=np.float32, offset=8).reshape(raw[0], raw[1])
    with torch.no_grad():
        net(torch.from_numpy(chunks[:batch]))
    start.wait()
    queue.put(torch_speed(net, chunks, 1, batch, seconds))


def torch_processes(model, chunks_path, processes, batch, seconds):
    """Samples per second of `processes` single-threaded torch processes
    running side by side for the same time."""
    import multiprocessing
    ctx = multiprocessing.get_context("spawn")  # torch's thread pools do not survive fork
    start = ctx.Barrier(processes + 1)
    queue = ctx.Queue()
    procs = [ctx.Process(target=_worker, args=(model, chunks_path, batch, seconds, start, queue))
             for _ in range(processes)]
    for p in procs:
        p.start()
    start.wait()
    total = sum(queue.get() for _ in procs)
    for p in procs:
        p.join()
    return total


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True, help="the identity_bench executable")
    ap.add_argument("--model", default=os.path.join(ROOT, "data", "dna_qro001_fast.json"))
    ap.add_argument("--reads", help="simulator output folder; default: simulate a fresh set")
    ap.add_argument("--chunks", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="'all cores'")
    ap.add_argument("--engine-batch", type=int, default=20, help="chunks per engine runner call")
    # Torch 1.13 on this kind of machine slows down badly from batch 64 up
    # (seconds per forward call), so the default stops below it.
    ap.add_argument("--batches", default="1,8,32", help="torch batch sizes, intra-op threads")
    ap.add_argument("--process-batches", default="8,32,64",
                    help="torch batch sizes, one single-threaded process per core")
    args = ap.parse_args(argv)

    import torch
    from export_tremby import load_model

    with tempfile.TemporaryDirectory() as tmp:
        chunks, chunks_path = held_out_chunks(args.reads, args.chunks, tmp)
        net = load_model(args.model)
        n = args.threads
        print(f"{len(chunks)} chunks of {CHUNK_SAMPLES} samples; all cores = {n} threads; "
              f"torch {torch.__version__}")
        print("load before: " + open("/proc/loadavg").read().strip())

        def best(f):
            return max(f() for _ in range(args.repeats))

        e1 = best(lambda: engine_speed(args.engine, args.model, chunks_path, 1, args.seconds, "forward"))
        t1 = best(lambda: torch_speed(net, chunks, 1, 1, args.seconds))
        c1 = best(lambda: engine_speed(args.engine, args.model, chunks_path, 1, args.seconds, "call"))
        en = best(lambda: engine_speed(args.engine, args.model, chunks_path, n, args.seconds, "forward"))
        cn = best(lambda: engine_speed(args.engine, args.model, chunks_path, n, args.seconds, "call"))
        eb = args.engine_batch
        enb = best(lambda: engine_speed(args.engine, args.model, chunks_path, n, args.seconds, "forward", eb))
        cnb = best(lambda: engine_speed(args.engine, args.model, chunks_path, n, args.seconds, "call", eb))
        tn, tb, tt = 0.0, 0, 0
        for threads in sorted({n, max(1, n // 2), max(1, n // 4)}, reverse=True):
            for b in (int(v) for v in args.batches.split(",")):
                if b > len(chunks):
                    continue
                s = best(lambda: torch_speed(net, chunks, threads, b, args.seconds))
                print(f"  torch, {threads} threads, batch {b}: {s:,.0f} samples/s")
                if s > tn:
                    tn, tb, tt = s, b, f"{threads} threads"
        for b in (int(v) for v in args.process_batches.split(",")):
            if b > len(chunks):
                continue
            s = best(lambda: torch_processes(args.model, chunks_path, n, b, args.seconds))
            print(f"  torch, {n} processes of 1 thread, batch {b}: {s:,.0f} samples/s")
            if s > tn:
                tn, tb, tt = s, b, f"{n} processes of 1 thread"
        print("load after:  " + open("/proc/loadavg").read().strip())
        print(f"forward pass, 1 thread, batch 1: engine {e1:,.0f} samples/s, torch {t1:,.0f} "
              f"samples/s -> ratio {e1 / t1:.2f}")
        print(f"forward pass, {n} threads: engine {en:,.0f} samples/s (one runner per thread), "
              f"torch {tn:,.0f} samples/s (best: batch {tb}, {tt}) -> ratio {en / tn:.2f}")
        print(f"forward pass, {n} threads, {eb} chunks per runner call: engine {enb:,.0f} samples/s, "
              f"torch {tn:,.0f} samples/s -> ratio {enb / tn:.2f}")
        print(f"engine chunk call (forward + decoding): {c1:,.0f} samples/s on 1 thread; "
              f"{cn:,.0f} samples/s on {n} threads ({cn / n:,.0f} per thread); "
              f"{cnb:,.0f} samples/s at {eb} chunks per runner call ({cnb / n:,.0f} per thread)")


if __name__ == "__main__":
    main()
