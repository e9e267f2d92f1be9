/*
 * Turns a read and a column name into the text of one summary cell. Tables pair a column name with
 * a small function, and SummaryField passes the tables for its read type to Lookup, which runs the
 * first function whose name matches. The functions read the holder at the moment of the call, so
 * its values must be filled in by then. BarcodeSummaryColumns takes its names from the same
 * barcode tables, so a name it gives out can be looked up for a single read.
 */
#include "pipeline/SummaryFields.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/Utilities.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace DataSource {

namespace {

using AsyncCaller::ReadHolder1D;
using AsyncCaller::ReadHolderMD;
using AsyncCaller::ReadInfo;
using Common::ValueFormatter;

// Times are computed in single precision: the sample count is rounded to a
// float before the division.
float Seconds(std::uint64_t samples, float samplingRate) {
    // A float holds every whole number only up to 16777216, so a count of 16777217 becomes
    // 16777216 here. Dividing in double instead could change the printed values.
    return static_cast<float>(samples) / samplingRate;
}

// Events are whole model steps; a read without a model stride has none
// (rather than dividing by zero).
std::uint64_t Events(std::uint64_t samples, std::uint64_t stride) {
    // Integer division drops a partial step: 1003 samples at a stride of 5 are 200 events.
    return stride == 0 ? 0 : samples / stride;
}

// U32, D32 and U64 print whole numbers without the ValueFormatter, so it has no say in how they
// look. The cast makes the argument fit %u, and a negative value wraps: -1 prints as 4294967295
// where unsigned has 32 bits.
std::string U32(std::int64_t value) { return Common::StringFormat("%u", static_cast<unsigned>(value)); }
std::string D32(std::int32_t value) { return Common::StringFormat("%d", value); }
std::string U64(std::uint64_t value) {
    return Common::StringFormat("%lu", static_cast<unsigned long>(value));
}

std::string LastComponent(const std::string& path) {
    // "/data/run1/a.fast5" gives "a.fast5", a path without a slash comes back whole, and one that
    // ends in a slash gives an empty string.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <typename Read>
using Field = std::function<std::string(const Read&, const ValueFormatter&)>;
// A vector instead of a map keeps the columns in the order written, which AppendNames relies on.
// The names are string literals, so the bare pointers stay valid for the whole run.
template <typename Read>
using FieldTable = std::vector<std::pair<const char*, Field<Read>>>;

// Columns of a single read apart from the barcode ones. The plain duration and num_events cover
// the whole read, while template_duration and num_events_template cover the template segment: a
// duration of 4000 samples, a template length of 3500 and a stride of 5 give 800 and 700 events.
const FieldTable<ReadHolder1D>& SingleReadFields() {
    using R = ReadHolder1D;
    using F = ValueFormatter;
    // Built on the first call and shared from then on; if several threads arrive together, one
    // builds it and the others wait. The functions capture nothing, so one table serves all reads.
    static const FieldTable<R> table = {
        {"filename", [](const R& r, const F& f) { return f.Format(LastComponent(r.info.filename)); }},
        {"read_id", [](const R& r, const F& f) { return f.Format(r.info.read_id); }},
        {"run_id", [](const R& r, const F& f) { return f.Format(r.info.run_id); }},
        {"batch_id", [](const R& r, const F&) { return U32(r.info.batch_id); }},
        {"channel", [](const R& r, const F&) { return U32(r.info.channel); }},
        {"mux", [](const R& r, const F&) { return U32(r.info.mux); }},
        {"start_time",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info.start_time, r.info.sampling_rate)); }},
        {"duration",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info.duration, r.info.sampling_rate)); }},
        {"median_template", [](const R& r, const F& f) { return f.Format(r.info.median); }},
        {"mad_template", [](const R& r, const F& f) { return f.Format(r.info.mad); }},
        {"num_events", [](const R& r, const F&) { return U64(Events(r.info.duration, r.model_stride)); }},
        {"sequence_length_template", [](const R& r, const F&) { return U64(r.sequence.size()); }},
        {"mean_qscore_template", [](const R& r, const F& f) { return f.Format(r.mean_qscore); }},
        {"passes_filtering", [](const R& r, const F& f) { return f.Format(r.passes_filtering); }},
        {"strand_score_template", [](const R& r, const F& f) { return f.Format(r.strand_score); }},
        {"template_start",
         [](const R& r, const F& f) {
             // The template offset counts from the start of the read, so the start time is added,
             // and before the rounding to float: 8000 + 400 samples at 4000 per second give 2.1 s.
             return f.Format(Seconds(r.info.start_time + r.info.template_start, r.info.sampling_rate));
         }},
        {"template_duration",
         [](const R& r, const F& f) {
             return f.Format(Seconds(r.info.template_length, r.info.sampling_rate));
         }},
        {"num_events_template",
         [](const R& r, const F&) { return U64(Events(r.info.template_length, r.model_stride)); }},
        {"stay_prob", [](const R& r, const F& f) { return f.Format(r.stay_prob); }},
        {"step_prob", [](const R& r, const F& f) { return f.Format(r.step_prob); }},
        {"skip_prob", [](const R& r, const F& f) { return f.Format(r.skip_prob); }},
        {"calibration_strand_genome", [](const R& r, const F& f) { return f.Format(r.calibration.genome); }},
        {"calibration_strand_genome_start",
         [](const R& r, const F&) { return D32(r.calibration.genome_start); }},
        {"calibration_strand_genome_end", [](const R& r, const F&) { return D32(r.calibration.genome_end); }},
        {"calibration_strand_strand_start",
         [](const R& r, const F&) { return D32(r.calibration.strand_start); }},
        {"calibration_strand_strand_end", [](const R& r, const F&) { return D32(r.calibration.strand_end); }},
        {"calibration_strand_num_insertions",
         [](const R& r, const F&) { return D32(r.calibration.num_insertions); }},
        {"calibration_strand_num_deletions",
         [](const R& r, const F&) { return D32(r.calibration.num_deletions); }},
        {"calibration_strand_num_aligned",
         [](const R& r, const F&) { return D32(r.calibration.num_aligned); }},
        {"calibration_strand_num_correct",
         [](const R& r, const F&) { return D32(r.calibration.num_correct); }},
        {"calibration_strand_identity",
         [](const R& r, const F& f) { return f.Format(r.calibration.identity); }},
        {"calibration_strand_accuracy",
         [](const R& r, const F& f) { return f.Format(r.calibration.accuracy); }},
        {"calibration_strand_score", [](const R& r, const F&) { return D32(r.calibration.score); }},
    };
    return table;
}

