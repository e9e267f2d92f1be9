"""The simulated chemistry as a family of laws rather than one point.

A law is the part of SignalParams that real runs vary between reads, pores
and runs: the dwell law (minimum dwell, gamma shape and mean samples per
base), the per-read speed spread, the noise scale and the stall rate. Each
knob is either one value or a range "lo:hi"; a read (or training chunk)
draws its own law, uniformly within every range (the minimum dwell as a
whole number of samples). Knobs left out keep the project's defaults, and a
family with no knob set gives the default parameters untouched.
"""

import dataclasses

import squiggle

# The mean dwell of the default law: its minimum plus the gamma's mean, less
# the half sample that the floor of the gamma draw loses on average.
DEFAULT_DWELL_MEAN = (squiggle.SignalParams.dwell_min
                      + squiggle.SignalParams.dwell_shape * squiggle.SignalParams.dwell_scale - 0.5)

KNOBS = ("dwell_min", "dwell_shape", "dwell_mean", "speed_sd", "noise_scale", "stall_prob")
HELP = {
    "dwell_min": "shortest dwell of a base, samples (a whole number, at least 1)",
    "dwell_shape": "gamma shape of the dwell beyond its minimum",
    "dwell_mean": f"mean dwell per base, samples (default law {DEFAULT_DWELL_MEAN:.2f})",
    "speed_sd": "per-read spread of the translocation speed (sd of its logarithm)",
    "noise_scale": "multiplies every k-mer's spread",
    "stall_prob": "chance per base of a stall",
}


def parse_range(text):
    """"v" or "lo:hi" as (lo, hi)."""
    parts = text.split(":")
    if len(parts) > 2:
        raise ValueError(f"{text!r}: expected a value or lo:hi")
    try:
        lo, hi = float(parts[0]), float(parts[-1])
    except ValueError:
        raise ValueError(f"{text!r}: not a number") from None
    if lo > hi:
        raise ValueError(f"{text!r}: lower end above the upper end")
    return lo, hi


def scale_for_mean(mean, dwell_min, shape):
    return (mean - dwell_min + 0.5) / shape


class ChemistryFamily:
    """Ranges of the knobs of a law; draw() gives one law of the family."""

    def __init__(self, **ranges):
        unknown = set(ranges) - set(KNOBS)
        if unknown:
            raise ValueError("unknown knob(s): " + ", ".join(sorted(unknown)))
        self.ranges = {k: (float(v[0]), float(v[1])) for k, v in ranges.items() if v is not None}
        self._check()

    def _check(self):
        r = self.ranges
        for name, (lo, hi) in r.items():
            if lo > hi:
                raise ValueError(f"{name}: lower end above the upper end")
        if "dwell_min" in r:
            lo, hi = r["dwell_min"]
            if lo != int(lo) or hi != int(hi) or lo < 1:
                raise ValueError("dwell_min: whole numbers of at least 1")
        if "dwell_shape" in r and r["dwell_shape"][0] <= 0:
            raise ValueError("dwell_shape must be positive")
        # Every law of the family must have a mean above its minimum.
        mean_lo = r.get("dwell_mean", (DEFAULT_DWELL_MEAN,))[0]
        min_hi = r.get("dwell_min", (None, squiggle.SignalParams.dwell_min))[1]
        if ("dwell_mean" in r or "dwell_min" in r) and mean_lo <= min_hi - 0.5:
            raise ValueError("dwell_mean must lie more than half a sample above dwell_min")
        if "speed_sd" in r and r["speed_sd"][0] < 0:
            raise ValueError("speed_sd must not be negative")
        if "noise_scale" in r and r["noise_scale"][0] <= 0:
            raise ValueError("noise_scale must be positive")
        if "stall_prob" in r and not (0 <= r["stall_prob"][0] and r["stall_prob"][1] <= 1):
            raise ValueError("stall_prob must lie between 0 and 1")

    @property
    def is_default(self):
        return not self.ranges

    @property
    def is_point(self):
        """True when every read gets the same law (no knob is a range)."""
        return all(lo == hi for lo, hi in self.ranges.values())

    def draw(self, rng, base=None):
        """One law: base (the defaults when not given) with every set knob
        drawn from its range. A range of one value takes no draw, so a
        point family never touches rng."""
        base = base or squiggle.SignalParams()
        values = {}
        for name in KNOBS:
            if name not in self.ranges:
                continue
            lo, hi = self.ranges[name]
            if lo == hi:
                values[name] = lo
            elif name == "dwell_min":
                values[name] = float(rng.integers(int(lo), int(hi) + 1))
            else:
                values[name] = float(rng.uniform(lo, hi))
        return self.apply(base, values)

    @staticmethod
    def apply(base, values):
        """base with the knobs of values set; a dwell knob sets the gamma scale
        from the mean (the default law's mean unless given)."""
        changes = {k: values[k] for k in ("speed_sd", "noise_scale", "stall_prob") if k in values}
        if any(k in values for k in ("dwell_min", "dwell_shape", "dwell_mean")):
            dmin = int(values.get("dwell_min", base.dwell_min))
            shape = values.get("dwell_shape", base.dwell_shape)
            mean = values.get("dwell_mean", DEFAULT_DWELL_MEAN)
            changes.update(dwell_min=dmin, dwell_shape=shape,
                           dwell_scale=scale_for_mean(mean, dmin, shape))
        return dataclasses.replace(base, **changes)


def law_of(p):
    """The knobs of a SignalParams, as a dict (the mean from min, shape, scale)."""
    return {"dwell_min": p.dwell_min, "dwell_shape": p.dwell_shape,
            "dwell_mean": p.dwell_min + p.dwell_shape * p.dwell_scale - 0.5,
            "speed_sd": p.speed_sd, "noise_scale": p.noise_scale, "stall_prob": p.stall_prob}


def add_arguments(ap, noise_default=None):
    """--dwell-min, --dwell-shape, --dwell-mean, --speed-sd, --noise-scale,
    --stall-prob, each a value or lo:hi."""
    for name in KNOBS:
        ap.add_argument("--" + name.replace("_", "-"), default=noise_default if name == "noise_scale" else None,
                        metavar="V|LO:HI", help=HELP[name] + "; lo:hi draws per read")


def family_from_args(ap, args):
    ranges = {}
    for name in KNOBS:
        text = getattr(args, name)
        if text is None:
            continue
        try:
            ranges[name] = parse_range(str(text))
        except ValueError as e:
            ap.error(f"--{name.replace('_', '-')}: {e}")
    try:
        return ChemistryFamily(**ranges)
    except ValueError as e:
        ap.error(str(e))
