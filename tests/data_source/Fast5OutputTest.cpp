/*
 * Checks how a called read becomes fast5 output, in two stages. BuildRecord turns a ReadHolder1D
 * and the mapper's settings into a BasecallData record in memory; MapFile, Write, the writer and
 * the BatchManager then bring such records into a copy of the input file. CalledRead supplies a
 * read with values for all data sets, and the tests clear or change single fields to see what the
 * record leaves out or reports differently. The last test runs the whole path and reads the copy
 * back through a ReadSource to compare it with what went in.
 */
#include "data_source/Fast5Output.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturedLog.h"
#include "common/FastQRecord.h"
#include "data_api/BasecallWriter.h"
#include "data_api/fast5/BasecallWriter.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/types/AnyToNumber.h"
#include "data_api/views/CompressedDataView.h"
#include "data_source/BatchManager.h"
#include "data_source/OutputTestSupport.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using data_source_test::TempFolder;
using DataSource::Fast5Output::BuildRecord;
using skua::data_wrappers::CompressedDataView;
namespace stdfs = std::filesystem;

// Copies input files into a workspace, as the basecaller's mapper does.
class CopyingMapper : public DataSource::FileDataHandler1D::FileMapper {
public:
    // The names and switches are fields of the base class. BuildRecord copies software_name into
    // the analysis attributes, and the three switches decide which data sets besides Fastq it
    // builds. They start switched on so that a test can turn them off.
    explicit CopyingMapper(stdfs::path workspace) : workspace(std::move(workspace)) {
        software_name = "test caller";
        software_version = "1.0";
        moves = trace = mod_base = true;
    }
    // The folder is made on first use, and an older copy of the same name is replaced. Only the
    // file name of the input is kept, so the copy lies directly in the workspace. The counter lets
    // a test see whether a file was mapped at all.
    std::string MapPath(const std::string& input) override {
        ++calls;
        stdfs::create_directories(workspace);
        const stdfs::path target = workspace / stdfs::path(input).filename();
        stdfs::copy_file(input, target, stdfs::copy_options::overwrite_existing);
        return target.string();
    }
    stdfs::path workspace;
    int calls = 0;
};

float Number(const DataAPI::AttributeMap& map, const std::string& name) {
    return DataAPI::AnyToNumber<float>(map.at(name));
}
// The cast needs the exact stored type, so an attribute held as anything but std::string throws.
std::string Text(const DataAPI::AttributeMap& map, const std::string& name) {
    return boost::any_cast<std::string>(map.at(name));
}

AsyncCaller::ReadHolder1D CalledRead(const std::string& readId = "a1-read") {
    AsyncCaller::ReadHolder1D read;
    read.info.read_id = readId;
    read.info.run_id = "run";
    read.info.filename = "in/multi_read.fast5";
    read.info.batch_id = 3;
    read.info.template_start = 20;
    // 4001 is no multiple of the stride of 5, so the event count has to drop a remainder: 4001 / 5
    // gives 800.
    read.info.template_length = 4001;
    read.info.median = 90.5f;
    read.info.pt_scaled = true;
    read.model_stride = 5;
    read.state_length = 5;
    read.sequence = "ACGTAC";
    // One quality character per base. BuildRecord throws when a read has bases but no qualities.
    read.qstring = "!!#$%&";
    read.mean_qscore = 11.5f;
    // One stay, two steps and one skip among four entries give the shares 0.25, 0.5 and 0.25.
    read.moves = {0, 1, 1, 2};
    // 300 rows of 8 columns and 5 values more, which fill no row.
    read.state_probs.assign(8 * 300 + 5, 7);
    read.posterior_columns = 8;
    // 200 rows of 8 columns. The values rise in steps of 0.25 and start again after 41 entries, so
    // both ends of the range occur many times.
    for (int i = 0; i < 8 * 200; ++i) {
        read.posteriors.push_back(static_cast<float>(i % 41) / 4.0f);  // 0 to 10
    }
    // The number of letters is the column count of the modified base table, so the 600
    // probabilities below form 100 rows of 6.
    read.output_alphabet = "ACGTmh";
    read.modified_base_long_names = "5mC 5hmC";
    read.mod_probs.assign(6 * 100, 200);
    return read;
}

