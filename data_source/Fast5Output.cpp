/*
 * Turns one finished read into a fast5 record and hands it to the writer. Write first checks the
 * input file's name; for a fast5 input BuildRecord fills the attributes and summaries, and
 * AddDataSets appends the data sets if the read has a sequence. Each data set pairs its storage,
 * held in a boost::any, with a view onto it. The order is fixed: store the data, build the view
 * over the stored copy, attach it, then name it through its attributes. No state is kept between
 * reads.
 */
#include "data_source/Fast5Output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <utility>

#include <boost/any.hpp>

#include "common/FastQRecord.h"
#include "common/TimeUtils.h"
#include "common/logger/Log.h"
#include "data_api/BasecallWriter.h"
#include "data_api/views/CompressedDataView.h"
#include "data_source/BatchManager.h"
#include "pipeline/ReadHolder1D.h"

namespace DataSource::Fast5Output {

namespace {

using skua::data_wrappers::CompressedDataView;
using skua::data_wrappers::DataView;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// The fastest zlib level that still compresses.
constexpr int kLevel = 1;
// Counted in elements, not bytes: 1024 elements are 1024 bytes of moves but 2048 bytes of 16-bit
// state data.
constexpr std::uint64_t kChunk = 1024;

// The UTC time of the call as "%FT%TZ".
std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = Common::ThreadSafeGmtime(&now);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof(buffer), "%FT%TZ", &utc);
    return std::string(buffer, length);
}

// Moves the elements into the storage of a new data set and returns the
// stored vector, whose buffer the data set's view then refers to. The
// storage lives on the heap, so the buffer stays put while the record moves.
template <typename T>
std::vector<T>& Store(DataAPI::BasecallData& record, std::vector<T>&& values) {
    // The view starts as null and the caller must attach one before Name runs, because Name writes
    // through it.
    record.dataSets.emplace_back(boost::any(std::move(values)), nullptr);
    return boost::any_cast<std::vector<T>&>(record.dataSets.back().first);
}

// A compressed row-major matrix view of `columns` columns over the stored
// elements; elements beyond whole rows stay outside the view.
template <typename T>
void AddMatrix(DataAPI::BasecallData& record, std::vector<T>&& values, std::uint64_t columns,
               std::uint64_t chunk) {
    // The view has to be built over the stored vector, since `values` has been moved from.
    // `columns` must not be 0, as it divides the size; 10 elements in 4 columns give 2 rows and
    // leave 2 elements out.
    std::vector<T>& stored = Store(record, std::move(values));
    auto view = std::make_unique<CompressedDataView>(
        MatView<const T>(stored.empty() ? nullptr : stored.data(), stored.size() / columns, columns));
    // Throws unless `chunk` is a multiple of `columns`, which the callers' chunk sizes ensure.
    view->Compress(chunk, kLevel);
    record.dataSets.back().second = std::move(view);
}

void Name(DataAPI::BasecallData& record, const std::string& name, const std::string& version) {
    auto& attributes = record.dataSets.back().second->attributes;
    attributes["_name_"] = name;
    attributes["table_version"] = version;
}

// A chunk of whole rows that is also a whole number of 1024-element blocks
// where it can be.
std::uint64_t StateChunk(std::uint64_t columns) {
    // The chunk always holds an even number of rows. With 8 columns, 1024 is a multiple of 16 and
    // is used as it is.
    if (kChunk % (2 * columns) == 0) {
        return kChunk;
    }
    // Otherwise the next multiple of two rows above 1024: 40 columns give 1024 / 80 = 12, then 12
    // * 2 + 2 = 26 rows, or 1040 elements. Rows longer than 512 elements that miss the test above
    // give a chunk of just two rows.
    return (kChunk / (2 * columns) * 2 + 2) * columns;
}

// The posteriors as 16-bit integers over [-32000, 32000]; a reader recovers
// a value as (q + offset) * scale.
struct Quantised {
    std::vector<std::int16_t> values;
    float offset = 0.0f;
    float scale = 1.0f;
};

// Maps the read's own lowest and highest posterior to about -32000 and 32000. For a range of 0 to
// 8 the scale is 8 / 64000 = 0.000125 and the offset 32000, so 8 is stored as 64000 - 32000 =
// 32000 and read back as (32000 + 32000) * 0.000125 = 8.
Quantised Quantise(const std::vector<float>& posteriors) {
    Quantised result;
    result.values.resize(posteriors.size());
    if (posteriors.empty()) {
        return result;
    }
    const auto [low, high] = std::minmax_element(posteriors.begin(), posteriors.end());
    const float lo = *low;
    const float hi = *high;
    // Negated so that a NaN bound, for which every comparison is false, also leaves here instead
    // of reaching the divisions below.
    if (!(hi > lo)) {
        // Constant posteriors have no spread to scale by: every value is stored
        // as 0 and the offset alone gives it back.
        result.offset = lo;
        result.scale = 1.0f;
        return result;
    }
    result.scale = (hi - lo) / 64000.0f;
    // Rounded to a whole number, which can shift the ends by up to half a step; the gap between
    // 32000 and the 16-bit limit of 32767 leaves room for that.
    result.offset = std::round(lo / result.scale + 32000.0f);
    const float inverse = 1.0f / result.scale;
    for (std::size_t i = 0; i < posteriors.size(); ++i) {
        // Truncation drops the fraction towards zero, so a stored value is less than one step from
        // the exact one.
        result.values[i] = static_cast<std::int16_t>(std::trunc(posteriors[i] * inverse - result.offset));
    }
    return result;
}

