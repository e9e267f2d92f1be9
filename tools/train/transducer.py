"""K-mer transducer labels, loss and decoding.

The network gives, for every output row, a probability over 4^k + 1 classes:
class 0 is the stay (the row adds no base) and class 1 + s the k-mer of code
s (A 0, C 1, G 2, T 3, the oldest base in the most significant digit). The
class order is the one written to the model file: the loader moves the stay
class behind the k-mers, where the decoders look for it.

A path gives every row one k-mer; row 0 enters the first k-mer, every later
row either stays (the stay class), steps one base on (the next k-mer's class)
or skips one (the k-mer after next), as the engine's transducer decoder
allows. The label of a base is the k-mer centred on it, so a k-mer of the
strand read back as its reverse complement is the k-mer of the same base:
the paired decoder lines the two strands up base for base.
"""

import numpy as np
import torch

KMER = 5
NUM_KMERS = 4 ** KMER
NUM_CLASSES = NUM_KMERS + 1
STAY = 0
CENTRE = KMER // 2
NEG = -1e30


def kmer_labels(full_codes, first, count, k=KMER):
    """Codes of the k-mers centred on bases first .. first + count - 1 of a
    base-code array that holds CENTRE bases of flank before base 0 (and
    enough after the last base)."""
    full = np.asarray(full_codes, dtype=np.int64)
    code = np.zeros(count, dtype=np.int64)
    for p in range(k):
        code = code * 4 + full[first + p:first + p + count]
    return code


def _lse3(a, b, c):
    # held at NEG rather than -inf: an unreachable place must not turn the
    # backward pass's differences into NaN
    return torch.logsumexp(torch.stack([a, b, c]), dim=0).clamp(min=NEG)


def _shift(x, by, fill=NEG):
    """x (B, L) moved by `by` places towards higher label positions."""
    if by >= x.shape[1]:
        return torch.full_like(x, fill)
    pad = x.new_full((x.shape[0], by), fill)
    return torch.cat([pad, x[:, :-by]], dim=1)


def _unshift(x, by, fill=NEG):
    """x (B, L) moved by `by` places towards lower label positions."""
    if by >= x.shape[1]:
        return torch.full_like(x, fill)
    pad = x.new_full((x.shape[0], by), fill)
    return torch.cat([x[:, by:], pad], dim=1)


class _TransducerLoss(torch.autograd.Function):
    """-log P(labels) per row, mean over the batch, with a hand-written
    forward-backward: the gradient of the log label probability with respect
    to a class's log probability is how often the label paths use it."""

    @staticmethod
    def forward(ctx, stay, emit, lengths):
        # stay (T, B): log stay probability; emit (T, B, L): log probability of
        # label j's k-mer at each row; lengths (B,)
        with torch.no_grad():
            T, B, L = emit.shape
            alpha = emit.new_full((T, B, L), NEG)
            alpha[0, :, 0] = emit[0, :, 0]
            for t in range(1, T):
                a = alpha[t - 1]
                alpha[t] = _lse3(a + stay[t, :, None], _shift(a, 1) + emit[t], _shift(a, 2) + emit[t])
            end = lengths - 1
            logp = alpha[T - 1].gather(1, end[:, None]).squeeze(1)
            # a label longer than two bases a row cannot be reached; such a
            # chunk adds nothing (the chunk source does not make them)
            valid = logp > NEG / 2
            logp = torch.where(valid, logp, torch.zeros_like(logp))
            ctx.save_for_backward(stay, emit, alpha, end, logp, valid)
            return -(logp / T).mean()

    @staticmethod
    def backward(ctx, grad_out):
        stay, emit, alpha, end, logp, valid = ctx.saved_tensors
        T, B, L = emit.shape
        with torch.no_grad():
            g_stay = stay.new_zeros(T, B)
            g_emit = emit.new_zeros(T, B, L)
            beta = emit.new_full((B, L), NEG)
            beta.scatter_(1, end[:, None], 0.0)
            for t in range(T - 1, 0, -1):
                a = alpha[t - 1]
                g_stay[t] = torch.exp(a + stay[t, :, None] + beta - logp[:, None]).sum(dim=1)
                into = torch.logaddexp(_shift(a, 1), _shift(a, 2))
                g_emit[t] = torch.exp(into + emit[t] + beta - logp[:, None])
                eb = emit[t] + beta
                beta = _lse3(stay[t, :, None] + beta, _unshift(eb, 1), _unshift(eb, 2))
            g_emit[0, :, 0] = torch.exp(emit[0, :, 0] + beta[:, 0] - logp)
            scale = -grad_out / (T * B) * valid.to(emit.dtype)
        return g_stay * scale[None], g_emit * scale[None, :, None], None


