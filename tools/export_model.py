#!/usr/bin/python3
"""Writes one layer of a layer fixture (tests/data/nn/layers/*.txt) as a
small model file in the layer-tree encoding, so that loading the model
gives a network whose layer computes what the fixture expects.

The fixture holds its weights as the network builder receives them (one
matrix row per input value; gates in the layers' own order). The model file
stores them as the training tool writes them (one row per output, gates in
file order), which the loaders turn back. Around the layer the model gets:

  * a leading identity feed-forward layer that passes the first `insize` of
    the 12 features of an event row, when the layer itself cannot be the
    first layer of a model (event rows have 12 values);
  * a closing softmax layer of 65 zero-weight outputs, unless the fixture's
    layer is itself an output layer.

A global-norm fixture with modified-base columns becomes a CatMod output of
40 + those columns: the transition columns it does not have get zero
weights, and the test compares the columns that exist. Its scale is not
stored: load the model with temp_weight = 1 / the fixture's scale.

Usage: export_model.py FIXTURE KIND OUT.json [--reverse]
KIND is one of dense_<activation>, conv_<activation>, gru, grumod, gru_residual,
bgru, lstm, blstm, softmax, global_norm.

       export_model.py --all LAYER_FIXTURE_DIR OUT_DIR
writes the exported models that the model-loading tests use (run it again
whenever the layer fixtures are regenerated).
"""

import json
import sys

import numpy as np

EVENT_ROW = 12


def read_fixture(path):
    arrays = {}
    with open(path) as f:
        lines = f.read().split("\n")
    for head, values in zip(lines[0::2], lines[1::2]):
        if not head.strip():
            continue
        key, rows, cols = head.split()
        data = np.array([float(v) for v in values.split()], dtype=np.float64)
        arrays[key] = data.reshape(int(rows), int(cols))
    return arrays


def rows(matrix):
    """A view-layout matrix (inputs x outputs) as stored rows (one per output)."""
    return matrix.T.tolist()


def gate(a, prefix, k, key):
    return a["%s%d.%s" % (prefix, k, key)]


def gru_record(a, prefix, gru_mod):
    # Builder order: reset, update, candidate; file order: update, reset, candidate.
    insize, size = gate(a, prefix, 0, "iW").shape
    blocks = [1, 0, 2]
    return {
        "type": "GruMod" if gru_mod else "GRU", "insize": insize, "size": size,
        "activation": "tanh", "bias": True,
        "params": {
            "iW": sum((rows(gate(a, prefix, k, "iW")) for k in blocks), []),
            "sW": sum((rows(gate(a, prefix, k, "sW")) for k in blocks[:2]), []),
            "sW2": rows(gate(a, prefix, 2, "sW")),
            "b": np.concatenate([gate(a, prefix, k, "b").ravel() for k in blocks]).tolist(),
        },
    }


def lstm_record(a, prefix):
    # Builder order: forget, input, output, cell; file order: cell, input,
    # forget, output; stored peepholes: input, forget, output.
    insize, size = gate(a, prefix, 0, "iW").shape
    blocks = [3, 1, 0, 2]
    return {
        "type": "LSTM", "insize": insize, "size": size, "activation": "tanh",
        "bias": True, "peep": True,
        "params": {
            "iW": sum((rows(gate(a, prefix, k, "iW")) for k in blocks), []),
            "sW": sum((rows(gate(a, prefix, k, "sW")) for k in blocks), []),
            "b": np.concatenate([gate(a, prefix, k, "b").ravel() for k in blocks]).tolist(),
            "p": np.concatenate([gate(a, prefix, k, "p").ravel() for k in [1, 0, 2]]).tolist(),
        },
    }


def reversed_record(record):
    return {"type": "reverse", "sublayer": record}


