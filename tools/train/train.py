#!/usr/bin/python3
"""Train a raw-signal model on simulated chunks (CPU) and export it: the
flip-flop model (--kind flipflop) or the k-mer transducer of the paired-read
caller (--kind transducer, k = 5; --init with a flip-flop model file takes
its convolution and GRU layers and starts the softmax afresh).

Seeded and deterministic for a given thread count: the chunks come from the
simulator with --seed, torch is seeded with it too, and the schedule is a
fixed number of iterations. Checkpoints go to --workdir every
--checkpoint-every iterations (and on an interrupt), so a run that is cut
short still leaves a usable model: --resume carries on from the last one,
--export-only writes the model file from it.
"""

import argparse
import math
import os

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and makes an iteration several times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import signal
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from chunks import ChunkSource, flipflop_labels, transducer_labels  # noqa: E402
import chemistry  # noqa: E402  (put on the path by chunks)
from export_tremby import check_export, load_model, write_model  # noqa: E402
from flipflop import flipflop_loss, states_to_sequence, viterbi_batch  # noqa: E402
from identity import identity  # noqa: E402
from model import FlipflopNet, TransducerNet, deepen, widen  # noqa: E402
import transducer  # noqa: E402


def learning_rate(it, total, peak, floor=0.05):
    warmup = max(1, min(200, total // 20))
    if it < warmup:
        return peak * (it + 1) / warmup
    frac = (it - warmup) / max(1, total - warmup)
    return peak * (floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * min(1.0, frac))))


def chunk_identity(net, x, labels, lengths):
    with torch.no_grad():
        scores = net(torch.from_numpy(x)).numpy()
    paths = viterbi_batch(scores)
    ids = []
    for i in range(x.shape[0]):
        truth = "".join("ACGT"[s & 3] for s in labels[i, :lengths[i]])
        ids.append(identity(states_to_sequence(paths[:, i]), truth))
    return float(np.median(ids))


def transducer_chunk_identity(net, x, labels, lengths):
    """Identity of the engine's decoding against the chunk's bases (the
    labels' k-mers, overlapping, give the bases they span)."""
    with torch.no_grad():
        probs = net(torch.from_numpy(x)).exp().numpy()
    ids = []
    for i in range(x.shape[0]):
        states, moves = transducer.decode(probs[:, i])
        lab = labels[i, :lengths[i]]
        truth = transducer.path_to_sequence(lab, np.ones(len(lab), dtype=np.int64))
        ids.append(identity(transducer.path_to_sequence(states, moves), truth))
    return float(np.median(ids))


class Kind:
    """What differs between the two kinds of model trained here."""

    def __init__(self, name):
        self.name = name
        flipflop = name == "flipflop"
        self.labels = flipflop_labels if flipflop else transducer_labels
        self.path_loss = flipflop_loss if flipflop else transducer.transducer_loss
        self.identity = chunk_identity if flipflop else transducer_chunk_identity

    def loss(self, scores, batch, frame_weight=0.0):
        """The path loss of the batch (samples, labels, lengths[, row
        classes]), plus frame_weight times the cross-entropy of the row
        classes where the batch has them."""
        labels, lengths = torch.from_numpy(batch[1]), torch.from_numpy(batch[2])
        loss = self.path_loss(scores, labels, lengths)
        if frame_weight > 0 and len(batch) > 3:
            loss = loss + frame_weight * transducer.frame_loss(scores, torch.from_numpy(batch[3]))
        return loss

    def new_net(self, init):
        if self.name == "flipflop":
            return load_model(init).train() if init else FlipflopNet()
        net = TransducerNet(classes=transducer.NUM_CLASSES)
        if init:
            start = load_model(init)
            if isinstance(start, TransducerNet):
                net = start
            else:
                net.load_body(start)
        return net.train()


def frame_weight(it, warmup):
    """Weight of the per-row classes: 1 for the first half of the warm-up,
    then down to 0 at its end."""
    if warmup <= 0 or it >= warmup:
        return 0.0
    return min(1.0, 2.0 * (1.0 - it / warmup))


def save(path, net, opt, it):
    tmp = path + ".tmp"
    torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "it": it}, tmp)
    os.replace(tmp, path)


