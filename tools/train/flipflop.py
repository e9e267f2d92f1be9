"""Flip-flop transition layout, loss and decoding.

Eight states: flip states 0..3 and flop states 4..7, one of each per base
(A, C, G, T). The network gives 40 transition scores per output row:

  column 8b + s   from state s (any of the eight) into flip state b
  column 32 + b   from flip state b into flop state 4 + b
  column 36 + b   from flop state 4 + b into itself

A base sequence becomes a state sequence by taking the flip state of each
base, except that inside a homopolymer the states alternate flip, flop,
flip, ... so that every new base is a change of state.
"""

import numpy as np
import torch

NUM_TRANS = 40
NEG = -1e4  # "impossible" without the NaN gradients of -inf


def flipflop_states(codes):
    """Base codes (0..3) to flip-flop states (0..7)."""
    codes = np.asarray(codes, dtype=np.int64)
    states = codes.copy()
    flop = False
    for i in range(1, len(codes)):
        flop = (not flop) if codes[i] == codes[i - 1] else False
        if flop:
            states[i] += 4
    return states


def stay_column(state):
    state = np.asarray(state)
    return np.where(state < 4, 9 * state, 32 + state)  # 8b+b for flip, 36+b for flop


def move_column(prev, state):
    """Column of the transition prev -> state (state != prev, allowed)."""
    prev, state = np.asarray(prev), np.asarray(state)
    return np.where(state < 4, 8 * state + prev, 28 + state)  # 32 + b for flop 4+b


def global_log_partition(scores):
    """log of the total score of all paths, the start state free.
    scores: (T, B, 40). Returns (B,)."""
    T, B, _ = scores.shape
    f = scores.new_zeros(B, 8)
    # unbind once: indexing row by row would make the backward pass add a
    # full-size gradient per row
    for s in scores.unbind(0):
        to_flip = torch.logsumexp(s[:, :32].reshape(B, 4, 8) + f[:, None, :], dim=2)
        to_flop = torch.logaddexp(f[:, :4] + s[:, 32:36], f[:, 4:] + s[:, 36:40])
        f = torch.cat([to_flip, to_flop], dim=1)
    return torch.logsumexp(f, dim=1)


def label_log_score(scores, states, lengths):
    """log of the total score of the paths whose collapsed states are the
    label states. scores (T, B, 40); states (B, L) long, padded; lengths (B,).
    The first row enters the first label state from any state; afterwards each
    row either stays or moves on to the next label state."""
    T, B, _ = scores.shape
    L = states.shape[1]
    st = states.clamp(min=0)
    stay_idx = torch.where(st < 4, 9 * st, 32 + st)
    prev = torch.cat([st[:, :1], st[:, :-1]], dim=1)
    move_idx = torch.where(st < 4, 8 * st + prev, 28 + st)
    stay = scores.gather(2, stay_idx[None].expand(T, B, L))
    move = scores.gather(2, move_idx[None].expand(T, B, L))
    first = states[:, 0]
    enter = torch.logsumexp(scores[0].reshape(B, 5, 8)[:, :4, :].gather(
        1, first[:, None, None].expand(B, 1, 8)).squeeze(1), dim=1)
    alpha = scores.new_full((B, L), NEG)
    alpha = torch.cat([enter[:, None], alpha[:, 1:]], dim=1)
    pad = scores.new_full((B, 1), NEG)
    for st_t, mv_t in zip(stay.unbind(0)[1:], move.unbind(0)[1:]):
        shifted = torch.cat([pad, alpha[:, :-1]], dim=1)
        alpha = torch.logaddexp(alpha + st_t, shifted + mv_t)
    return alpha.gather(1, (lengths - 1)[:, None]).squeeze(1)


def flipflop_loss_autograd(scores, states, lengths):
    """Mean over the batch of -(label score - all-path score) per row, with
    the gradient left to autograd (slow; kept as the reference)."""
    T = scores.shape[0]
    return ((global_log_partition(scores) - label_log_score(scores, states, lengths)) / T).mean()


def _lse2(a, b):
    return torch.logaddexp(a, b)