// The names keep the order in which the record holds its data sets, so comparing the result also
// checks that order.
std::vector<std::string> DataSetNames(const DataAPI::BasecallData& record) {
    std::vector<std::string> names;
    for (const auto& [storage, view] : record.dataSets) {
        names.push_back(Text(view->attributes, "_name_"));
    }
    return names;
}

// The reference points to a view held by the record, so it is valid only while the record lives. A
// name that is not there throws with that name in the message.
const skua::data_wrappers::DataView& DataSetView(const DataAPI::BasecallData& record,
                                                 const std::string& name) {
    for (const auto& [storage, view] : record.dataSets) {
        if (Text(view->attributes, "_name_") == name) {
            return *view;
        }
    }
    throw std::runtime_error("no data set " + name);
}

// The reference cast throws if the data set is not a compressed view, so a call also checks the
// kind of storage. The chunk size is in bytes and is divided by the element size to give elements.
std::uint64_t ChunkElements(const DataAPI::BasecallData& record, const std::string& name) {
    const auto& view = dynamic_cast<const CompressedDataView&>(DataSetView(record, name));
    return view.chunks->chunkSize / view.format.element_size;
}

TEST(Fast5OutputTest, ACalledReadGetsBothAnalysesAndAllDataSets) {
    const CopyingMapper mapper("unused");
    const auto read = CalledRead();
    const auto record = BuildRecord(read, mapper);

    EXPECT_EQ(record->readId, "a1-read");
    EXPECT_EQ(record->batchId, 3u);
    EXPECT_EQ(Text(record->segmentationAttributes, "component"), "segmentation");
    EXPECT_EQ(Text(record->segmentationAttributes, "name"), "test caller");
    EXPECT_EQ(Text(record->basecallAttributes, "model_type"), "transducer");
    // Both analyses have to share one time stamp; reading the clock separately for each could give
    // two different seconds.
    EXPECT_EQ(Text(record->basecallAttributes, "time_stamp"),
              Text(record->segmentationAttributes, "time_stamp"));
    EXPECT_EQ(Text(record->basecallAttributes, "time_stamp").size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ

    const auto& segmentation = record->segmentationSummary.groups.at("segmentation");
    EXPECT_EQ(record->segmentationSummary.status, 1);
    // The casts check the stored types as well: a count held as another integer type would throw
    // here instead of comparing equal.
    EXPECT_EQ(boost::any_cast<std::uint64_t>(segmentation.at("num_events_template")), 800u);
    EXPECT_EQ(boost::any_cast<std::uint64_t>(segmentation.at("first_sample_template")), 20u);
    EXPECT_EQ(boost::any_cast<std::int32_t>(segmentation.at("pt_detect_success")), 1);
    EXPECT_FLOAT_EQ(boost::any_cast<float>(segmentation.at("median_template")), 90.5f);

    const auto& basecall = record->basecallSummary.groups.at("basecall_1d_template");
    EXPECT_EQ(record->basecallSummary.status, 1);
    EXPECT_EQ(boost::any_cast<std::uint64_t>(basecall.at("called_events")), 800u);
    EXPECT_EQ(boost::any_cast<std::int32_t>(basecall.at("block_stride")), 5);
    EXPECT_EQ(boost::any_cast<std::uint64_t>(basecall.at("sequence_length")), 6u);
    EXPECT_FLOAT_EQ(boost::any_cast<float>(basecall.at("stay_prob")), 0.25f);
    EXPECT_FLOAT_EQ(boost::any_cast<float>(basecall.at("step_prob")), 0.5f);
    EXPECT_FLOAT_EQ(boost::any_cast<float>(basecall.at("skip_prob")), 0.25f);

    EXPECT_EQ(DataSetNames(*record),
              (std::vector<std::string>{"Fastq", "Move", "Trace", "StateData", "ModBaseProbs"}));
    EXPECT_EQ(Text(DataSetView(*record, "Move").attributes, "table_version"), "transducer_move_table_v0.1");
    const auto& trace = DataSetView(*record, "Trace");
    EXPECT_EQ(trace.format.rows, 300u);  // the 5 elements beyond whole rows stay outside
    EXPECT_FLOAT_EQ(boost::any_cast<float>(trace.attributes.at("offset")), 0.0f);
    // A stored trace value of 255 reads as 1, and the 7 used here as 7 / 255, about 0.027.
    EXPECT_FLOAT_EQ(boost::any_cast<float>(trace.attributes.at("scale")), 1.0f / 255.0f);
    // Both chunks come to 128 rows here: 128 * 8 = 1024 and 128 * 6 = 768. The two tables do not
    // share a rule, because rounding 1024 up to whole rows, as the state data does, would give
    // 1026 for six columns.
    EXPECT_EQ(ChunkElements(*record, "StateData"), 1024u);
    EXPECT_EQ(ChunkElements(*record, "ModBaseProbs"), 768u);
    const auto& mods = DataSetView(*record, "ModBaseProbs");
    EXPECT_EQ(mods.format.columns, 6u);
    EXPECT_EQ(Text(mods.attributes, "output_alphabet"), "ACGTmh");
    EXPECT_EQ(Text(mods.attributes, "modified_base_long_names"), "5mC 5hmC");
    const auto& fastq = DataSetView(*record, "Fastq");
    // The expected text is made with the same helpers from the read's own info, so this checks
    // that the right header, bases and qualities were put together, not the fastq format itself.
    EXPECT_EQ(*fastq.string_target,
              Common::FastQRecord(Common::BuildFastqHeader(read.info), "ACGTAC", "!!#$%&").ToFastqText());
}

TEST(Fast5OutputTest, RecordsFollowTheCallAndTheSwitches) {
    CopyingMapper mapper("unused");
    {
        // No call: both analyses and summaries, no data sets.
        auto read = CalledRead();
        // Both strings have to go: bases alone would make BuildRecord throw, as a later block
        // shows.
        read.sequence.clear();
        read.qstring.clear();
        const auto record = BuildRecord(read, mapper);
        EXPECT_EQ(record->segmentationSummary.status, 1);
        EXPECT_EQ(record->basecallSummary.status, 5);
        const auto& basecall = record->basecallSummary.groups.at("basecall_1d_template");
        EXPECT_EQ(boost::any_cast<std::uint64_t>(basecall.at("sequence_length")), 0u);
        // The read still has its moves, but without a call no shares are derived from them.
        EXPECT_EQ(boost::any_cast<float>(basecall.at("stay_prob")), 0.0f);
        EXPECT_TRUE(record->dataSets.empty());
    }
    {
        // A flip-flop model's tables say so.
        auto read = CalledRead();
        // A state length of 1 selects the flip-flop names; the 5 that CalledRead sets selects the
        // transducer names.
        read.state_length = 1;
        const auto record = BuildRecord(read, mapper);
        EXPECT_EQ(Text(record->basecallAttributes, "model_type"), "flipflop");
        EXPECT_EQ(Text(DataSetView(*record, "StateData").attributes, "table_version"),
                  "flipflop_state_table_v0.1");
    }
    {
        // Column counts that cannot shape a matrix leave those data sets out.
        auto read = CalledRead();
        // This is the column count of StateData only. Trace stays in the record because its 8
        // columns do not come from this field.
        read.posterior_columns = 0;
        // With no letters ModBaseProbs would have zero columns.
        read.output_alphabet.clear();
        quarro_test::CapturedLog log;
        const auto record = BuildRecord(read, mapper);
        EXPECT_EQ(DataSetNames(*record), (std::vector<std::string>{"Fastq", "Move", "Trace"}));
    }
    {
        // A read without a model stride has no events, never a division by zero.
        auto read = CalledRead();
        read.model_stride = 0;
        const auto record = BuildRecord(read, mapper);
        EXPECT_EQ(boost::any_cast<std::uint64_t>(
                      record->basecallSummary.groups.at("basecall_1d_template").at("called_events")),
                  0u);
    }
    {
        // Bases without qualities cannot form a fastq record: nothing is built.
        auto read = CalledRead();
        read.qstring.clear();
        EXPECT_THROW(BuildRecord(read, mapper), std::runtime_error);
    }
    // The switches go off last because the blocks above share this mapper and need them on.
    mapper.moves = mapper.trace = mapper.mod_base = false;
    const auto record = BuildRecord(CalledRead(), mapper);
    EXPECT_EQ(DataSetNames(*record), std::vector<std::string>{"Fastq"});
    // Switching the moves off also takes away the shares derived from them, although the read
    // still has its moves.
    EXPECT_EQ(
        boost::any_cast<float>(record->basecallSummary.groups.at("basecall_1d_template").at("step_prob")),
        0.0f);
}

TEST(Fast5OutputTest, StateDataChunksHoldWholeRows) {
    const CopyingMapper mapper("unused");
    // The expected size is 1024 elements rounded up to whole rows: 40 columns need 26 rows, which
    // is 1040, and 3 columns need 342 rows, which is 1026. Rows of 8 and of 1 divide 1024 evenly.
    for (const auto& [columns, chunk] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8, 1024}, {40, 1040}, {3, 1026}, {1, 1024}}) {
        auto read = CalledRead();
        // The 1600 values stay the same, so 3 columns leave one value over. The chunk size depends
        // on the columns and not on how many rows there are.
        read.posterior_columns = columns;
        EXPECT_EQ(ChunkElements(*BuildRecord(read, mapper), "StateData"), chunk) << columns;
    }
}