// The barcode columns, in file order.
const FieldTable<ReadHolder1D>& BarcodeFields() {
    using R = ReadHolder1D;
    using F = ValueFormatter;
    // BarcodeSummaryColumns returns the names in this order, so moving an entry moves its column.
    // The front and rear entries both read a field called index, which is a begin index for the
    // front and an end index for the rear. The lengths are taken from the found sequences
    // themselves and so cannot disagree with them.
    static const FieldTable<R> table = {
        {"barcode_arrangement", [](const R& r, const F& f) { return f.Format(r.barcode.normalised_id); }},
        {"barcode_full_arrangement", [](const R& r, const F& f) { return f.Format(r.barcode.id); }},
        {"barcode_kit", [](const R& r, const F& f) { return f.Format(r.barcode.kit); }},
        {"barcode_variant", [](const R& r, const F& f) { return f.Format(r.barcode.variant); }},
        {"barcode_score", [](const R& r, const F& f) { return f.Format(r.barcode.score); }},
        {"barcode_front_id", [](const R& r, const F& f) { return f.Format(r.barcode.front.id); }},
        {"barcode_front_score", [](const R& r, const F& f) { return f.Format(r.barcode.front.score); }},
        {"barcode_front_refseq", [](const R& r, const F& f) { return f.Format(r.barcode.front.refseq); }},
        {"barcode_front_foundseq", [](const R& r, const F& f) { return f.Format(r.barcode.front.foundseq); }},
        {"barcode_front_foundseq_length",
         [](const R& r, const F&) { return U64(r.barcode.front.foundseq.size()); }},
        {"barcode_front_begin_index", [](const R& r, const F&) { return D32(r.barcode.front.index); }},
        {"barcode_rear_id", [](const R& r, const F& f) { return f.Format(r.barcode.rear.id); }},
        {"barcode_rear_score", [](const R& r, const F& f) { return f.Format(r.barcode.rear.score); }},
        {"barcode_rear_refseq", [](const R& r, const F& f) { return f.Format(r.barcode.rear.refseq); }},
        {"barcode_rear_foundseq", [](const R& r, const F& f) { return f.Format(r.barcode.rear.foundseq); }},
        {"barcode_rear_foundseq_length",
         [](const R& r, const F&) { return U64(r.barcode.rear.foundseq.size()); }},
        {"barcode_rear_end_index", [](const R& r, const F&) { return D32(r.barcode.rear.index); }},
    };
    return table;
}

// The columns of the lengths barcode trimming cut off.
const FieldTable<ReadHolder1D>& BarcodeTrimFields() {
    using R = ReadHolder1D;
    using F = ValueFormatter;
    // Kept apart from the other barcode columns so that BarcodeSummaryColumns can leave them out.
    // SummaryField searches this table in either case.
    static const FieldTable<R> table = {
        {"barcode_front_total_trimmed", [](const R& r, const F&) { return D32(r.front_total_trimmed); }},
        {"barcode_rear_total_trimmed", [](const R& r, const F&) { return D32(r.rear_total_trimmed); }},
    };
    return table;
}