def parse(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=("flipflop", "transducer"), default="flipflop")
    ap.add_argument("--seed", type=int, default=10)
    ap.add_argument("--iterations", type=int, default=2400)
    ap.add_argument("--batch", type=int, default=128, help="chunks per iteration and process")
    ap.add_argument("--chunk-len", type=int, default=1500, help="samples per training chunk")
    ap.add_argument("--lr", type=float, default=4e-3)
    ap.add_argument("--threads", type=int, default=4, help="torch threads per process")
    ap.add_argument("--processes", type=int, default=1,
                    help="data-parallel training processes: each draws its own chunks and "
                         "the gradients are averaged, so an iteration sees processes x batch "
                         "chunks (torch's recurrent layers hardly use a second thread)")
    ap.add_argument("--workdir", required=True, help="checkpoints and logs")
    ap.add_argument("--out", help="model file to write at the end")
    ap.add_argument("--checkpoint-every", type=int, default=50)
    ap.add_argument("--checkpoint-minutes", type=float, default=0,
                    help="also checkpoint when this many minutes have passed since the last one")
    ap.add_argument("--export-checkpoints", action="store_true",
                    help="write checkpoint.json with every checkpoint and best.json with the "
                         "best one by validation loss")
    ap.add_argument("--stop-at", type=int, default=0,
                    help="stop after this many iterations, keeping the learning-rate "
                         "schedule of --iterations")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--export-only", action="store_true")
    ap.add_argument("--frame-warmup", type=int, default=0,
                    help="transducer: for this many iterations also train each row towards "
                         "the class of the simulator's own timing (stay, or the k-mer of a base "
                         "new to the row), with a weight that falls to 0 over the second half")
    ap.add_argument("--widen", type=int, default=0,
                    help="GRU units of the network: the --init model widened to this many, "
                         "computing the same scores at the start")
    ap.add_argument("--deepen", type=int, default=0,
                    help="GRU layers of the network: the --init model with further layers "
                         "after its last, each starting close to passing its input through")
    ap.add_argument("--point-share", type=float, default=0.0,
                    help="with a chemistry range: share of chunks that keep the default law")
    ap.add_argument("--init", help="start from the weights of this model file (a later "
                                   "training stage; give it a --seed of its own so that "
                                   "it sees new chunks)")
    chemistry.add_arguments(ap)
    args = ap.parse_args(argv)
    args.family = chemistry.family_from_args(ap, args)
    if not 0.0 <= args.point_share <= 1.0:
        ap.error("--point-share must lie between 0 and 1")
    if args.processes < 1:
        ap.error("--processes must be at least 1")
    if (args.widen or args.deepen) and not args.init:
        ap.error("--widen and --deepen need --init")
    if args.deepen and args.kind != "flipflop":
        ap.error("--deepen is for the flip-flop model")
    return args


class GradientAverager:
    """Averages the gradients of all processes after each backward pass, in
    one all-reduce that also carries the loss and any process's request to
    stop, so that every process takes the same step and stops at the same
    iteration. A single process has nothing to average."""

    def __init__(self, params, rank, processes, workdir):
        self.params = [p for p in params]
        self.processes = processes
        if processes > 1:
            import torch.distributed as dist
            self.dist = dist
            # a file URL needs an absolute path: a relative --workdir would hang here
            dist.init_process_group("gloo", init_method="file://" + os.path.abspath(os.path.join(workdir, "dist-init")),
                                    rank=rank, world_size=processes)

    def __call__(self, loss, stop):
        if self.processes == 1:
            return loss, stop
        grads = [p.grad.reshape(-1) for p in self.params]
        flat = torch.cat(grads + [torch.tensor([loss, 1.0 if stop else 0.0])])
        self.dist.all_reduce(flat)
        flat /= self.processes
        at = 0
        for p, g in zip(self.params, grads):
            p.grad.copy_(flat[at:at + g.numel()].view_as(p.grad))
            at += g.numel()
        return flat[-2].item(), flat[-1].item() > 0

    def close(self):
        if self.processes > 1:
            self.dist.destroy_process_group()