def transducer_loss(logp, labels, lengths):
    """logp (T, B, NUM_CLASSES) log probabilities; labels (B, L) k-mer codes,
    padded with anything >= 0; lengths (B,). Mean over the batch of
    -log P(labels) / T."""
    T = logp.shape[0]
    L = labels.shape[1]
    idx = (labels.clamp(min=0) + 1)[None].expand(T, -1, L)
    emit = logp.gather(2, idx)
    return _TransducerLoss.apply(logp[:, :, STAY], emit, lengths)


def frame_loss(logp, frames):
    """Mean cross-entropy of one class per row: logp (T, B, C), frames (T, B)."""
    return -logp.gather(2, frames[:, :, None]).mean()


def transducer_loss_autograd(logp, labels, lengths):
    """The same loss left to autograd (slow; the reference for the tests)."""
    T, B, _ = logp.shape
    L = labels.shape[1]
    emit = logp.gather(2, (labels.clamp(min=0) + 1)[None].expand(T, B, L))
    stay = logp[:, :, STAY]
    alpha = torch.cat([emit[0, :, :1], logp.new_full((B, L - 1), NEG)], dim=1)
    for t in range(1, T):
        alpha = _lse3(alpha + stay[t, :, None], _shift(alpha, 1) + emit[t], _shift(alpha, 2) + emit[t])
    return -(alpha.gather(1, (lengths - 1)[:, None]).squeeze(1) / T).mean()


def decode(probs, stay_weight=1.0):
    """Most probable path as the engine's transducer decoder finds it, on a
    (T, NUM_CLASSES) probability matrix in the model file's class order (stay
    first). Ties go as in the engine: lowest code among equal maxima, the
    one-base step before the two-base one, a stay on equal stay and move.
    Returns (states, moves)."""
    p = np.asarray(probs, dtype=np.float32)
    T = p.shape[0]
    n = p.shape[1] - 1
    kmers = p[:, 1:]
    stay_col = p[:, 0]
    a = kmers[0] / kmers[0].sum(dtype=np.float32)
    back = np.zeros((T, n), dtype=np.int32)
    g1, g2 = n // 4, n // 16
    for i in range(1, T):
        # one-base groups: codes m + a * g1, a = 0..3 (argmax picks the first)
        quad = a.reshape(4, g1)
        one_arg = quad.argmax(axis=0)
        one_val = quad[one_arg, np.arange(g1)]
        one_code = np.arange(g1) + one_arg * g1
        grp = one_val.reshape(4, g2)
        two_arg = grp.argmax(axis=0)
        two_val = grp[two_arg, np.arange(g2)]
        two_code = one_code.reshape(4, g2)[two_arg, np.arange(g2)]
        s = np.arange(n)
        best = one_val[s // 4]
        code = one_code[s // 4]
        better = two_val[s // 16] > best
        best = np.where(better, two_val[s // 16], best)
        code = np.where(better, two_code[s // 16], code)
        f = np.float32(stay_col[i] * np.float32(stay_weight))
        st = a * f
        mv = best * kmers[i]
        a = np.where(st > mv, st, mv).astype(np.float32)
        back[i] = np.where(st < mv, code, -1)
        total = a.sum(dtype=np.float32)
        if not np.isfinite(total) or total < np.finfo(np.float32).tiny:
            return None, None
        a = a * (np.float32(1) / total)
    e = int(a.argmax())
    states = np.empty(T, dtype=np.int64)
    for t in range(T - 1, 0, -1):
        h = back[t, e]
        if h == -1:
            states[t] = -1
        else:
            states[t] = e
            e = int(h)
    states[0] = e
    moves = np.zeros(T, dtype=np.int64)
    moves[0] = 1
    for j in range(1, T):
        if states[j] == -1:
            states[j] = states[j - 1]
        else:
            t4 = (4 * states[j - 1]) % n
            moves[j] = 1 if t4 <= states[j] < t4 + 4 else 2
    return states, moves


def path_to_sequence(states, moves, k=KMER):
    """Bases of a path: the first k-mer in full, then the newest base of each
    one-base step and the newest two of each other step."""
    if states is None or len(states) == 0:
        return ""
    def bases(code, count):
        return "".join("ACGT"[(code >> (2 * (count - 1 - q))) & 3] for q in range(count))
    out = [bases(int(states[0]), k)]
    for s, m in zip(states[1:], moves[1:]):
        if m > 0:
            out.append(bases(int(s) & ((1 << (2 * int(m))) - 1), int(m)))
    return "".join(out)