// Columns of a read pair. Values measured per strand appear twice, with 1 or 2 after the name,
// while the called sequence's length and scores appear once. run_id and channel are taken from
// strand 1 alone. The events of both strands use the pair's one model_stride.
const FieldTable<ReadHolderMD>& PairFields() {
    using R = ReadHolderMD;
    using F = ValueFormatter;
    static const FieldTable<R> table = {
        {"filename1", [](const R& r, const F& f) { return f.Format(LastComponent(r.info1.filename)); }},
        {"filename2", [](const R& r, const F& f) { return f.Format(LastComponent(r.info2.filename)); }},
        {"read_id1", [](const R& r, const F& f) { return f.Format(r.info1.read_id); }},
        {"read_id2", [](const R& r, const F& f) { return f.Format(r.info2.read_id); }},
        {"run_id", [](const R& r, const F& f) { return f.Format(r.info1.run_id); }},
        {"channel", [](const R& r, const F&) { return U32(r.info1.channel); }},
        {"start_time1",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info1.start_time, r.info1.sampling_rate)); }},
        {"start_time2",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info2.start_time, r.info2.sampling_rate)); }},
        {"duration1",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info1.duration, r.info1.sampling_rate)); }},
        {"duration2",
         [](const R& r, const F& f) { return f.Format(Seconds(r.info2.duration, r.info2.sampling_rate)); }},
        {"median1", [](const R& r, const F& f) { return f.Format(r.info1.median); }},
        {"median2", [](const R& r, const F& f) { return f.Format(r.info2.median); }},
        {"mad1", [](const R& r, const F& f) { return f.Format(r.info1.mad); }},
        {"mad2", [](const R& r, const F& f) { return f.Format(r.info2.mad); }},
        {"num_events1", [](const R& r, const F&) { return U64(Events(r.info1.duration, r.model_stride)); }},
        {"num_events2", [](const R& r, const F&) { return U64(Events(r.info2.duration, r.model_stride)); }},
        {"sequence_length", [](const R& r, const F&) { return U64(r.sequence.size()); }},
        {"mean_qscore", [](const R& r, const F& f) { return f.Format(r.mean_qscore); }},
        {"passes_filtering", [](const R& r, const F& f) { return f.Format(r.passes_filtering); }},
        {"strand_score", [](const R& r, const F& f) { return f.Format(r.strand_score); }},
        {"trimmed_duration1",
         [](const R& r, const F& f) {
             // This is the segment kept of the strand, against the full length in duration1: 40000
             // samples with 36000 kept, at 4000 per second, give 10 for duration1 and 9 here.
             return f.Format(Seconds(r.info1.template_length, r.info1.sampling_rate));
         }},
        {"trimmed_duration2",
         [](const R& r, const F& f) {
             return f.Format(Seconds(r.info2.template_length, r.info2.sampling_rate));
         }},
        {"trimmed_events1",
         [](const R& r, const F&) { return U64(Events(r.info1.template_length, r.model_stride)); }},
        {"trimmed_events2",
         [](const R& r, const F&) { return U64(Events(r.info2.template_length, r.model_stride)); }},
    };
    return table;
}

// The field of the first table that has the column.
template <typename Read>
std::string Lookup(std::initializer_list<const FieldTable<Read>*> tables, const Read& read,
                   const std::string& column, const ValueFormatter& formatter) {
    // Tables are searched in the order given, entry by entry, so a name present in two of them
    // would be answered by the earlier one.
    for (const FieldTable<Read>* table : tables) {
        for (const auto& [key, field] : *table) {
            // column is a std::string, so this compares characters and not pointers; the whole
            // name must match, case included.
            if (column == key) {
                return field(read, formatter);
            }
        }
    }
    // An unknown column gives this text as its value instead of an exception. So does a column of
    // the other read type: filename exists for single reads, filename1 and filename2 for pairs.
    return "error";
}

template <typename Read>
void AppendNames(const FieldTable<Read>& table, std::vector<std::string>& names) {
    for (const auto& entry : table) {
        names.emplace_back(entry.first);
    }
}

}  // namespace

std::string SummaryField(const AsyncCaller::ReadHolder1D& read, const std::string& column,
                         const Common::ValueFormatter& formatter) {
    return Lookup({&SingleReadFields(), &BarcodeFields(), &BarcodeTrimFields()}, read, column, formatter);
}

std::string SummaryField(const AsyncCaller::ReadHolderMD& read, const std::string& column,
                         const Common::ValueFormatter& formatter) {
    return Lookup({&PairFields()}, read, column, formatter);
}

std::vector<std::string> BarcodeSummaryColumns(bool trimmed) {
    std::vector<std::string> names;
    AppendNames(BarcodeFields(), names);
    // The trim columns go after the other barcode columns, so asking for them shifts none of
    // those.
    if (trimmed) {
        AppendNames(BarcodeTrimFields(), names);
    }
    return names;
}

}  // namespace DataSource
