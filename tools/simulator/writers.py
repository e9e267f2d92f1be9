"""Writing simulated reads as multi-read fast5, single-read fast5 and raw read
(.brf) files, and sequences as FASTA.

The metadata follow what the project's readers take from such files: the
read attributes on the signal group ("read_id", "read_number", "start_time",
"duration", "start_mux", "median_before"), and the attribute groups
"channel_id" (calibration as 64-bit floats), "tracking_id" (run, flow cell
and sample ids, experiment start time) and "context_tags". Text attributes
are fixed-length, NUL-terminated strings; the signal is 16-bit, chunked by
1024 samples and deflated at level 1.
"""

import json
import struct
from dataclasses import dataclass

import h5py
import numpy as np

SIGNAL_CHUNK = 1024


@dataclass
class SimRead:
    read_id: str
    channel: int
    mux: int
    read_number: int
    start_time: int          # samples since the experiment started
    offset: float
    rng_range: float
    digitisation: float
    sampling_rate: float
    median_before: float
    raw: np.ndarray          # int16
    template_start: int      # first sample of the template (after the adapter)
    sequence: str            # the template's bases, in the order read
    contig: str
    ref_start: int           # 0-based, half-open, on the forward strand
    ref_end: int
    strand: str              # "+" or "-"


@dataclass
class RunInfo:
    run_id: str
    flow_cell_id: str
    sample_id: str
    exp_start_time: str
    protocol_run_id: str
    device_id: str
    flowcell_type: str
    sequencing_kit: str


def read_groups(read, run):
    """The read's metadata as ordered groups of (name, value) pairs. Numbers
    carry their storage kind as numpy scalars."""
    raw_data = [
        ("duration", np.uint32(len(read.raw))),
        ("median_before", np.float64(read.median_before)),
        ("read_id", read.read_id),
        ("read_number", np.int32(read.read_number)),
        ("start_mux", np.uint8(read.mux)),
        ("start_time", np.uint64(read.start_time)),
    ]
    channel_id = [
        ("channel_number", str(read.channel)),
        ("digitisation", np.float64(read.digitisation)),
        ("offset", np.float64(read.offset)),
        ("range", np.float64(read.rng_range)),
        ("sampling_rate", np.float64(read.sampling_rate)),
    ]
    tracking_id = [
        ("asic_id", "0004A30B00" + run.device_id[-2:]),
        ("device_id", run.device_id),
        ("device_type", "simulator"),
        ("exp_script_purpose", "sequencing_run"),
        ("exp_start_time", run.exp_start_time),
        ("flow_cell_id", run.flow_cell_id),
        ("flow_cell_product_code", run.flowcell_type),
        ("hostname", "quarro-sim"),
        ("protocol_run_id", run.protocol_run_id),
        ("run_id", run.run_id),
        ("sample_id", run.sample_id),
        ("version", "quarro-simulator 1.0"),
    ]
    context_tags = [
        ("experiment_type", "genomic_dna"),
        ("flowcell_type", run.flowcell_type.lower()),
        ("local_basecalling", "0"),
        ("package", "quarro-simulator"),
        ("sample_frequency", str(int(read.sampling_rate))),
        ("sequencing_kit", run.sequencing_kit.lower()),
    ]
    return {"raw_data": raw_data, "channel_id": channel_id,
            "tracking_id": tracking_id, "context_tags": context_tags}


def _set_attr(obj, name, value):
    if isinstance(value, str):
        data = value.encode("utf-8")
        tid = h5py.h5t.C_S1.copy()
        tid.set_size(len(data) + 1)
        tid.set_strpad(h5py.h5t.STR_NULLTERM)
        space = h5py.h5s.create(h5py.h5s.SCALAR)
        aid = h5py.h5a.create(obj.id, name.encode("ascii"), tid, space)
        aid.write(np.array(data, dtype=f"S{len(data) + 1}"))
    else:
        obj.attrs.create(name, value)


def _set_attrs(obj, pairs):
    for name, value in pairs:
        _set_attr(obj, name, value)


def _ocpl(kind):
    # No modification times in object headers: the same seed must give the
    # same bytes.
    plist = h5py.h5p.create(kind)
    plist.set_obj_track_times(False)
    return plist


def _group(parent, name):
    gid = h5py.h5g.create(parent.id, name.encode("utf-8"), gcpl=_ocpl(h5py.h5p.GROUP_CREATE))
    return h5py.Group(gid)


def _create_file(path):
    fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    fapl.set_libver_bounds(h5py.h5f.LIBVER_V18, h5py.h5f.LIBVER_V18)
    fcpl = _ocpl(h5py.h5p.FILE_CREATE)
    fid = h5py.h5f.create(path.encode("utf-8"), h5py.h5f.ACC_TRUNC, fapl=fapl, fcpl=fcpl)
    return h5py.File(fid)


def _write_signal(group, raw):
    group.create_dataset("Signal", data=raw.astype(np.int16),
                         chunks=(max(1, min(len(raw), SIGNAL_CHUNK)),),
                         compression="gzip", compression_opts=1, track_times=False)


def write_multi_fast5(path, reads, run):
    with _create_file(path) as f:
        _set_attrs(f, [("file_type", "multi-read"), ("file_version", "2.2")])
        for read in reads:
            groups = read_groups(read, run)
            g = _group(f, "read_" + read.read_id)
            _set_attrs(g, [("pore_type", "not_set"), ("run_id", run.run_id)])
            raw = _group(g, "Raw")
            _set_attrs(raw, groups["raw_data"])
            _write_signal(raw, read.raw)
            for name in ("channel_id", "context_tags", "tracking_id"):
                _set_attrs(_group(g, name), groups[name])


def write_single_fast5(path, read, run):
    groups = read_groups(read, run)
    with _create_file(path) as f:
        _set_attr(f, "file_version", np.float64(2.0))
        reads = _group(_group(f, "Raw"), "Reads")
        sig = _group(reads, f"Read_{read.read_number}")
        _set_attrs(sig, groups["raw_data"])
        _write_signal(sig, read.raw)
        ugk = _group(f, "UniqueGlobalKey")
        for name in ("channel_id", "context_tags", "tracking_id"):
            _set_attrs(_group(ugk, name), groups[name])


def _json_value(value):
    if isinstance(value, str):
        return value
    if isinstance(value, (np.floating, float)):
        return float(value)
    return int(value)


def write_brf(path, read, run):
    """Header of six little-endian 32-bit words (file size, version 1, two
    reserved zeros, data size, metadata size), the samples, then compact JSON
    with the groups raw_data, channel_id, tracking_id, context_tags and their
    attributes in name order. Doubles keep a fraction (8192.0) so that they
    read back as doubles."""
    groups = read_groups(read, run)
    doc = {}
    for name in ("raw_data", "channel_id", "tracking_id", "context_tags"):
        doc[name] = {k: _json_value(v) for k, v in sorted(groups[name], key=lambda kv: kv[0].encode())}
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    data = read.raw.astype("<i2").tobytes()
    header = struct.pack("<6I", (24 + len(data) + len(text)) & 0xFFFFFFFF, 1, 0, 0, len(data), len(text))
    with open(path, "wb") as out:
        out.write(header)
        out.write(data)
        out.write(text)


def write_fasta(path, records, width=80):
    """records: iterable of (name, description or None, sequence)."""
    with open(path, "w") as out:
        for name, desc, seq in records:
            out.write(">" + name + (" " + desc if desc else "") + "\n")
            for i in range(0, len(seq), width):
                out.write(seq[i:i + width] + "\n")


def read_fasta(path):
    """Returns a dict name -> sequence, in file order."""
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs
