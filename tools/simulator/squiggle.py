"""Turning a base sequence into a raw current trace.

A read's trace is an open-pore and adapter stretch followed by the template:
each base holds its k-mer level for a random number of samples (long-tailed,
about 9 samples on average at 4 kHz), with Gaussian noise of the k-mer's
spread, now and then a stall that holds one level much longer, and a small
per-read gain and shift of the levels. The trace is then digitised to 16-bit
samples as the instrument would.
"""

from dataclasses import dataclass

import numpy as np

from poremodel import KMER_CENTRE, KMER_LEN

SAMPLING_RATE = 4000.0
DIGITISATION = 8192.0
RANGE_PA = 1467.61


@dataclass
class SignalParams:
    """Knobs of the simulated chemistry; the defaults are the project's."""
    dwell_shape: float = 1.6       # gamma shape of the dwell beyond its minimum
    dwell_scale: float = 4.7       # gamma scale, samples
    dwell_min: int = 2             # no base is shorter than this
    speed_sd: float = 0.1          # per-read log-normal translocation speed
    stall_prob: float = 0.0015     # chance per base of a stall
    stall_min: int = 30            # extra samples of a stall
    stall_max: int = 300
    noise_scale: float = 1.0       # multiplies every k-mer spread
    gain_sd: float = 0.04          # per-read relative level gain
    shift_sd: float = 2.5          # per-read level shift, pA
    open_pore_pa: float = 250.0
    open_pore_sd: float = 4.0      # spread of the open-pore level between reads
    open_pore_noise: float = 2.5
    open_pore_min: int = 80        # open-pore samples at the read start
    open_pore_max: int = 400
    adapter_min: int = 250         # adapter samples that follow
    adapter_max: int = 1100
    adapter_level_min: float = 238.0
    adapter_level_max: float = 268.0
    adapter_dwell_mean: float = 22.0


def dwell_times(n, rng, p, speed):
    extra = rng.gamma(p.dwell_shape, p.dwell_scale * speed, size=n)
    dwell = p.dwell_min + np.floor(extra).astype(np.int64)
    stalls = rng.random(n) < p.stall_prob
    if stalls.any():
        dwell[stalls] += rng.integers(p.stall_min, p.stall_max + 1, size=stalls.sum())
    return dwell


def template_signal(seq_codes, model, rng, p, flanks=None):
    """Current trace (pA, float64) of a template and the start sample of each
    base. flanks = (left, right) base codes around the sequence; random when
    not given."""
    n = len(seq_codes)
    if flanks is None:
        flanks = (rng.integers(0, 4, KMER_CENTRE), rng.integers(0, 4, KMER_LEN - KMER_CENTRE - 1))
    codes = model.kmer_codes(seq_codes, flanks[0], flanks[1])
    speed = float(np.exp(rng.normal(0.0, p.speed_sd)))
    dwell = dwell_times(n, rng, p, speed)
    gain = 1.0 + rng.normal(0.0, p.gain_sd)
    shift = rng.normal(0.0, p.shift_sd)
    level = model.level[codes] * gain + shift
    spread = model.spread[codes] * p.noise_scale
    per_sample_level = np.repeat(level, dwell)
    per_sample_spread = np.repeat(spread, dwell)
    trace = per_sample_level + per_sample_spread * rng.standard_normal(len(per_sample_level))
    starts = np.concatenate([[0], np.cumsum(dwell)[:-1]])
    return trace, starts


def leader_signal(rng, p):
    """Open-pore stretch followed by the adapter, both well above any
    template level so that the trimmer finds where the template begins.
    Returns the trace and the open-pore level (the read's median_before)."""
    open_level = rng.normal(p.open_pore_pa, p.open_pore_sd)
    n_open = int(rng.integers(p.open_pore_min, p.open_pore_max + 1))
    n_adapter = int(rng.integers(p.adapter_min, p.adapter_max + 1))
    parts = [open_level + p.open_pore_noise * rng.standard_normal(n_open)]
    left = n_adapter
    while left > 0:
        d = min(left, 3 + int(rng.exponential(p.adapter_dwell_mean)))
        lvl = rng.uniform(p.adapter_level_min, p.adapter_level_max)
        parts.append(lvl + 2.0 * rng.standard_normal(d))
        left -= d
    return np.concatenate(parts), open_level


def digitise(trace_pa, offset, rng_range=RANGE_PA, digitisation=DIGITISATION):
    """pA to 16-bit samples: pA = (raw + offset) * range / digitisation."""
    raw = np.rint(trace_pa * (digitisation / rng_range) - offset)
    return np.clip(raw, -32768, 32767).astype(np.int16)


def to_picoamperes(raw, offset, rng_range=RANGE_PA, digitisation=DIGITISATION):
    return (raw.astype(np.float64) + offset) * (rng_range / digitisation)
