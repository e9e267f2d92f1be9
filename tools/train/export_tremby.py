"""Export of a trained network (flip-flop or k-mer transducer) as a Tremby
layer-tree model file,
and an independent numpy replay of that file for checking the export.

The replay reads the JSON the way the engine's loader does (weights stored
[output][input], GRU blocks in the file order update, reset, candidate with
"sW2" the candidate's recurrent block, a "reverse" wrapper running the layer
from the last row to the first) and runs the engine's formulas in float32,
so agreement with torch shows that the file means what the network computed.
"""

import json

import numpy as np
import torch

from model import OUT_SCALE, PAD, SOFTMAX_FLOOR, STRIDE, WINLEN, TransducerNet


def _rows(a):
    return np.asarray(a, dtype=np.float32).tolist()


def _gru_record(gru, reverse):
    H = gru.hidden_size
    wih = gru.weight_ih_l0.detach().numpy()
    whh = gru.weight_hh_l0.detach().numpy()
    bih = gru.bias_ih_l0.detach().numpy()
    bhh = gru.bias_hh_l0.detach().numpy()
    if np.any(bhh[2 * H:] != 0):
        raise ValueError("candidate recurrent bias must be zero for the GruMod form")
    r, z, n = slice(0, H), slice(H, 2 * H), slice(2 * H, 3 * H)
    rec = {
        "type": "GruMod",
        "insize": int(gru.input_size),
        "size": int(H),
        "activation": "tanh",
        "bias": True,
        "params": {
            "iW": _rows(np.concatenate([wih[z], wih[r], wih[n]])),
            "sW": _rows(np.concatenate([whh[z], whh[r]])),
            "sW2": _rows(whh[n]),
            "b": _rows(np.concatenate([bih[z] + bhh[z], bih[r] + bhh[r], bih[n]])),
        },
    }
    return {"type": "reverse", "sublayer": rec} if reverse else rec


def tremby_document(net):
    conv = net.conv
    doc = {
        "type": "serial",
        "meta": {"feature_function": "raw"},
        "sublayers": [
            {
                "type": "convolution",
                "insize": int(conv.in_channels),
                "size": int(conv.out_channels),
                "winlen": WINLEN,
                "stride": STRIDE,
                "padding": [PAD, PAD],
                "activation": "tanh",
                "params": {"W": _rows(conv.weight.detach().numpy()),
                           "b": _rows(conv.bias.detach().numpy())},
            },
            *(_gru_record(gru, k % 2 == 0) for k, gru in enumerate(net.grus())),
            {
                # a transducer's first class is its stay class, as the
                # loader expects it in the file
                "type": "softmax" if isinstance(net, TransducerNet) else "GlobalNormTwoState",
                "insize": int(net.out.in_features),
                "size": int(net.out.out_features),
                "params": {"W": _rows(net.out.weight.detach().numpy()),
                           "b": _rows(net.out.bias.detach().numpy())},
            },
        ],
    }
    return doc


def _fmt(x):
    f = np.float32(x)
    return np.format_float_positional(f, unique=True, trim="0") if abs(f) >= 1e-4 or f == 0 \
        else np.format_float_scientific(f, unique=True, trim="0")


def _dump(value):
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + _dump(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_dump(v) for v in value) + "]"
    if isinstance(value, float):
        return _fmt(value)
    return json.dumps(value)


def write_model(net, path):
    with open(path, "w") as out:
        out.write(_dump(tremby_document(net)))
        out.write("\n")


def load_model(path):
    """The inverse of write_model: a FlipflopNet or a TransducerNet (by the
    file's output layer) with the file's weights."""
    from model import FlipflopNet
    with open(path) as f:
        doc = json.load(f)
    leaves = list(_leaves(doc))
    recs = [rec for rec, _ in leaves]
    conv, grus, out = recs[0], recs[1:-1], recs[-1]
    # the recurrent layers alternate, the first one reversed
    if [rev for _, rev in leaves] != [False] + [k % 2 == 0 for k in range(len(grus))] + [False]:
        raise ValueError("unexpected layer directions in " + path)
    if out["type"] == "softmax":
        if len(grus) != 3:
            raise ValueError("a transducer has three recurrent layers: " + path)
        net = TransducerNet(conv=conv["size"], hidden=grus[0]["size"], classes=out["size"])
    else:
        net = FlipflopNet(conv=conv["size"], hidden=grus[0]["size"], layers=len(grus))
    t = lambda a: torch.tensor(np.asarray(a, dtype=np.float32))  # noqa: E731
    with torch.no_grad():
        net.conv.weight.copy_(t(conv["params"]["W"]))
        net.conv.bias.copy_(t(conv["params"]["b"]))
        for gru, rec in zip(net.grus(), grus):
            H, P = rec["size"], rec["params"]
            iW = t(P["iW"]).reshape(3, H, -1)
            sW = torch.cat([t(P["sW"]).reshape(-1), t(P["sW2"]).reshape(-1)]).reshape(3, H, H)
            b = t(P["b"]).reshape(3, H)
            gru.weight_ih_l0.copy_(torch.cat([iW[1], iW[0], iW[2]]))
            gru.weight_hh_l0.copy_(torch.cat([sW[1], sW[0], sW[2]]))
            gru.bias_ih_l0.copy_(torch.cat([b[1], b[0], b[2]]))
            gru.bias_hh_l0.zero_()
        net.out.weight.copy_(t(out["params"]["W"]))
        net.out.bias.copy_(t(out["params"]["b"]))
    return net.eval()