// Appends the data sets in a fixed order: Fastq for every read that gets here, the others only if
// the mapper asks for them and the read has the data. `moves` is consumed.
void AddDataSets(DataAPI::BasecallData& record, const AsyncCaller::ReadHolder1D& read,
                 const FileDataHandler1D::FileMapper& mapper, const std::string& modelType,
                 std::vector<std::uint8_t>&& moves) {
    {
        const Common::FastQRecord fastq(Common::BuildFastqHeader(read.info), read.sequence, read.qstring);
        // The record checks itself only when both texts are present; bases
        // without qualities must not become a fastq data set either.
        if (read.qstring.empty()) {
            fastq.Validate();
        }
        record.dataSets.emplace_back(boost::any(fastq.ToFastqText()), nullptr);
        auto view = std::make_unique<DataView>();
        // The view keeps a pointer to the string object itself, so it must be given the one inside
        // the record and not a temporary.
        view->SetString(boost::any_cast<std::string&>(record.dataSets.back().first));
        record.dataSets.back().second = std::move(view);
        Name(record, "Fastq", "fastq_record_v0.1");
    }
    if (mapper.moves && !moves.empty()) {
        std::vector<std::uint8_t>& stored = Store(record, std::move(moves));
        auto view = std::make_unique<CompressedDataView>(VecView<const std::uint8_t>(stored));
        view->Compress(kChunk, kLevel);
        record.dataSets.back().second = std::move(view);
        Name(record, "Move", modelType + "_move_table_v0.1");
    }
    if (mapper.trace && !read.state_probs.empty()) {
        // Copied because the read is const and the record needs storage of its own. Eight columns
        // make 128 rows per chunk.
        AddMatrix(record, std::vector<std::uint8_t>(read.state_probs), 8, kChunk);
        Name(record, "Trace", modelType + "_trace_table_v0.1");
        auto& attributes = record.dataSets.back().second->attributes;
        attributes["offset"] = 0.0f;
        // By the formula for the state data, byte 255 reads back as 1.0 and byte 51 as 0.2.
        attributes["scale"] = 1.0f / 255.0f;
    }
    if (mapper.trace && !read.posteriors.empty()) {
        const std::uint64_t columns = read.posterior_columns;
        // Both StateChunk and AddMatrix divide by the column count, so a zero is caught here; only
        // this data set is dropped and the rest of the record is still built.
        if (columns == 0) {
            QLOG_WARNING << "Read " << Common::logging::EscapeForLog(read.info.read_id)
                         << " has state data without a column count; its StateData is not written.";
        } else {
            // Only the values are moved out of `quantised`; its offset and scale are still needed
            // for the attributes below.
            Quantised quantised = Quantise(read.posteriors);
            AddMatrix(record, std::move(quantised.values), columns, StateChunk(columns));
            Name(record, "StateData", modelType + "_state_table_v0.1");
            auto& attributes = record.dataSets.back().second->attributes;
            attributes["offset"] = quantised.offset;
            attributes["scale"] = quantised.scale;
        }
    }
    if (mapper.mod_base && !read.mod_probs.empty()) {
        const std::uint64_t columns = read.output_alphabet.size();
        if (columns == 0) {
            QLOG_WARNING << "Read " << Common::logging::EscapeForLog(read.info.read_id)
                         << " has modified-base probabilities without an output alphabet; its "
                            "ModBaseProbs is not written.";
        } else {
            // One column per entry of the alphabet and 128 rows per chunk: six entries give 768
            // elements, a multiple of the columns as Compress demands.
            AddMatrix(record, std::vector<std::uint8_t>(read.mod_probs), columns, columns * 128);
            Name(record, "ModBaseProbs", modelType + "_modified_base_probs_v0.1");
            auto& attributes = record.dataSets.back().second->attributes;
            attributes["output_alphabet"] = read.output_alphabet;
            attributes["modified_base_long_names"] = read.modified_base_long_names;
        }
    }
}

}  // namespace

// Looks only at the last path component, so a dot in a directory name does not count. The match is
// exact and case-sensitive: "a.fast5" passes, "a.FAST5" and "a.fast5.gz" do not.
bool HasFast5Output(const std::string& inputFile) {
    const auto slash = inputFile.find_last_of('/');
    const std::string name = slash == std::string::npos ? inputFile : inputFile.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".fast5") == 0;
}

// Applies the same name test as Write, so a path is mapped only for inputs whose reads get a
// record.
std::optional<std::string> MapFile(FileDataHandler1D::FileMapper& mapper, const std::string& inputFile) {
    if (!HasFast5Output(inputFile)) {
        return std::nullopt;
    }
    return mapper.MapPath(inputFile);
}

