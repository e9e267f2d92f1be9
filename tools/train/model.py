"""The raw-signal flip-flop network and its normalisation.

convolution (1 -> 16 features, window 19, stride 5, padding 9/9, tanh)
-> GRU 64 reversed -> GRU 64 -> GRU 64 reversed (-> GRU 64 ..., alternating)
-> global-norm two-state output of 40 columns (5 * tanh of an affine map).

The GRUs are torch's, with the recurrent bias of the candidate held at zero:
then torch computes n = tanh(W_n x + b_n + r * (U_n h)), which is the
"GruMod" candidate of the engine, and the export is exact.
"""

import numpy as np
import torch
from torch import nn

STRIDE = 5
WINLEN = 19
PAD = 9
CONV_SIZE = 16
HIDDEN = 64
LAYERS = 3
OUT_SCALE = 5.0
MAD_FACTOR = 1.4826


class FlipflopNet(nn.Module):
    def __init__(self, conv=CONV_SIZE, hidden=HIDDEN, layers=LAYERS):
        super().__init__()
        self.conv = nn.Conv1d(1, conv, WINLEN, stride=STRIDE, padding=PAD)
        # gru1, gru2, ...: the odd ones run from the last row to the first
        for k in range(layers):
            setattr(self, f"gru{k + 1}", nn.GRU(conv if k == 0 else hidden, hidden))
        self.layers = layers
        self.out = nn.Linear(hidden, 40)
        self.hidden = hidden
        self.zero_candidate_bias()
        for gru in self.grus():
            gru.bias_hh_l0.register_hook(self._mask_grad)

    def grus(self):
        return tuple(getattr(self, f"gru{k + 1}") for k in range(self.layers))

    def _mask_grad(self, grad):
        grad = grad.clone()
        grad[2 * self.hidden:] = 0
        return grad

    @torch.no_grad()
    def zero_candidate_bias(self):
        for gru in self.grus():
            gru.bias_hh_l0[2 * self.hidden:] = 0

    def forward(self, x):
        """x: (B, N) normalised samples. Returns (T, B, 40) transition scores."""
        h = torch.tanh(self.conv(x[:, None, :]))       # (B, C, T)
        h = h.permute(2, 0, 1)                          # (T, B, C)
        for k, gru in enumerate(self.grus()):
            h = gru(h.flip(0))[0].flip(0) if k % 2 == 0 else gru(h)[0]
        return OUT_SCALE * torch.tanh(self.out(h))


@torch.no_grad()
def widen(net, hidden, scale=0.3):
    """A copy of net with `hidden` units in each GRU that computes the same
    scores: the old units keep their weights and see none of the new ones
    (zero weights from them), the output ignores the new units, and the new
    units start from torch's initialisation times `scale`, so that training
    can take them into use from where net stands."""
    h0 = net.hidden
    if hidden < h0:
        raise ValueError(f"cannot widen {h0} units to {hidden}")
    wide = FlipflopNet(conv=net.conv.out_channels, hidden=hidden, layers=net.layers)
    wide.conv.load_state_dict(net.conv.state_dict())
    for old, new in zip(net.grus(), wide.grus()):
        for name in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
            src, dst = getattr(old, name), getattr(new, name)
            dst.mul_(scale)
            for g in range(3):  # gates r, z, n
                rows = slice(g * hidden, g * hidden + h0)
                if dst.dim() == 1:
                    dst[rows] = src[g * h0:(g + 1) * h0]
                else:
                    dst[rows] = 0
                    dst[rows, :src.shape[1]] = src[g * h0:(g + 1) * h0]
    wide.out.weight.zero_()
    wide.out.weight[:, :h0] = net.out.weight
    wide.out.bias.copy_(net.out.bias)
    wide.zero_candidate_bias()
    return wide


