#!/usr/bin/python3
"""Simulate sequencing reads of a random genome with the project's own pore
model, and write them with their truth.

Output folder layout:
  reference.fasta         the random genome the reads come from
  truth.fasta             each read's template bases, in the order read
                          (reverse strand reads are reverse complemented)
  reads.tsv               one line per read: where it lies (its contig, or
                          the calibration strand's name for calibration
                          reads), where its template starts, which file
                          holds it (with --barcodes also its barcode:
                          "<name>:both", "<name>:front", "<name>:rear" for
                          the second read of a pair, or "none")
  pairs.tsv               with --pair-share: the read pairs, one line each
                          (read 1, read 2)
  laws.tsv                when a chemistry knob is given as a range: the law
                          each read drew (dwell minimum, shape and mean,
                          speed spread, noise scale, stall rate)
  multi/*.fast5           multi-read fast5 files    (--formats multi; the
                          folder name is --multi-dir)
  single/<read_id>.fast5  single-read fast5 files   (--formats single)
  brf/<read_id>.brf       raw read files            (--formats brf)

Read files sit in their own folders so that an input folder never holds the
FASTA or TSV files. With --calib-fasta and --calib-fraction a share of the
reads are near-full-length reads of a calibration strand (either strand)
instead of the genome. The chemistry knobs (--dwell-min, --dwell-shape, --dwell-mean, --speed-sd,
--noise-scale, --stall-prob) take a value or a range lo:hi; with a range
each read draws its own law. Everything follows from --seed (reads, genome) and
--pore-seed (the pore model): the same arguments give the same bytes.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import chemistry  # noqa: E402
import poremodel  # noqa: E402
import squiggle  # noqa: E402
import writers  # noqa: E402

NUM_CHANNELS = 512
FLOWCELL_TYPE = "FLO-QRO001"
SEQUENCING_KIT = "SQK-QRO001"


def hex_id(rng, nbytes):
    return bytes(rng.integers(0, 256, nbytes, dtype=np.uint8)).hex()


def uuid_like(rng):
    b = bytearray(rng.integers(0, 256, 16, dtype=np.uint8).tobytes())
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = bytes(b).hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def make_genome(rng, sizes):
    return {f"contig_{i + 1}": poremodel.decode(rng.integers(0, 4, n, dtype=np.uint8))
            for i, n in enumerate(sizes)}


def make_run(rng, run_index):
    day = 1 + int(rng.integers(0, 28))
    hour = int(rng.integers(8, 18))
    return writers.RunInfo(
        run_id=hex_id(rng, 20),
        flow_cell_id=f"QRO{int(rng.integers(0, 100000)):05d}",
        sample_id=f"sim_sample_{run_index + 1}",
        exp_start_time=f"2026-03-{day:02d}T{hour:02d}:{int(rng.integers(0, 60)):02d}:00Z",
        protocol_run_id=uuid_like(rng),
        device_id=f"QX{int(rng.integers(1, 100)):02d}",
        flowcell_type=FLOWCELL_TYPE,
        sequencing_kit=SEQUENCING_KIT,
    )


def draw_lengths(rng, n, median, sigma, lo, hi):
    lengths = np.exp(rng.normal(np.log(median), sigma, n))
    return np.clip(np.rint(lengths), lo, hi).astype(np.int64)


def read_calibration_strand(path):
    """The first record of a FASTA file: (name, sequence)."""
    records = writers.read_fasta(path)
    if not records:
        raise SystemExit(f"{path}: no FASTA record")
    name = next(iter(records))
    return name, records[name]


def calibration_piece(rng, size):
    """Start, length and strand of a near-full-length calibration read: up to
    1 % of the strand missing at each end."""
    cut = max(1, size // 100)
    front = int(rng.integers(0, cut + 1))
    back = int(rng.integers(0, cut + 1))
    length = max(1, size - front - back)
    strand = "+" if rng.random() < 0.5 else "-"
    return front, length, strand


def random_bases(rng, n):
    return "".join("ACGT"[k] for k in rng.integers(0, 4, n))


def add_barcode(args, barcodes, i, seq):
    """The read's template with barcode B at the front (and its reverse
    complement at the rear), each behind a short random flank, and the
    truth text. A generator of its own per read, so that runs without
    barcodes keep every other draw."""
    brng = np.random.default_rng([args.seed, 0x42415243, i])
    both, front, _ = args.barcode_shares
    u = brng.random()
    name, bc = barcodes[i % len(barcodes)]
    if u >= both + front:
        return seq, "none"
    lead = random_bases(brng, int(brng.integers(args.flank_min, args.flank_max + 1)))
    out = lead + bc + seq
    kind = "front"
    if u < both:
        tail = random_bases(brng, int(brng.integers(args.flank_min, args.flank_max + 1)))
        out = out + poremodel.reverse_complement(bc) + tail
        kind = "both"
    return out, f"{name}:{kind}"


def simulate_reads(args):
    rng = np.random.default_rng([args.seed, 0x52454144])
    genome = make_genome(rng, args.contig_sizes)
    run = make_run(rng, 0)
    model = poremodel.PoreModel(args.pore_seed)
    family = args.family
    # A point family is one law for every read; otherwise each read draws its
    # own from a generator of its own, so that the other draws keep their bytes.
    base_params = family.draw(None) if family.is_point else None
    names = list(genome)
    weights = np.array([len(genome[c]) for c in names], dtype=np.float64)
    weights /= weights.sum()
    lengths = draw_lengths(rng, args.num_reads, args.length_median, args.length_sigma,
                           args.length_min, args.length_max)
    calib = read_calibration_strand(args.calib_fasta) if args.calib_fasta else None
    # Calibration reads have a generator of their own, so that a set without
    # them is the same with or without --calib-fasta.
    crng = np.random.default_rng([args.seed, 0x43414C49])
    channel_time = {}
    channel_reads = {}
    reads = []
    pairs = []
    laws = []
    # Pairs draw from a generator of their own, so that the reads of a run
    # without pairs keep every byte.
    prng = np.random.default_rng([args.seed, 0x50414952]) if args.pair_share > 0 else None
    for i, length in enumerate(lengths):
        contig = names[int(rng.choice(len(names), p=weights))]
        ref = genome[contig]
        length = int(min(length, len(ref)))
        start = int(rng.integers(0, len(ref) - length + 1))
        strand = "+" if rng.random() < 0.5 else "-"
        if calib is not None and crng.random() < args.calib_fraction:
            contig, ref = calib
            start, length, strand = calibration_piece(crng, len(ref))
        seq = ref[start:start + length]
        if strand == "-":
            seq = poremodel.reverse_complement(seq)
        truth = None
        if args.barcode_records:
            seq, truth = add_barcode(args, args.barcode_records, i, seq)
        channel = int(rng.integers(1, NUM_CHANNELS + 1))
        mux = int(rng.integers(1, 5))
        read_id = uuid_like(rng)
        offset = float(rng.integers(-40, 21))
        # The signal has its own generator per read, so that the reads stay
        # the same whatever else changes in the order of draws above.
        srng = np.random.default_rng([args.seed, 0x5349474E, i])
        params = base_params
        if not family.is_point:
            params = family.draw(np.random.default_rng([args.seed, 0x4C415753, i]))
        laws.append(params)
        leader, open_level = squiggle.leader_signal(srng, params)
        template, _ = squiggle.template_signal(poremodel.encode(seq), model, srng, params)
        trace = np.concatenate([leader, template])
        raw = squiggle.digitise(trace, offset)
        gap = int(rng.integers(4000, 80000))
        t0 = channel_time.get(channel, int(rng.integers(0, 400000))) + gap
        channel_time[channel] = t0 + len(raw)
        rn = channel_reads.get(channel, int(rng.integers(1, 50))) + 1
        channel_reads[channel] = rn
        reads.append(writers.SimRead(
            read_id=read_id, channel=channel, mux=mux, read_number=rn, start_time=t0,
            offset=offset, rng_range=squiggle.RANGE_PA, digitisation=squiggle.DIGITISATION,
            sampling_rate=squiggle.SAMPLING_RATE, median_before=round(float(open_level), 4),
            raw=raw, template_start=len(leader), sequence=seq, contig=contig,
            ref_start=start, ref_end=start + length, strand=strand))
        reads[-1].barcode = truth
        if prng is not None and prng.random() < args.pair_share:
            # The same molecule read again on the same channel: its reverse
            # complement with its own leader, dwells and noise, starting
            # less than half a second after the first read ends.
            seq2 = poremodel.reverse_complement(seq)
            prng_read = np.random.default_rng([args.seed, 0x5349474E, i, 2])
            leader2, open_level2 = squiggle.leader_signal(prng_read, params)
            template2, _ = squiggle.template_signal(poremodel.encode(seq2), model, prng_read, params)
            raw2 = squiggle.digitise(np.concatenate([leader2, template2]), offset)
            t2 = channel_time[channel] + int(prng.integers(0, int(0.5 * squiggle.SAMPLING_RATE)))
            channel_time[channel] = t2 + len(raw2)
            channel_reads[channel] += 1
            read_id2 = uuid_like(prng)
            reads.append(writers.SimRead(
                read_id=read_id2, channel=channel, mux=mux, read_number=channel_reads[channel],
                start_time=t2, offset=offset, rng_range=squiggle.RANGE_PA,
                digitisation=squiggle.DIGITISATION, sampling_rate=squiggle.SAMPLING_RATE,
                median_before=round(float(open_level2), 4), raw=raw2,
                template_start=len(leader2), sequence=seq2, contig=contig, ref_start=start,
                ref_end=start + length, strand="-" if strand == "+" else "+"))
            if truth is not None and truth.endswith(":front"):
                # Read backwards, a front barcode sits at the rear.
                reads[-1].barcode = truth[:-len("front")] + "rear"
            else:
                reads[-1].barcode = truth
            pairs.append((read_id, read_id2))
            # the same pore and run: the second read keeps the first one's law
            laws.append(params)
    return genome, run, reads, pairs, laws


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output folder (created)")
    ap.add_argument("--seed", type=int, default=1, help="seed of genome and reads")
    ap.add_argument("--pore-seed", type=int, default=poremodel.DEFAULT_SEED, help="seed of the pore model")
    ap.add_argument("--num-reads", type=int, default=200)
    ap.add_argument("--reads-per-file", type=int, default=50)
    ap.add_argument("--contig-sizes", type=lambda s: [int(x) for x in s.split(",")], default=[150000, 50000],
                    help="comma-separated contig lengths of the random genome")
    ap.add_argument("--length-median", type=float, default=600.0)
    ap.add_argument("--length-sigma", type=float, default=0.85)
    ap.add_argument("--length-min", type=int, default=200)
    ap.add_argument("--length-max", type=int, default=30000)
    chemistry.add_arguments(ap)
    ap.add_argument("--formats", default="multi", help="comma-separated: multi, single, brf")
    ap.add_argument("--file-prefix", default=None, help="stem of multi-read file names")
    ap.add_argument("--multi-dir", default="multi", help="folder name of the multi-read files")
    ap.add_argument("--pore-model-tsv", action="store_true", help="also write pore_model.tsv")
    ap.add_argument("--pair-share", type=float, default=0.0,
                    help="share of molecules read twice on one channel (strand, then its "
                         "reverse complement); listed in pairs.tsv")
    ap.add_argument("--calib-fasta", default=None,
                    help="calibration strand FASTA (its first record); reads of it are mixed in")
    ap.add_argument("--calib-fraction", type=float, default=0.0,
                    help="share of the reads that are calibration strands (with --calib-fasta)")
    ap.add_argument("--barcodes", default=None,
                    help="FASTA of barcodes to add to the reads' ends (B at the front, its reverse "
                         "complement at the rear)")
    ap.add_argument("--barcode-shares", type=lambda s: [float(x) for x in s.split(",")],
                    default=[0.7, 0.15, 0.15],
                    help="shares of reads with a barcode at both ends, at the front only, and none")
    ap.add_argument("--flank-min", type=int, default=4, help="shortest random flank before a barcode")
    ap.add_argument("--flank-max", type=int, default=12, help="longest random flank")
    args = ap.parse_args(argv)
    args.family = chemistry.family_from_args(ap, args)
    if not 0.0 <= args.pair_share <= 1.0:
        ap.error("--pair-share must lie between 0 and 1")
    if not 0.0 <= args.calib_fraction <= 1.0:
        ap.error("--calib-fraction must lie between 0 and 1")
    if args.calib_fraction > 0 and not args.calib_fasta:
        ap.error("--calib-fraction needs --calib-fasta")
    if len(args.barcode_shares) != 3 or min(args.barcode_shares) < 0 or abs(sum(args.barcode_shares) - 1) > 1e-9:
        ap.error("--barcode-shares needs three non-negative shares that sum to 1")
    if not 0 <= args.flank_min <= args.flank_max:
        ap.error("--flank-min and --flank-max need 0 <= min <= max")
    args.barcode_records = list(writers.read_fasta(args.barcodes).items()) if args.barcodes else []
    if args.barcodes and not args.barcode_records:
        ap.error("no barcodes in " + args.barcodes)
    formats = set(args.formats.split(","))
    unknown = formats - {"multi", "single", "brf"}
    if unknown:
        ap.error("unknown format(s): " + ", ".join(sorted(unknown)))

    genome, run, reads, pairs, laws = simulate_reads(args)
    os.makedirs(args.out, exist_ok=True)
    writers.write_fasta(os.path.join(args.out, "reference.fasta"),
                        [(name, None, seq) for name, seq in genome.items()])
    writers.write_fasta(os.path.join(args.out, "truth.fasta"),
                        [(r.read_id, f"{r.contig}:{r.ref_start}-{r.ref_end} strand={r.strand} "
                                     f"template_start={r.template_start}", r.sequence) for r in reads])
    if args.pore_model_tsv:
        poremodel.PoreModel(args.pore_seed).write_tsv(os.path.join(args.out, "pore_model.tsv"))

    files = {r.read_id: [] for r in reads}
    if "multi" in formats:
        os.makedirs(os.path.join(args.out, args.multi_dir), exist_ok=True)
        prefix = args.file_prefix or f"{run.flow_cell_id}_pass_{run.run_id[:8]}"
        for k in range(0, len(reads), args.reads_per_file):
            name = f"{args.multi_dir}/{prefix}_{k // args.reads_per_file}.fast5"
            batch = reads[k:k + args.reads_per_file]
            writers.write_multi_fast5(os.path.join(args.out, name), batch, run)
            for r in batch:
                files[r.read_id].append(name)
    # one file per read in these formats
    for fmt, ext, write in (("single", "fast5", writers.write_single_fast5),
                            ("brf", "brf", writers.write_brf)):
        if fmt not in formats:
            continue
        os.makedirs(os.path.join(args.out, fmt), exist_ok=True)
        for r in reads:
            name = f"{fmt}/{r.read_id}.{ext}"
            write(os.path.join(args.out, name), r, run)
            files[r.read_id].append(name)

    with open(os.path.join(args.out, "reads.tsv"), "w") as out:
        extra = "\tbarcode" if args.barcode_records else ""
        out.write("read_id\tchannel\tmux\tread_number\tstart_time\tsamples\ttemplate_start\t"
                  f"bases\tcontig\tref_start\tref_end\tstrand\tfiles{extra}\n")
        for r in reads:
            truth = f"\t{r.barcode}" if args.barcode_records else ""
            out.write(f"{r.read_id}\t{r.channel}\t{r.mux}\t{r.read_number}\t{r.start_time}\t"
                      f"{len(r.raw)}\t{r.template_start}\t{len(r.sequence)}\t{r.contig}\t"
                      f"{r.ref_start}\t{r.ref_end}\t{r.strand}\t{','.join(files[r.read_id])}{truth}\n")
    if args.pair_share > 0:
        with open(os.path.join(args.out, "pairs.tsv"), "w") as out:
            out.write("read_id1\tread_id2\n")
            for first, second in pairs:
                out.write(f"{first}\t{second}\n")
    if not args.family.is_point:
        with open(os.path.join(args.out, "laws.tsv"), "w") as out:
            out.write("read_id\t" + "\t".join(chemistry.KNOBS) + "\n")
            for r, p in zip(reads, laws):
                law = chemistry.law_of(p)
                out.write(r.read_id + "".join(f"\t{law[k]:.6g}" for k in chemistry.KNOBS) + "\n")
    total = sum(len(r.raw) for r in reads)
    print(f"{len(reads)} reads, {sum(len(r.sequence) for r in reads)} bases, {total} samples -> {args.out}")


if __name__ == "__main__":
    main()