std::unique_ptr<DataAPI::BasecallData> BuildRecord(const AsyncCaller::ReadHolder1D& read,
                                                   const FileDataHandler1D::FileMapper& mapper) {
    const AsyncCaller::ReadInfo& info = read.info;
    const std::string timeStamp = TimeStamp();
    auto record = std::make_unique<DataAPI::BasecallData>();
    record->readId = info.read_id;
    const std::string modelType = read.state_length == 1 ? "flipflop" : "transducer";
    // Without a model stride (no model known) there are no events.
    const std::uint64_t events = read.model_stride == 0 ? 0 : info.template_length / read.model_stride;

    // A boost::any keeps the exact type it is given. A bare literal would be held as a character
    // pointer, which any_cast<std::string> does not find, hence the explicit std::string.
    record->segmentationAttributes = {{"name", mapper.software_name},
                                      {"version", mapper.software_version},
                                      {"time_stamp", timeStamp},
                                      {"component", std::string("segmentation")}};
    record->segmentationSummary.status = 1;
    // The casts fix the integer kind stored for each attribute, whatever type the source member
    // has. Flags become 32-bit 0 or 1 because attribute maps have no boolean. A template length of
    // 4003 at stride 5 gives 800 events.
    record->segmentationSummary.groups["segmentation"] = {
        {"median_template", info.median},
        {"med_abs_dev_template", info.mad},
        {"duration_template", static_cast<std::uint64_t>(info.template_length)},
        {"first_sample_template", static_cast<std::uint64_t>(info.template_start)},
        {"pt_median", info.pt_median},
        {"pt_sd", info.pt_stdv},
        {"adapter_max", info.pt_mad},
        {"pt_detect_success", static_cast<std::int32_t>(info.pt_scaled ? 1 : 0)},
        {"num_events_template", events},
        {"has_template", static_cast<std::int32_t>(1)},
        {"has_complement", static_cast<std::int32_t>(0)}};

    record->basecallAttributes = {{"name", mapper.software_name},
                                  {"version", mapper.software_version},
                                  {"time_stamp", timeStamp},
                                  {"component", std::string("basecall_1d")},
                                  {"model_type", modelType}};

    // A read without a sequence still gets both summaries, but with status 5 and no data sets.
    const bool called = !read.sequence.empty();
    float stay = 0.0f;
    float step = 0.0f;
    float skip = 0.0f;
    std::vector<std::uint8_t> moves;
    // If moves are not wanted or absent, the three fractions stay 0 and no Move data set is added.
    // The emptiness test also keeps the divisor below from being 0.
    if (called && mapper.moves && !read.moves.empty()) {
        // Moves above 2 (k-mer models) count among all moves only.
        std::uint64_t counts[3] = {0, 0, 0};
        moves.reserve(read.moves.size());
        for (const std::int8_t move : read.moves) {
            moves.push_back(static_cast<std::uint8_t>(move));
            // Also guards the index into `counts`. Moves 0, 1, 1, 2, 3 give stay 0.2, step 0.4 and
            // skip 0.2, so the fractions need not add up to 1.
            if (move >= 0 && move <= 2) {
                ++counts[move];
            }
        }
        const auto all = static_cast<float>(moves.size());
        stay = static_cast<float>(counts[0]) / all;
        step = static_cast<float>(counts[1]) / all;
        skip = static_cast<float>(counts[2]) / all;
    }
    record->basecallSummary.status = called ? 1 : 5;
    record->basecallSummary.groups["basecall_1d_template"] = {
        {"called_events", events},
        {"block_stride", static_cast<std::int32_t>(read.model_stride)},
        {"mean_qscore", read.mean_qscore},
        {"strand_score", read.strand_score},
        {"sequence_length", static_cast<std::uint64_t>(read.sequence.size())},
        {"stay_prob", stay},
        {"step_prob", step},
        {"skip_prob", skip},
        {"scaling_median", info.scaling_median},
        {"scaling_med_abs_dev", info.scaling_mad}};

    if (called) {
        // Comes after the fractions are computed, because it takes the moves away.
        AddDataSets(*record, read, mapper, modelType, std::move(moves));
    }
    record->batchId = static_cast<std::uint32_t>(info.batch_id);
    return record;
}

// A read whose input is not fast5 never reaches the writer, so it is counted as done here;
// otherwise its batch would never complete while fast5 output is on. For a fast5 input nothing is
// counted here, the record is only handed over.
void Write(const AsyncCaller::ReadHolder1D& read, const FileDataHandler1D::FileMapper& mapper,
           DataAPI::BasecallWriter& writer, BatchManager& batches) {
    if (!HasFast5Output(read.info.filename)) {
        batches.fast5Completed(static_cast<std::uint32_t>(read.info.batch_id));
        return;
    }
    writer.AddBasecallData(BuildRecord(read, mapper));
}

}  // namespace DataSource::Fast5Output