class _FlipflopLoss(torch.autograd.Function):
    """The same loss with forward-backward written out: the gradient of a
    log path score with respect to a transition score is the posterior of
    that transition, so one forward and one backward sweep give it without
    recording thousands of small autograd nodes."""

    @staticmethod
    def forward(ctx, scores, states, lengths):
        with torch.no_grad():
            T, B, _ = scores.shape
            L = states.shape[1]
            s = scores.detach()
            # all paths: forward f[t] is the state score before row t
            f = s.new_zeros(T + 1, B, 8)
            for t in range(T):
                st = s[t]
                f[t + 1, :, :4] = torch.logsumexp(st[:, :32].reshape(B, 4, 8) + f[t, :, None, :], dim=2)
                f[t + 1, :, 4:] = _lse2(f[t, :, :4] + st[:, 32:36], f[t, :, 4:] + st[:, 36:40])
            logz = torch.logsumexp(f[T], dim=1)
            # the label's paths
            lab = states.clamp(min=0)
            stay_idx = torch.where(lab < 4, 9 * lab, 32 + lab)
            prev = torch.cat([lab[:, :1], lab[:, :-1]], dim=1)
            move_idx = torch.where(lab < 4, 8 * lab + prev, 28 + lab)
            stay = s.gather(2, stay_idx[None].expand(T, B, L))
            move = s.gather(2, move_idx[None].expand(T, B, L))
            move[:, :, 0] = NEG
            first = states[:, 0]
            enter_cols = 8 * first[:, None] + torch.arange(8)[None, :]          # (B, 8)
            enter = s[0].gather(1, enter_cols)
            alpha = s.new_full((T, B, L), NEG)
            alpha[0, :, 0] = torch.logsumexp(enter, dim=1)
            for t in range(1, T):
                a = alpha[t - 1]
                alpha[t] = a + stay[t]
                alpha[t, :, 1:] = _lse2(alpha[t, :, 1:], a[:, :-1] + move[t, :, 1:])
            end = (lengths - 1)
            logl = alpha[T - 1].gather(1, end[:, None]).squeeze(1)
            ctx.save_for_backward(s, f, logz, alpha, stay, move, stay_idx, move_idx,
                                  enter_cols, enter, end, logl)
            return ((logz - logl) / T).mean()

    @staticmethod
    def backward(ctx, grad_out):
        s, f, logz, alpha, stay, move, stay_idx, move_idx, enter_cols, enter, end, logl = ctx.saved_tensors
        T, B, _ = s.shape
        L = alpha.shape[2]
        with torch.no_grad():
            grad = s.new_zeros(T, B, 40)
            # all paths: posterior of every transition
            b = s.new_zeros(B, 8)
            for t in range(T - 1, -1, -1):
                st = s[t]
                src_flip = f[t]
                # into flip b from s: f[t][s] + st[8b+s] + b[b]
                j = st[:, :32].reshape(B, 4, 8) + src_flip[:, None, :] + b[:, :4, None]
                grad[t, :, :32] += torch.exp(j - logz[:, None, None]).reshape(B, 32)
                j32 = f[t, :, :4] + st[:, 32:36] + b[:, 4:]
                j36 = f[t, :, 4:] + st[:, 36:40] + b[:, 4:]
                grad[t, :, 32:36] += torch.exp(j32 - logz[:, None])
                grad[t, :, 36:40] += torch.exp(j36 - logz[:, None])
                nb = s.new_empty(B, 8)
                # from state s: to any flip b (8b+s), and flip b to flop b, flop b to itself
                nb_all = torch.logsumexp(st[:, :32].reshape(B, 4, 8) + b[:, :4, None], dim=1)  # (B, 8)
                nb[:, :4] = _lse2(nb_all[:, :4], st[:, 32:36] + b[:, 4:])
                nb[:, 4:] = _lse2(nb_all[:, 4:], st[:, 36:40] + b[:, 4:])
                b = nb
            # label paths: beta[t][j] is the score of rows t+1.. given state j at row t
            beta = s.new_full((B, L), NEG)
            beta.scatter_(1, end[:, None], 0.0)
            gl = s.new_zeros(T, B, 40)
            for t in range(T - 1, 0, -1):
                a_prev = alpha[t - 1]
                post_stay = torch.exp(a_prev + stay[t] + beta - logl[:, None])
                post_move = torch.exp(a_prev[:, :-1] + move[t, :, 1:] + beta[:, 1:] - logl[:, None])
                gl[t].scatter_add_(1, stay_idx, post_stay)
                gl[t].scatter_add_(1, move_idx[:, 1:], post_move)
                nbeta = beta + stay[t]
                nbeta[:, :-1] = _lse2(nbeta[:, :-1], beta[:, 1:] + move[t, :, 1:])
                beta = nbeta
            # row 0: entry into the first label state
            w = torch.exp(enter + beta[:, :1] - logl[:, None])
            gl[0].scatter_add_(1, enter_cols, w)
            grad = (grad - gl) * (grad_out / (T * B))
        return grad, None, None


def flipflop_loss(scores, states, lengths):
    """Mean over the batch of -(label score - all-path score) per row."""
    return _FlipflopLoss.apply(scores, states, lengths)