@torch.no_grad()
def deepen(net, layers, gain=0.25, hold=-4.0, scale=0.02):
    """A copy of net with further GRU layers after its last one, each
    starting close to passing its input through: the candidate sees
    gain x its input (tanh of it is nearly gain x the input at this size),
    the update gate is held near 0 by a bias of `hold`, the other weights
    are torch's initialisation times `scale` (the candidate's times gain
    too), and the output layer's weights are divided by gain to undo it.
    Training then starts close to where net stands (a GRU cannot compute
    the identity exactly)."""
    if layers < net.layers:
        raise ValueError(f"cannot deepen {net.layers} layers to {layers}")
    H = net.hidden
    deep = FlipflopNet(conv=net.conv.out_channels, hidden=H, layers=layers)
    deep.conv.load_state_dict(net.conv.state_dict())
    for old, new in zip(net.grus(), deep.grus()):
        new.load_state_dict(old.state_dict())
    out_gain = 1.0
    for new in deep.grus()[net.layers:]:
        for p in new.parameters():
            p.mul_(scale)
        # candidate rows (torch's gate order r, z, n), at the size of its input
        new.weight_ih_l0[2 * H:] = gain * (torch.eye(H) + new.weight_ih_l0[2 * H:])
        new.weight_hh_l0[2 * H:] *= gain
        new.bias_ih_l0[H:2 * H] = hold
        new.bias_hh_l0[H:2 * H] = 0
        out_gain /= gain
    deep.out.weight.copy_(net.out.weight * out_gain)
    deep.out.bias.copy_(net.out.bias)
    deep.zero_candidate_bias()
    return deep


def output_rows(n_samples):
    return (n_samples + 2 * PAD - WINLEN) // STRIDE + 1


def median_mad(values):
    """Median (the element of rank n // 2) and median absolute deviation,
    as the basecaller takes them."""
    v = np.asarray(values, dtype=np.float64)
    k = len(v) // 2
    med = np.partition(v, k)[k]
    mad = np.partition(np.abs(v - med), k)[k]
    return med, mad


def normalise(values, med, mad):
    return ((np.asarray(values, dtype=np.float64) - med) / (MAD_FACTOR * mad)).astype(np.float32)


SOFTMAX_FLOOR = 1e-6


class TransducerNet(nn.Module):
    """The same body (convolution and three GRU layers, the same names, so
    the flip-flop model's body loads into it) with a softmax over the stay
    class and the 4^k k-mers, stay first (the model file's order).

    forward gives log probabilities of the engine's softmax, which adds a
    floor of 1e-6 to every exponential before normalising; the model file
    then reproduces them exactly."""

    def __init__(self, conv=CONV_SIZE, hidden=HIDDEN, classes=1025):
        super().__init__()
        self.conv = nn.Conv1d(1, conv, WINLEN, stride=STRIDE, padding=PAD)
        self.gru1 = nn.GRU(conv, hidden)   # reversed
        self.gru2 = nn.GRU(hidden, hidden)
        self.gru3 = nn.GRU(hidden, hidden)  # reversed
        self.out = nn.Linear(hidden, classes)
        self.hidden = hidden
        self.layers = 3
        self.zero_candidate_bias()
        for gru in self.grus():
            gru.bias_hh_l0.register_hook(self._mask_grad)

    grus = FlipflopNet.grus
    _mask_grad = FlipflopNet._mask_grad
    zero_candidate_bias = FlipflopNet.zero_candidate_bias

    def body(self, x):
        h = torch.tanh(self.conv(x[:, None, :]))
        h = h.permute(2, 0, 1)
        h = self.gru1(h.flip(0))[0].flip(0)
        h = self.gru2(h)[0]
        return self.gru3(h.flip(0))[0].flip(0)

    def forward(self, x):
        """x: (B, N) normalised samples. Returns (T, B, classes) log probabilities."""
        z = self.out(self.body(x))
        z = torch.logaddexp(z, z.new_tensor(float(np.log(SOFTMAX_FLOOR))))
        return z - torch.logsumexp(z, dim=2, keepdim=True)

    def load_body(self, other):
        """Take the convolution and GRU weights of another network of this body."""
        own = self.state_dict()
        for name, value in other.state_dict().items():
            if not name.startswith("out."):
                own[name] = value
        self.load_state_dict(own)