// The state data and the fastq text as a reader of the written file finds them.
struct WrittenRead {
    std::vector<std::int16_t> states;
    float offset = 0.0f;
    float scale = 0.0f;
    std::string fastq;
    std::vector<DataAPI::NamedPath> analyses;
};

// Opens the file anew, so what it returns comes from the written file and not from the objects
// that wrote it.
WrittenRead ReadBack(const std::string& file, const std::string& readId) {
    DataAPI::Fast5::ReadSource source(file, 1);
    auto read = source.GetRead(readId);
    WrittenRead result;
    result.analyses = read->GetAnalysisList();
    auto basecall = read->GetAnalysisData({"Basecall_1D_000", "Basecall_1D_000"});
    auto states = basecall->GetDataSet({"StateData", "BaseCalled_template/StateData"});
    // The vector gets its final size before the view is made over it, because the view writes into
    // the vector's memory and a later resize could move that memory.
    result.states.resize(states->format.count);
    skua::data_wrappers::DataView view(result.states);
    // The stored format gives the flat vector the rows and columns of the data set.
    view.format = states->format;
    states->GetData(view);
    result.offset = Number(states->attributes, "offset");
    result.scale = Number(states->attributes, "scale");
    skua::data_wrappers::DataView text;
    // For text the view is tied to a string, and GetData fills that string.
    text.SetString(result.fastq);
    basecall->GetDataSet({"Fastq", "BaseCalled_template/Fastq"})->GetData(text);
    return result;
}