# ---- replay of the file, the engine's way ---------------------------------

def _sig(v):
    with np.errstate(over="ignore"):
        out = np.float32(1) / (np.float32(1) + np.exp(-v))
    return np.where(v > -30, out, np.float32(0)).astype(np.float32)


def _leaves(rec, reverse=False):
    t = rec.get("type", "")
    if t in ("", "serial", "reverse", "residual"):
        rev = reverse or t == "reverse"
        kids = rec.get("sublayer", rec.get("sublayers"))
        kids = kids if isinstance(kids, list) else [kids]
        for k in kids:
            yield from _leaves(k, rev)
    else:
        yield rec, reverse


def replay(doc, samples):
    """Run the model document on one chunk of normalised samples (float32).
    Returns the (T, 40) output of the last layer."""
    x = np.asarray(samples, dtype=np.float32)[:, None]
    for rec, reverse in _leaves(doc):
        t = rec["type"]
        P = rec["params"]
        if t == "convolution":
            W = np.asarray(P["W"], dtype=np.float32).reshape(rec["size"], -1)  # [out][feat*winlen]
            b = np.asarray(P["b"], dtype=np.float32)
            w, s, (pl, pr) = rec["winlen"], rec["stride"], rec["padding"]
            n, feat = x.shape
            T = (pl + pr + n - w) // s + 1
            padded = np.zeros((pl + n + pr + w, feat), dtype=np.float32)
            padded[pl:pl + n] = x
            win = np.stack([padded[i * s:i * s + w] for i in range(T)])  # (T, w, feat)
            rows = win.transpose(0, 2, 1).reshape(T, feat * w)        # feature-major
            x = np.tanh(rows @ W.T + b).astype(np.float32)
        elif t in ("GruMod", "GRU"):
            S, I = rec["size"], rec["insize"]
            iW = np.asarray(P["iW"], dtype=np.float32).reshape(3, S, I)
            sW = np.concatenate([np.asarray(P["sW"], dtype=np.float32).reshape(-1),
                                 np.asarray(P["sW2"], dtype=np.float32).reshape(-1)]).reshape(3, S, S)
            b = np.asarray(P["b"], dtype=np.float32).reshape(3, S)
            # file blocks: update, reset, candidate
            Wz, Wr, Wn = iW
            Uz, Ur, Un = sW
            bz, br, bn = b
            T = x.shape[0]
            out = np.zeros((T, S), dtype=np.float32)
            h = np.zeros(S, dtype=np.float32)
            for k in range(T):
                i = T - 1 - k if reverse else k
                xi = x[i]
                r = _sig(Wr @ xi + br + Ur @ h)
                z = _sig(Wz @ xi + bz + Uz @ h)
                c = np.tanh(Wn @ xi + bn + r * (Un @ h)).astype(np.float32)
                h = (z * (h - c) + c).astype(np.float32)
                out[i] = h
            x = out
        elif t == "GlobalNormTwoState":
            W = np.asarray(P["W"], dtype=np.float32)
            b = np.asarray(P["b"], dtype=np.float32)
            x = (np.tanh(x @ W.T + b) * np.float32(OUT_SCALE)).astype(np.float32)
        elif t == "softmax":
            # the engine's form: exp plus a floor, normalised; stay class
            # left first, as torch has it
            W = np.asarray(P["W"], dtype=np.float32)
            b = np.asarray(P["b"], dtype=np.float32)
            z = (x @ W.T + b).astype(np.float32)
            top = np.maximum(z.max(axis=1, keepdims=True), np.float32(0))
            e = np.exp(z - top) + np.float32(SOFTMAX_FLOOR) * np.exp(-top)
            x = (e / e.sum(axis=1, keepdims=True)).astype(np.float32)
        else:
            raise ValueError("layer type not replayed: " + t)
    return x


def check_export(net, path, samples):
    """Largest absolute difference between torch and the replayed file."""
    with open(path) as f:
        doc = json.load(f)
    with torch.no_grad():
        ref = net(torch.from_numpy(np.asarray(samples, dtype=np.float32))[None])[:, 0]
        ref = (ref.exp() if isinstance(net, TransducerNet) else ref).numpy()
    got = replay(doc, samples)
    if ref.shape != got.shape:
        raise ValueError(f"shape differs: torch {ref.shape}, file {got.shape}")
    return float(np.abs(ref - got).max())
