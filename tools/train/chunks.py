"""Training chunks drawn straight from the simulator.

Each chunk comes from a fresh random "read": random bases, their template
signal, digitised and turned back into picoamperes as the basecaller sees
them, normalised by the read's own median and MAD (over the whole template,
as the trimmer and read holder do), and cut at a random place. A few chunks
start with the open-pore and adapter stretch, which has no bases, so that
the network learns to call nothing there.

With a chemistry family every chunk's read draws its own law from the
family (a share of them keep the source's one law), so that one network
learns reads of every speed, dwell law and noise of the family.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "simulator"))

import chemistry  # noqa: E402
import poremodel  # noqa: E402
import squiggle  # noqa: E402
from flipflop import flipflop_states  # noqa: E402
from model import median_mad, normalise  # noqa: E402
from model import STRIDE, output_rows  # noqa: E402
from transducer import CENTRE, kmer_labels  # noqa: E402


def flipflop_labels(full, starts, w0, n):
    """Flip-flop states of the bases that start inside the window."""
    inside = (starts >= w0) & (starts < w0 + n)
    states = flipflop_states(full[squiggle.KMER_CENTRE:][:len(starts)][inside])
    # One base per output step at most: a chunk of more bases than steps
    # (a fast stretch of a short-dwell law) has no label path at all.
    if len(states) > output_rows(n):
        return None
    return states


def transducer_labels(full, starts, w0, n):
    """Centred k-mers of the bases whose signal the window holds: the base
    under its first sample (its row 0 holds a k-mer, never a stay) and every
    base that starts inside it. None when the window's rows cannot step
    through them all (two bases a row at most)."""
    first = int(np.searchsorted(starts, w0, side="right")) - 1
    first = max(first, 0)
    last = int(np.searchsorted(starts, w0 + n, side="left"))
    count = last - first
    rows = output_rows(n)
    if count <= 0 or count > 2 * rows - 1:
        return None
    # full holds poremodel's KMER_CENTRE flank bases before base 0; the
    # transducer's k-mer of base i starts CENTRE bases before it
    labels = kmer_labels(full, first + squiggle.KMER_CENTRE - CENTRE, count)
    # One class per row from the simulator's own timing: the k-mer of the
    # base under the middle of the row's samples where that base is new to
    # the row, else the stay. The training's early iterations lean on it to
    # get past the stage where the transducer loss pays every row as a stay.
    mid = w0 + STRIDE * np.arange(rows) + STRIDE // 2
    base = np.searchsorted(starts, mid, side="right") - 1
    frames = np.zeros(rows, dtype=np.int64)
    new = np.concatenate([[True], base[1:] != base[:-1]]) & (base >= 0)
    codes = kmer_labels(full, squiggle.KMER_CENTRE - CENTRE, len(starts))
    frames[new] = 1 + codes[base[new]]
    return labels, frames


class ChunkSource:
    def __init__(self, seed, chunk_len, pore_seed=poremodel.DEFAULT_SEED, noise_scale=1.0,
                 leader_fraction=0.08, scale_jitter=0.03, stream=0, labels=flipflop_labels,
                 family=None, point_share=0.0):
        # stream > 0 gives further independent chunk streams of one seed (one
        # per training process); stream 0 is the seed's original stream.
        key = [seed, 0x434855] + ([stream] if stream else [])
        self.rng = np.random.default_rng(key)
        self.model = poremodel.PoreModel(pore_seed)
        # The bundled model was trained with a lower open-pore and adapter
        # current than the simulator now writes (which lets the trimmer find
        # every template start); pinned here so that training stays as it was.
        self.params = squiggle.SignalParams(noise_scale=noise_scale, open_pore_pa=232.0,
                                            adapter_level_min=212.0, adapter_level_max=245.0)
        self.chunk_len = chunk_len
        self.leader_fraction = leader_fraction
        self.scale_jitter = scale_jitter
        self.labels = labels
        # A one-law source (no family, or a family of one point) draws no law
        # per chunk, so that its stream of chunks stays as it was.
        if family is not None and family.is_point:
            self.params = family.draw(None, self.params)
            family = None
        self.family = family
        self.point_share = point_share

    def one(self):
        rng, p, n = self.rng, self.params, self.chunk_len
        mean_dwell = 9.0
        if self.family is not None and rng.random() >= self.point_share:
            p = self.family.draw(rng, p)
            mean_dwell = chemistry.law_of(p)["dwell_mean"]
        # The read is two to four chunks long, so that its statistics are those
        # of a read rather than of the chunk.
        n_bases = int(rng.integers(2 * n, 4 * n) / mean_dwell) + 40
        seq = rng.integers(0, 4, n_bases).astype(np.uint8)
        # the flanks drawn as template_signal would draw them, so that the
        # stream of chunks does not depend on the labelling
        flanks = (rng.integers(0, 4, squiggle.KMER_CENTRE),
                  rng.integers(0, 4, squiggle.KMER_LEN - squiggle.KMER_CENTRE - 1))
        trace, starts = squiggle.template_signal(seq, self.model, rng, p, flanks=flanks)
        full = np.concatenate([flanks[0], seq, flanks[1]]).astype(np.int64)
        offset = float(rng.integers(-40, 21))
        raw = squiggle.digitise(trace, offset)
        pa = squiggle.to_picoamperes(raw, offset)
        med, mad = median_mad(pa)
        med += rng.normal(0.0, self.scale_jitter) * mad * 1.4826
        mad *= float(np.exp(rng.normal(0.0, self.scale_jitter)))
        if rng.random() < self.leader_fraction:
            leader, _ = squiggle.leader_signal(rng, p)
            lead = squiggle.to_picoamperes(squiggle.digitise(leader, offset), offset)
            keep = int(rng.integers(1, min(len(lead), n // 2) + 1))
            pa = np.concatenate([lead[-keep:], pa])
            starts = starts + keep
            w0 = 0
        else:
            w0 = int(rng.integers(0, max(1, len(pa) - n)))
        window = pa[w0:w0 + n]
        if len(window) < n:
            return None
        labels = self.labels(full, starts, w0, n)
        if labels is None or len(labels) == 0:
            return None
        return normalise(window, med, mad), labels

    def batch(self, size):
        """(samples, padded labels, label lengths), and with labels that carry
        one class per row also those classes, (rows, size)."""
        xs, labels, frames = [], [], []
        while len(xs) < size:
            item = self.one()
            if item is None:
                continue
            xs.append(item[0])
            if isinstance(item[1], tuple):
                labels.append(item[1][0])
                frames.append(item[1][1])
            else:
                labels.append(item[1])
        lengths = np.array([len(l) for l in labels], dtype=np.int64)
        padded = np.full((size, lengths.max()), -1, dtype=np.int64)
        for i, l in enumerate(labels):
            padded[i, :len(l)] = l
        if frames:
            return np.stack(xs), padded, lengths, np.stack(frames, axis=1)
        return np.stack(xs), padded, lengths