def viterbi(scores):
    """Best state path, as the engine decodes it: ties keep the flop stay
    and otherwise the lowest source state. scores: (T, 40) float32 numpy.
    Returns the state of every row (int array)."""
    T = scores.shape[0]
    v = np.zeros(8, dtype=np.float32)
    back = np.zeros((T, 8), dtype=np.int8)
    flip_src = scores[:, :32].reshape(T, 4, 8)
    for t in range(T):
        cand = v[None, :] + flip_src[t]
        best = cand.argmax(axis=1)
        x = v[:4] + scores[t, 32:36]
        y = v[4:] + scores[t, 36:40]
        keep = x <= y
        newv = np.empty(8, dtype=np.float32)
        newv[:4] = cand[np.arange(4), best]
        newv[4:] = np.where(keep, y, x)
        back[t, :4] = best
        back[t, 4:] = np.where(keep, np.arange(4, 8), np.arange(4))
        v = newv
    states = np.empty(T, dtype=np.int64)
    if T == 0:
        return states
    states[T - 1] = int(v.argmax())
    for t in range(T - 1, 0, -1):
        states[t - 1] = back[t, states[t]]
    return states


def viterbi_batch(scores):
    """As viterbi, over a batch at once: scores (T, B, 40) numpy float32.
    Returns (T, B) states."""
    T, B, _ = scores.shape
    v = np.zeros((B, 8), dtype=np.float32)
    back = np.zeros((T, B, 8), dtype=np.int8)
    ar4 = np.arange(4)
    for t in range(T):
        s = scores[t]
        cand = v[:, None, :] + s[:, :32].reshape(B, 4, 8)
        best = cand.argmax(axis=2)
        x = v[:, :4] + s[:, 32:36]
        y = v[:, 4:] + s[:, 36:40]
        keep = x <= y
        flip = np.take_along_axis(cand, best[:, :, None], axis=2)[:, :, 0]
        v = np.concatenate([flip, np.where(keep, y, x)], axis=1)
        back[t, :, :4] = best
        back[t, :, 4:] = np.where(keep, ar4 + 4, ar4)
    states = np.empty((T, B), dtype=np.int64)
    if T == 0:
        return states
    states[T - 1] = v.argmax(axis=1)
    rows = np.arange(B)
    for t in range(T - 1, 0, -1):
        states[t - 1] = back[t, rows, states[t]]
    return states


def _lse_np(a, axis):
    m = np.max(a, axis=axis, keepdims=True)
    m = np.where(np.isfinite(m), m, 0.0)
    return (m + np.log(np.sum(np.exp(a - m), axis=axis, keepdims=True))).squeeze(axis)


def posterior_scores(scores):
    """The flip-flop transitions' log posterior scores, (T, 40) in float64:
    forward value of the source state + transition score + backward value of
    the target state, less the total. Column 8b + s: s into flip b; 32 + b:
    flip b into flop b; 36 + b: flop b staying."""
    p = scores.astype(np.float64)
    T = len(p)
    F = np.zeros((T + 1, 8))
    B = np.zeros((T + 1, 8))
    flip = p[:, :32].reshape(T, 4, 8)  # [r, to b, from s]
    for r in range(T):
        F[r + 1, :4] = _lse_np(F[r][None, :] + flip[r], axis=1)
        F[r + 1, 4:] = np.logaddexp(F[r, :4] + p[r, 32:36], F[r, 4:] + p[r, 36:40])
    for r in range(T - 1, -1, -1):
        into_flip = flip[r] + B[r + 1, :4][:, None]  # [b, s]
        out = _lse_np(into_flip, axis=0)
        out[:4] = np.logaddexp(out[:4], p[r, 32:36] + B[r + 1, 4:])
        out[4:] = np.logaddexp(out[4:], p[r, 36:40] + B[r + 1, 4:])
        B[r] = out
    total = _lse_np(F[T], axis=0)
    joint = np.empty_like(p)
    joint[:, :32] = (F[:-1, None, :] + flip + B[1:, :4, None]).reshape(T, 32)
    joint[:, 32:36] = F[:-1, :4] + p[:, 32:36] + B[1:, 4:]
    joint[:, 36:40] = F[:-1, 4:] + p[:, 36:40] + B[1:, 4:]
    return joint - total


def states_to_sequence(states):
    """A base wherever the state changes (and at the first row)."""
    states = np.asarray(states)
    if len(states) == 0:
        return ""
    moves = np.ones(len(states), dtype=bool)
    moves[1:] = states[1:] != states[:-1]
    return "".join("ACGT"[s & 3] for s in states[moves])