def run(rank, args):
    lead = rank == 0
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    ckpt = os.path.join(args.workdir, "checkpoint.pt")

    kind = Kind(args.kind)
    net = kind.new_net(args.init)
    if args.widen:
        net = widen(net, args.widen).train()
    if args.deepen:
        net = deepen(net, args.deepen).train()
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    start = 0
    if args.resume or args.export_only:
        state = torch.load(ckpt)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        start = state["it"]
        if lead:
            print(f"resumed at iteration {start}", flush=True)

    # only the lead process validates, checkpoints and exports
    chunk_law = dict(family=args.family, point_share=args.point_share, labels=kind.labels)
    val = ChunkSource(args.seed + 1000, args.chunk_len, **chunk_law).batch(64) if lead else None
    if not args.export_only:
        average = GradientAverager(net.parameters(), rank, args.processes, args.workdir)
        # The chunk stream is replayed up to the resume point so that a resumed
        # run sees the same chunks as an uninterrupted one.
        source = ChunkSource(args.seed, args.chunk_len, stream=rank, **chunk_law)
        for _ in range(start):
            source.batch(args.batch)
        stop = {"now": False}
        signal.signal(signal.SIGTERM, lambda *a: stop.update(now=True))
        signal.signal(signal.SIGINT, lambda *a: stop.update(now=True))
        t0 = time.time()
        last_save = t0
        best = None
        best_file = os.path.join(args.workdir, "best.txt")
        if os.path.exists(best_file):
            with open(best_file) as f:
                best = float(f.read().split()[4])
        smooth = None
        end = min(args.iterations, args.stop_at) if args.stop_at else args.iterations
        for it in range(start, end):
            batch = source.batch(args.batch)
            for g in opt.param_groups:
                g["lr"] = learning_rate(it, args.iterations, args.lr)
            net.train()
            scores = net(torch.from_numpy(batch[0]))
            loss = kind.loss(scores, batch, frame_weight(it, args.frame_warmup))
            opt.zero_grad()
            loss.backward()
            value, stop["now"] = average(loss.item(), stop["now"])
            if not math.isfinite(value):
                # Every process sees the same averaged value, so all of them
                # skip this step together rather than step into NaN weights.
                if lead:
                    print(f"it {it + 1}: loss {value}, step skipped", flush=True)
                opt.zero_grad()
                continue
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            net.zero_candidate_bias()
            smooth = value if smooth is None else 0.98 * smooth + 0.02 * value
            done = it + 1
            if lead and done % 50 == 0:
                print(f"it {done} loss {smooth:.4f} lr {opt.param_groups[0]['lr']:.2e} "
                      f"{(time.time() - t0) / (done - start):.3f}s/it", flush=True)
            due = done % args.checkpoint_every == 0 or \
                (args.checkpoint_minutes and time.time() - last_save > 60 * args.checkpoint_minutes)
            # every process must agree on a time-based checkpoint only
            # through the lead: the others never wait for it
            if lead and (due or done == end or stop["now"]):
                last_save = time.time()
                net.eval()
                with torch.no_grad():
                    vs = net(torch.from_numpy(val[0]))
                    vloss = kind.loss(vs, val).item()
                vid = kind.identity(net, *val[:3])
                save(ckpt, net, opt, done)
                if args.export_checkpoints:
                    # the model file of every checkpoint, and of the best one
                    # by validation loss so far
                    write_model(net, os.path.join(args.workdir, "checkpoint.json"))
                    if best is None or vloss < best:
                        best = vloss
                        write_model(net, os.path.join(args.workdir, "best.json"))
                        with open(os.path.join(args.workdir, "best.txt"), "w") as f:
                            f.write(f"iteration {done} validation loss {vloss:.5f} "
                                    f"median chunk identity {vid:.4f}\n")
                print(f"checkpoint it {done}: validation loss {vloss:.4f}, "
                      f"median chunk identity {vid:.4f}, {time.time() - t0:.0f}s", flush=True)
            if stop["now"]:
                if lead:
                    print("stopped on request", flush=True)
                break
        average.close()

    if lead and args.out:
        net.eval()
        write_model(net, args.out)
        diff = check_export(net, args.out, val[0][0])
        print(f"wrote {args.out}; largest difference file vs torch on a chunk: {diff:.2e}", flush=True)
        if diff > 1e-4:
            sys.exit("exported model does not reproduce the network")


def main(argv=None):
    args = parse(argv)
    os.makedirs(args.workdir, exist_ok=True)
    helpers = []
    if args.processes > 1 and not args.export_only:
        rendezvous = os.path.join(args.workdir, "dist-init")
        if os.path.exists(rendezvous):
            os.remove(rendezvous)
        ctx = torch.multiprocessing.get_context("spawn")
        helpers = [ctx.Process(target=run, args=(rank, args)) for rank in range(1, args.processes)]
        for h in helpers:
            h.start()
    try:
        run(0, args)
    except BaseException:
        # the others would wait for this process in their next all-reduce
        for h in helpers:
            h.terminate()
        raise
    finally:
        for h in helpers:
            h.join()
    if any(h.exitcode for h in helpers):
        sys.exit("a training process failed")


if __name__ == "__main__":
    main()