// The whole way: the loader assigns the file, workers queue records, the
// writer thread writes them into the copy, and the batch completes only
// once its reads are in fastq and fast5.
TEST(Fast5OutputTest, CalledReadsLandInTheFast5CopyAndCompleteTheirBatch) {
    TempFolder save;
    // The copy keeps the file name of its input, so the input needs a folder apart from the
    // workspace.
    const stdfs::path input = save.Path() / "in" / "multi_read.fast5";
    stdfs::create_directories(input.parent_path());
    stdfs::copy_file(QUARRO_TEST_DATA_DIR "/data_api/fast5/multi_read.fast5", input);
    // This is only a path and no file is created for it. That works because a raw file is not
    // passed on to the mapper, whose copy_file would throw.
    const stdfs::path brf = save.Path() / "in" / "raw.brf";

    quarro_test::CapturedLog log;
    // With fast5 output on, batch 0 waits for its three reads on both sides, and this includes the
    // raw read that has no fast5 copy.
    auto batches = std::make_shared<DataSource::BatchManager>(10, 0, true);
    CopyingMapper mapper(save.Path() / "workspace");
    DataAPI::Fast5::BasecallWriter writer([batches](std::uint32_t batch) { batches->fast5Completed(batch); },
                                          100);
    writer.Start();

    // As the loader does: the file mapped to its copy, the copy given the
    // file's reads; a raw read file gets no copy.
    const std::vector<std::string> ids = {"a1-read", "b2-read"};
    batches->addFile(input.string(), ids);
    const auto copyOfInput = DataSource::Fast5Output::MapFile(mapper, input.string());
    ASSERT_TRUE(copyOfInput);
    writer.AssignReads(*copyOfInput, ids);
    batches->addFile(brf.string(), {"raw-read"});
    EXPECT_FALSE(DataSource::Fast5Output::MapFile(mapper, brf.string()));
    EXPECT_EQ(mapper.calls, 1);
    // Not warned about here: the run warns once with the count.
    EXPECT_EQ(log.Text().find("raw.brf"), std::string::npos);
    // An open batch does not complete, so it is closed before the reads are reported.
    batches->closeCurrentBatch();

    auto varied = CalledRead("a1-read");
    auto constant = CalledRead("b2-read");
    // Equal values leave a span of 0, from which no scale can be derived, so this read takes the
    // path with the fixed scale checked at the end.
    constant.posteriors.assign(constant.posteriors.size(), 0.125f);
    auto raw = CalledRead("raw-read");
    for (auto* read : {&varied, &constant, &raw}) {
        // The reads name the input and not its copy. The target of a read was already settled by
        // AssignReads.
        read->info.filename = read == &raw ? brf.string() : input.string();
        read->info.batch_id = 0;
    }
    for (auto* read : {&varied, &constant, &raw}) {
        // The raw read has no copy to be written into, yet its batch waits for it on the fast5
        // side too. Write is given the batch manager, so that side can be reported without the
        // writer.
        DataSource::Fast5Output::Write(*read, mapper, writer, *batches);
        batches->readCompleted(0);
    }
    // Records are written on the writer's thread, so the copy and the log are examined only after
    // Finish.
    writer.Finish(true);
    EXPECT_EQ(writer.NumReadsFailed(), 0u);
    EXPECT_NE(log.Text().find("Completed batch 0"), std::string::npos);

    const std::string copy = (save.Path() / "workspace" / "multi_read.fast5").string();
    const WrittenRead first = ReadBack(copy, "a1-read");
    EXPECT_EQ(first.analyses, (std::vector<DataAPI::NamedPath>{{"Basecall_1D_000", "Basecall_1D_000"},
                                                               {"Segmentation_000", "Segmentation_000"}}));
    EXPECT_EQ(first.fastq,
              Common::FastQRecord(Common::BuildFastqHeader(varied.info), varied.sequence, varied.qstring)
                  .ToFastqText());
    // State data in [0, 10]: the full 16-bit span, and the values come back.
    EXPECT_FLOAT_EQ(first.scale, 10.0f / 64000.0f);
    EXPECT_EQ(first.offset, 32000.0f);
    // This has to stop the test on a mismatch, because the loop below uses one index for both
    // vectors.
    ASSERT_EQ(first.states.size(), varied.posteriors.size());
    EXPECT_EQ(*std::min_element(first.states.begin(), first.states.end()), -32000);
    // Float arithmetic may leave the top value one step short of 32000.
    EXPECT_GE(*std::max_element(first.states.begin(), first.states.end()), 31999);
    for (std::size_t i = 0; i < first.states.size(); ++i) {
        // Two steps of tolerance are about 0.0003, far below the 0.25 between neighbouring input
        // values.
        ASSERT_NEAR((first.states[i] + first.offset) * first.scale, varied.posteriors[i], 2 * first.scale);
    }
    // Constant state data: scale 1, all zeros, the offset gives the value back.
    const WrittenRead second = ReadBack(copy, "b2-read");
    EXPECT_EQ(second.scale, 1.0f);
    EXPECT_EQ(second.offset, 0.125f);
    EXPECT_EQ(std::count(second.states.begin(), second.states.end(), 0),
              static_cast<std::ptrdiff_t>(second.states.size()));
    // The untouched input stays as it was.
    DataAPI::Fast5::ReadSource original(input.string(), 1);
    EXPECT_TRUE(original.GetRead("a1-read")->GetAnalysisList().empty());
    // Other HDF5 tools read the copy.
    if (std::system("h5dump --version > /dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("h5dump -H '" + copy + "' > /dev/null 2>&1").c_str()), 0);
    }
}

}  // namespace