def layer_records(a, kind, reverse):
    """The records of the fixture's layer and its input width."""
    if kind.startswith("dense_"):
        W = a["W"]
        return [{"type": "feed-forward", "insize": W.shape[0], "size": W.shape[1],
                 "activation": kind[len("dense_"):], "params": {"W": rows(W), "b": a["b"].ravel().tolist()}}], W.shape[0]
    if kind.startswith("conv_"):
        insize, winlen, stride, pad_l, pad_r, size = (int(v) for v in a["shape"].ravel())
        # View row k * winlen + j holds feature k at window position j; the
        # file nests [output][feature][position].
        W = a["W"].T.reshape(size, insize, winlen)
        return [{"type": "convolution", "insize": insize, "size": size, "winlen": winlen,
                 "stride": stride, "padding": [pad_l, pad_r], "activation": kind[len("conv_"):],
                 "params": {"W": W.tolist(), "b": a["b"].ravel().tolist()}}], insize
    if kind in ("gru", "grumod", "gru_residual"):
        record = gru_record(a, "p", kind != "gru")
        if kind == "gru_residual":
            record = {"type": "residual", "sublayer": record}
        return [reversed_record(record) if reverse else record], record_insize(record)
    if kind == "lstm":
        record = lstm_record(a, "p")
        return [reversed_record(record) if reverse else record], record["insize"]
    if kind in ("bgru", "blstm"):
        fwd = gru_record(a, "f", True) if kind == "bgru" else lstm_record(a, "f")
        rev = gru_record(a, "r", True) if kind == "bgru" else lstm_record(a, "r")
        return [{"type": "parallel", "sublayers": [fwd, reversed_record(rev)]}], fwd["insize"]
    if kind == "softmax":
        # The loader moves the first stored class to the last column.
        W = np.roll(a["W"], 1, axis=1)
        b = np.roll(a["b"].ravel(), 1)
        return [{"type": "softmax", "insize": W.shape[0], "size": W.shape[1],
                 "params": {"W": rows(W), "b": b.tolist()}}], W.shape[0]
    if kind == "global_norm":
        size, mods, scale = a["shape"].ravel()
        size, mods = int(size), int(mods)
        W, b = a["W"], a["b"].ravel()
        insize = W.shape[0]
        full = 40 + mods
        Wf = np.zeros((insize, full))
        bf = np.zeros(full)
        Wf[:, :size - mods] = W[:, :size - mods]
        bf[:size - mods] = b[:size - mods]
        Wf[:, 40:] = W[:, size - mods:]
        bf[40:] = b[size - mods:]
        record = {"type": "GlobalNormTwoStateCatMod", "insize": insize, "size": full,
                  "params": {"W": rows(Wf), "b": bf.tolist()}}
        if mods > 0:
            record.update({"can_nmods": [mods - 1, 0, 0, 0], "output_alphabet": "ACGT" + "m" * (mods - 1),
                           "modified_base_long_names": ["mod%d" % i for i in range(mods - 1)]})
        else:
            record.update({"can_nmods": [0, 0, 0, 0], "output_alphabet": "ACGT", "modified_base_long_names": []})
        return [record], insize
    raise SystemExit("unknown kind " + kind)


def record_insize(record):
    while "sublayer" in record:
        record = record["sublayer"]
    return record["insize"]


def output_size(record):
    while "sublayer" in record:
        record = record["sublayer"]
    if record["type"] == "parallel":
        return 2 * record["sublayers"][0]["size"]
    return record["size"]


# (model name, fixture, kind, reversed) of the models the tests load.
TEST_MODELS = [
    ("dense_tanh", "dense", "dense_tanh", False),
    ("conv_tanh", "conv_tanh", "conv_tanh", False),
    ("gru_plain", "gru_plain", "gru", False),
    ("gru_mod", "gru_mod", "grumod", False),
    ("gru_mod_reverse", "gru_mod", "grumod", True),
    ("gru_residual", "gru_residual", "gru_residual", False),
    ("bgru", "bgru", "bgru", False),
    ("lstm", "lstm", "lstm", False),
    ("lstm_peephole", "lstm_peephole", "lstm", False),
    ("lstm_peephole_reverse", "lstm_peephole", "lstm", True),
    ("blstm", "blstm", "blstm", False),
    ("softmax", "softmax", "softmax", False),
    ("global_norm", "global_norm", "global_norm", False),
]


def main(argv):
    if len(argv) == 4 and argv[1] == "--all":
        for name, fixture, kind, reverse in TEST_MODELS:
            export("%s/%s.txt" % (argv[2], fixture), kind, "%s/%s.json" % (argv[3], name), reverse)
        return
    if len(argv) not in (4, 5):
        raise SystemExit(__doc__)
    export(argv[1], argv[2], argv[3], len(argv) == 5 and argv[4] == "--reverse")


def export(fixture, kind, out, reverse):
    a = read_fixture(fixture)
    records, insize = layer_records(a, kind, reverse)
    layers = []
    if insize != EVENT_ROW:
        select = np.zeros((EVENT_ROW, insize))
        select[:insize, :insize] = np.eye(insize)
        layers.append({"type": "feed-forward", "insize": EVENT_ROW, "size": insize,
                       "activation": "identity", "params": {"W": rows(select), "b": [0.0] * insize}})
    layers += records
    if kind not in ("softmax", "global_norm"):
        width = output_size(records[-1])
        layers.append({"type": "softmax", "insize": width, "size": 65,
                       "params": {"W": [[0.0] * width] * 65, "b": [0.0] * 65}})
    model = {"type": "serial", "meta": {"feature_function": "studentise"}, "sublayers": layers}
    with open(out, "w") as f:
        json.dump(model, f)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv)
