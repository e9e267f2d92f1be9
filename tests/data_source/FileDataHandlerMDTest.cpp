// The paired-read data handler: prior labels from move tables and event
// tables (the cases of the single-read call's k-mer length, reversal for the
// second strand, inconsistent tables), the choice of the newest analysis
// groups, pairs dropped for their own faults, and the handler's protocol.

#include <gtest/gtest.h>

#include <hdf5.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "TempFolder.h"
#include "common/CapturedLog.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/hdf5/H5Mutex.h"
#include "data_api/views/DataView.h"
#include "data_source/FileDataHandlerMD.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "telemetry/BasecallTelemetry.h"
#include "telemetry/TelemetryTestSupport.h"

namespace {

using DataSource::FileDataHandlerMD;
using DataSource::FilePair;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;
using skua::data_wrappers::TableField;

using Prior = FileDataHandlerMD::PriorReadInfo;

// 3-mer labels: A, C, G, T are the digits 0..3, first base most significant.
constexpr int ACG = 6, CGT = 27, GTA = 44, TAC = 49, AAC = 1, GTT = 47;

// The first argument, 5, comes back as the `model_stride` of the pairs served. The last is the
// telemetry object, so handlers built here run without telemetry; the one test that needs it
// constructs its handler itself.
std::unique_ptr<FileDataHandlerMD> NewHandler() {
    auto handler = std::make_unique<FileDataHandlerMD>(5, 1, nullptr, nullptr);
    return handler;
}

// In these cases d equals the number of bases minus the sum of the moves plus one: 6 - 6 + 1 = 1
// for the eight-event table, 5 - 3 + 1 = 3 and 7 - 3 + 1 = 5 for the three-event ones. A new case
// must keep that relation to land on the d its name gives.
TEST(FileDataHandlerMDLabels, MoveTablesOfEachKmerLength) {
    auto handler = NewHandler();
    // `ComputeMoveLabels` is called directly and no pair is ever submitted, so the loader is told
    // at once that nothing is coming.
    handler->NoMoreData();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> moves;
        std::string sequence;
        bool reverse;
        std::vector<std::int32_t> labels;
    };
    // The reversed case can be traced from the first one: its labels read backwards are TAC, TAC,
    // GTA, GTA, CGT, ACG, ACG, ACG, and the reverse complements of those are GTA, GTA, TAC, TAC,
    // ACG, CGT, CGT, CGT. AAC (0*16 + 0*4 + 1 = 1) likewise turns into GTT (2*16 + 3*4 + 3 = 47).
    const std::vector<Case> cases{
        // d = 1: the first events take the first three bases until the first
        // non-zero move, the event reaching the last base the last three.
        {"d = 1", {1, 0, 1, 1, 1, 0, 1, 1}, "ACGTAC", false, {ACG, ACG, ACG, CGT, GTA, GTA, TAC, TAC}},
        // The second strand: last event first, each 3-mer reverse-complemented.
        {"d = 1 reversed",
         {1, 0, 1, 1, 1, 0, 1, 1},
         "ACGTAC",
         true,
         {GTA, GTA, TAC, TAC, ACG, CGT, CGT, CGT}},
        {"AAC becomes GTT", {1, 1, 1}, "AAC", true, {GTT, GTT, GTT}},
        {"AAC forwards", {1, 1, 1}, "AAC", false, {AAC, AAC, AAC}},
        // d = 3: the 3-mer itself; d = 5: the middle of each 5-mer.
        {"d = 3", {1, 1, 1}, "ACGTA", false, {ACG, CGT, GTA}},
        {"d = 5", {1, 1, 1}, "ACGTACG", false, {CGT, GTA, TAC}},
    };
    for (const Case& c : cases) {
        Prior prior;
        prior.duration = 80;
        // The labels come from the second line of the Fastq text. The quality line is filled to
        // the same length so that the record is well formed.
        handler->ComputeMoveLabels(c.moves,
                                   "@read\n" + c.sequence + "\n+\n" + std::string(c.sequence.size(), '!'),
                                   prior, c.reverse);
        // Both checks carry the case name and are non-fatal, so one wrong table doesn't hide the
        // results of the others.
        EXPECT_EQ(prior.labels, c.labels) << c.name;
        // Without a stride of its own the prior takes duration / events.
        EXPECT_EQ(prior.stride, 80u / c.moves.size()) << c.name;
    }
}

// Each table here must throw, and the exact text shows which check stopped it. The order of the
// checks matters: a table meant for a later check has to pass the earlier ones first.
TEST(FileDataHandlerMDLabels, InconsistentMoveTablesAreRefused) {
    auto handler = NewHandler();
    handler->NoMoreData();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> moves;
        std::string fastq;
        std::string error;
    };
    // With d as bases - moves + 1, the first three give 4 - 3 + 1 = 2, 2 - 3 + 1 = 0 and 2 - 6 + 1
    // = -3, none of which is 1, 3 or 5. The empty table and the two-base read both come to d = 1,
    // so they get past that check and reach the later ones.
    const std::vector<Case> cases{
        {"d = 2", {1, 1, 1}, "@r\nACGT\n+\n!!!!\n", "Move dataset is inconsistent with Fastq dataset."},
        {"d = 0", {1, 1, 1}, "@r\nAC\n+\n!!\n", "Move dataset is inconsistent with Fastq dataset."},
        {"d negative", {2, 2, 2}, "@r\nAC\n+\n!!\n", "Move dataset is inconsistent with Fastq dataset."},
        {"one line only", {1, 1, 1}, "@r ACG", "Invalid Fastq dataset."},
        {"no second line end", {1, 1, 1}, "@r\nACG", "Invalid Fastq dataset."},
        {"not ACGT", {1, 1, 1}, "@r\nANG\n+\n!!!\n", "map::at"},
        {"no moves, no stride",
         {},
         "@r\n\n+\n\n",
         "The move table has no rows and the 1d basecall no stride."},
        {"shorter than a label",
         {1, 1},
         "@r\nAC\n+\n!!\n",
         "The 1d basecall is shorter than one label (2 bases)."},
        // d = 1 with a first move of 0: the last event's window would pass the end.
        {"window past the end",
         {0, 1, 1, 1},
         "@r\nACG\n+\n!!!\n",
         "Label of event 3 lies past the end of the 3-base sequence."},
    };
    for (const Case& c : cases) {
        // A fresh prior leaves the stride unset. That matters for the table without rows, where
        // deriving a stride would mean dividing 80 by 0 events.
        Prior prior;
        prior.duration = 80;
        try {
            handler->ComputeMoveLabels(c.moves, c.fastq, prior, false);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            // The whole message is compared. For the base N that is the standard library's own
            // text for a failed map lookup, which ties this case to the library in use.
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
}

// ---- fast5 files written with the project's own writers ----

struct Basecall {
    // `moves` and `sequence` are written only when `states` is empty; otherwise the call becomes
    // an event table and both are ignored.
    std::vector<std::uint8_t> moves;
    std::string sequence;
    // Rows of "model_state" when the call is an event table; its width and
    // type can be set to build broken tables.
    std::vector<std::string> states;
    // Bytes of `model_state` in each row. A 4-byte move column follows it, so the default row is 9
    // bytes long.
    std::uint64_t stateWidth = 5;
    // Changes only the type declared for the column. The bytes written are the characters of
    // `states` whatever is set here.
    DataType stateType = DataType::FixedString;
    // When empty, no `block_stride` attribute is written and the handler has to derive the stride
    // from the template duration and the number of events.
    std::optional<std::int32_t> blockStride = 5;
    // Has an effect on move tables only, since event tables are written without a Fastq dataset in
    // either case.
    bool withFastq = true;
};

// One read to write. The tests fill it by position, as in {"a1", 200, 20, 160, true, {kMoves}}, so
// the order of the fields is part of its use. By default the template covers samples 20 to 179 of
// 200, inside the read.
struct Strand {
    std::string id;
    std::size_t samples = 200;
    std::uint64_t firstSample = 20;
    std::uint64_t duration = 160;
    bool segmentation = true;
    // Each entry becomes an analysis group of its own, added in this order, so later entries are
    // the newer ones. An empty list gives a read without a basecall.
    std::vector<Basecall> basecalls;
};

// Attributes that a read needs to be loaded. `duration` is the length of the raw signal, not of
// the template segment, which is stored with the segmentation. The casts fix the integer type each
// attribute is stored with.
DataAPI::AttributeGroups Metadata(const std::string& id, std::size_t samples) {
    DataAPI::AttributeGroups metadata;
    metadata["raw_data"] = {{"read_id", id},
                            {"start_time", static_cast<unsigned long>(4000)},
                            {"duration", static_cast<unsigned int>(samples)},
                            {"start_mux", static_cast<unsigned int>(1)},
                            {"read_number", static_cast<unsigned int>(3)},
                            {"median_before", 210.5}};
    // The loading test gets its scale from here: range / digitisation = 2048 / 8192 = 0.25, with
    // offset 10. The channel number is stored as text, yet the telemetry test finds it as the
    // integer key 7.
    metadata["channel_id"] = {{"digitisation", 8192.0},
                              {"offset", 10.0},
                              {"range", 2048.0},
                              {"sampling_rate", 4000.0},
                              {"channel_number", std::string("7")}};
    metadata["tracking_id"] = {{"run_id", std::string("run1")},
                               {"exp_start_time", std::string("2026-12-01T10:00:00Z")},
                               {"flow_cell_id", std::string("F1")},
                               {"sample_id", std::string("S1")}};
    return metadata;
}

Basecall Moves(std::vector<std::uint8_t> moves, std::string sequence) {
    Basecall call;
    call.moves = std::move(moves);
    call.sequence = std::move(sequence);
    return call;
}

// Writes one basecall group: first the summary with the optional stride, then either an event
// table or a move table with its Fastq. Which of the two depends only on whether `states` is
// empty.
void AddBasecall(DataAPI::ReadData& read, const Basecall& call) {
    auto analysis = read.AddAnalysisData("Basecall_1D", {});
    DataAPI::SummaryData summary;
    summary.status = 1;
    summary.groups["basecall_1d_template"] = {{"mean_qscore", 10.0f}};
    if (call.blockStride) {
        summary.groups["basecall_1d_template"]["block_stride"] = *call.blockStride;
    }
    analysis->SetSummaryData(summary);
    if (!call.states.empty()) {
        DataView view;
        // The rows start as zeros, so a state shorter than the column is padded with NULs: "AC" in
        // a 5-byte column counts as 2 characters when read back. The move column stays 0 in all
        // rows.
        std::vector<std::uint8_t> rows(call.states.size() * (call.stateWidth + 4), 0);
        for (std::size_t i = 0; i < call.states.size(); ++i) {
            // The copy is cut at the column width, so a longer state can't run into the move
            // column of its row or past the end of the buffer.
            std::memcpy(&rows[i * (call.stateWidth + 4)], call.states[i].data(),
                        std::min<std::size_t>(call.states[i].size(), call.stateWidth));
        }
        // The view points into `rows`, which therefore has to stay alive until `AddDataSet` has
        // returned.
        view.data = rows.data();
        view.format.type = DataType::Table;
        view.format.element_size = call.stateWidth + 4;
        view.format.count = call.states.size();
        // The fields must match the layout filled above: `model_state` at offset 0 and `move`
        // directly behind it, at offset 5 for the default width.
        view.format.fields = {TableField{"model_state", call.stateType, call.stateWidth, 0},
                              TableField{"move", DataType::Int32, 4, call.stateWidth}};
        analysis->AddDataSet("BaseCalled_template/Events", view, {});
        return;
    }
    std::vector<std::uint8_t> moves = call.moves;
    DataView moveView(moves);
    analysis->AddDataSet("BaseCalled_template/Move", moveView, {});
    if (call.withFastq) {
        std::string fastq = "@r\n" + call.sequence + "\n+\n" + std::string(call.sequence.size(), '!') + "\n";
        DataView fastqView;
        fastqView.SetString(fastq);
        analysis->AddDataSet("BaseCalled_template/Fastq", fastqView, {});
    }
}

// Writes all strands into one file. `source` is local and so is destroyed on return, before a test
// renames a group or lets a handler open the same path.
void WriteFile(const std::string& path, const std::vector<Strand>& strands) {
    DataAPI::Fast5::ReadSource source(path, 4);
    for (const Strand& strand : strands) {
        auto read = source.CreateRead(strand.id);
        read->SetMetaData(Metadata(strand.id, strand.samples));
        std::vector<std::int16_t> signal(strand.samples);
        for (std::size_t i = 0; i < signal.size(); ++i) {
            // The signal just cycles through 400 to 406. The labels come from the basecall tables,
            // so its values don't matter to the tests, only its length does.
            signal[i] = static_cast<std::int16_t>(400 + (i % 7));
        }
        read->SetRawData(signal);
        // Leaving the group out gives a read whose template segment can't be located.
        if (strand.segmentation) {
            auto segmentation = read->AddAnalysisData("Segmentation", {});
            DataAPI::SummaryData summary;
            summary.status = 1;
            summary.groups["segmentation"] = {{"first_sample_template", strand.firstSample},
                                              {"duration_template", strand.duration}};
            segmentation->SetSummaryData(summary);
        }
        for (const Basecall& call : strand.basecalls) {
            AddBasecall(*read, call);
        }
    }
}

// Renames an analysis group of a read, for names the writer never makes.
void RenameAnalysis(const std::string& path, const std::string& id, const std::string& from,
                    const std::string& to) {
    // These are direct calls into the HDF5 library, so they take the mutex that the project's own
    // wrapper shares for such calls.
    std::lock_guard<std::mutex> lock(DataAPI::H5Wrapper::H5Mutex);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    // On failure this returns from the helper only; the calling test carries on with the file
    // unrenamed.
    ASSERT_GE(file, 0);
    const std::string base = "read_" + id + "/Analyses/";
    // Non-fatal on purpose of order: a failed move is reported, but the file is still closed on
    // the next line.
    EXPECT_GE(H5Lmove(file, (base + from).c_str(), file, (base + to).c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
    H5Fclose(file);
}

// Loads every submitted pair and hands out what the handler serves.
std::vector<std::unique_ptr<AsyncCaller::ReadHolderMD>> LoadAll(FileDataHandlerMD& handler,
                                                                const std::vector<FilePair>& pairs) {
    for (const FilePair& pair : pairs) {
        handler.SubmitFilePair(pair);
    }
    // Has to follow the last submission, because the handler throws on pairs submitted after it.
    // Without it the handler would not turn idle and the loop below would run to its deadline.
    handler.NoMoreData();
    std::vector<std::unique_ptr<AsyncCaller::ReadHolderMD>> served;
    // Keeps a stuck loader from hanging the test run. When the time is up the pairs served so far
    // are returned, and the size checks of the callers report the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto holder = std::make_unique<AsyncCaller::ReadHolderMD>();
        // Returns false straight away when no pair is ready, which can mean "not yet" as well as
        // "no more"; `IsActive` tells the two apart.
        if (handler.GetRead(0, *holder)) {
            served.push_back(std::move(holder));
            continue;
        }
        if (!handler.IsActive()) {
            // A last look: pairs loaded before the handler turned idle.
            auto last = std::make_unique<AsyncCaller::ReadHolderMD>();
            // A pair may become ready between the failed `GetRead` above and the `IsActive` check.
            // Once the handler is idle no further pair can appear, so draining here until false
            // catches everything.
            while (handler.GetRead(0, *last)) {
                served.push_back(std::move(last));
                last = std::make_unique<AsyncCaller::ReadHolderMD>();
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return served;
}

// The shared good basecall: 8 events, 6 bases and d = 1, with the default stride of 5. Two strands
// that both use it have equal strides and can form a pair.
const Basecall kMoves = Moves({1, 0, 1, 1, 1, 0, 1, 1}, "ACGTAC");

// Pair a takes both strands from move tables, pair b from event tables with 5-mer and 3-mer
// states. The strides within a pair must agree, which the tables are set up for.
TEST(FileDataHandlerMDLoading, PairsWithMoveAndEventTables) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    Basecall events;
    events.states = {"ACGTA", "CGTAC", "GTACG"};  // 5-mers: the middle 3-mers
    events.blockStride.reset();                   // stride = 160 / 3 events
    Basecall threeMers;
    threeMers.states = {"ACG", "CGT"};
    threeMers.stateWidth = 3;
    // Set to match the other strand of the pair, whose stride is derived as 160 / 3 = 53 in
    // integer division. Any other value would get the pair dropped.
    threeMers.blockStride = 53;
    WriteFile(file, {{"a1", 200, 20, 160, true, {kMoves}},
                     {"a2", 300, 0, 300, true, {kMoves}},
                     {"b1", 200, 20, 160, true, {events}},
                     {"b2", 200, 10, 150, true, {threeMers}}});
    auto handler = NewHandler();
    // A pair names the file of each strand, then the read id of each strand. Both strands may come
    // from the same file.
    const auto served = LoadAll(*handler, {{file, file, "a1", "a2"}, {file, file, "b1", "b2"}});
    ASSERT_EQ(served.size(), 2u);

    // Pairs are expected in the order they were submitted, with tags counting up from 0. The tag
    // belongs to the pair, so both strands carry the same one.
    const auto& a = *served[0];
    EXPECT_EQ(a.info1.read_id, "a1");
    EXPECT_EQ(a.info2.read_id, "a2");
    EXPECT_EQ(a.info1.filename, file);
    EXPECT_EQ(a.GetReadTag(), 0u);
    EXPECT_EQ(a.info2.read_tag, 0u);
    EXPECT_EQ(a.model_stride, 5u);
    EXPECT_EQ(a.info1.template_start, 20u);
    EXPECT_EQ(a.info1.template_length, 160u);
    EXPECT_EQ(a.info2.template_start, 0u);
    EXPECT_EQ(a.info2.template_length, 300u);
    // The raw signal is kept at full length, 200 samples, although the template covers only 160 of
    // them; start and length are reported beside it.
    EXPECT_EQ(a.raw1.size(), 200u);
    EXPECT_EQ(a.raw2.size(), 300u);
    EXPECT_EQ(a.label_stride, 5u);
    EXPECT_EQ(a.labels1, (std::vector<std::int32_t>{ACG, ACG, ACG, CGT, GTA, GTA, TAC, TAC}));
    EXPECT_EQ(a.labels2, (std::vector<std::int32_t>{GTA, GTA, TAC, TAC, ACG, CGT, CGT, CGT}));
    EXPECT_EQ(a.digitisation_offset, 10);
    EXPECT_FLOAT_EQ(a.pa_scale, 2048.0f / 8192.0f);

    const auto& b = *served[1];
    EXPECT_EQ(b.GetReadTag(), 1u);
    EXPECT_EQ(b.label_stride, 53u);  // 160 / 3
    // One label per row, from the middle of each 5-mer: ACGTA gives CGT, CGTAC gives GTA and GTACG
    // gives TAC.
    EXPECT_EQ(b.labels1, (std::vector<std::int32_t>{CGT, GTA, TAC}));
    // The second strand is reversed here too. Its rows ACG, CGT are read backwards as CGT, ACG,
    // and their reverse complements are ACG, CGT again, so the result looks unchanged.
    EXPECT_EQ(b.labels2, (std::vector<std::int32_t>{ACG, CGT}));
}

TEST(FileDataHandlerMDLoading, TheNewestGroupsAreUsed) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    const Basecall older = Moves({1, 1, 1}, "AAC");
    const Basecall newer = Moves({1, 1, 1}, "ACGTA");   // d = 3
    const Basecall bare = Moves({1, 1, 1, 1}, "ACGT");  // renamed to "Basecall_1D_" below
    // The three calls of r1 are written as separate groups in the order older, newer, bare, which
    // makes the last one `Basecall_1D_002`.
    WriteFile(file, {{"r1", 200, 20, 160, true, {older, newer, bare}}, {"r2", 200, 20, 160, true, {kMoves}}});
    // An empty suffix is never chosen, whatever follows in the list.
    RenameAnalysis(file, "r1", "Basecall_1D_002", "Basecall_1D_");
    auto handler = NewHandler();
    const auto served = LoadAll(*handler, {{file, file, "r1", "r2"}});
    ASSERT_EQ(served.size(), 1u);
    // The labels identify the group used: the older call would give AAC three times, and the
    // renamed one would give four labels for its four events.
    EXPECT_EQ(served[0]->labels1, (std::vector<std::int32_t>{ACG, CGT, GTA}));
}

// Each case pairs the good read ok1 with one faulty strand and checks three things: the good pairs
// around it are still served, one warning names the reason, and the pair is counted as not loaded.
TEST(FileDataHandlerMDLoading, PairsWithAFaultyStrandAreDroppedAndLoadingGoesOn) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    Basecall noFastq = kMoves;
    noFastq.withFastq = false;
    Basecall numericState;
    numericState.states = {"ACG", "CGT"};
    numericState.stateWidth = 4;
    numericState.stateType = DataType::Int32;
    Basecall shortState;
    shortState.states = {"AC", "CG"};
    Basecall corrupt;
    // The explicit length of 5 keeps the characters after the NUL, which a plain literal would
    // lose. The middle 3-mer of a 5-mer starts at index 1, exactly where the NUL sits.
    corrupt.states = {"ACGTA", std::string("A\0GTA", 5)};  // NUL where the 3-mer begins
    Basecall otherStride = kMoves;
    otherStride.blockStride = 10;
    // Two entries differ only in their segment: "outside" ends at 100 + 101 = 201, one sample past
    // the 200 available, and "empty" has a length of 0. The id "missing" used below is
    // deliberately not written.
    WriteFile(file, {{"ok1", 200, 20, 160, true, {kMoves}},
                     {"ok2", 200, 20, 160, true, {kMoves}},
                     {"nocall", 200, 20, 160, true, {}},
                     {"noseg", 200, 20, 160, false, {kMoves}},
                     {"outside", 200, 100, 101, true, {kMoves}},
                     {"empty", 200, 20, 0, true, {kMoves}},
                     {"nofastq", 200, 20, 160, true, {noFastq}},
                     {"numeric", 200, 20, 160, true, {numericState}},
                     {"short", 200, 20, 160, true, {shortState}},
                     {"corrupt", 200, 20, 160, true, {corrupt}},
                     {"stride10", 200, 20, 160, true, {otherStride}}});
    struct Case {
        const char* second;
        std::string message;
    };
    const std::vector<Case> cases{
        {"nocall", "Missing information about 1d basecall in read file."},
        {"noseg", "Missing information about segmentation in read file."},
        {"outside",
         "Template segment (first sample 100, 101 samples) is empty or outside the read's 200 samples."},
        {"empty",
         "Template segment (first sample 20, 0 samples) is empty or outside the read's 200 samples."},
        {"nofastq", "Missing 'Fastq' dataset for 1d basecall."},
        {"numeric",
         "Exception thrown extracting 1d read data: The 'model_state' field of the event table is not text."},
        {"short",
         "Exception thrown extracting 1d read data: The 'model_state' of the event table holds 2 characters; "
         "a "
         "3-mer needs at least 3."},
        {"corrupt",
         "Exception thrown extracting 1d read data: Label lookup failed, model_state table possibly "
         "corrupt."},
        {"missing", "Error loading read pair (ok1, missing): "},
        {"stride10", "have different event strides. Cannot continue."},
    };
    for (const Case& c : cases) {
        // Log and handler are new for each case, so the text searched and the count of 1 belong to
        // this faulty pair alone.
        quarro_test::CapturedLog log;
        auto handler = NewHandler();
        // The faulty pair sits between two good ones.
        const auto served =
            LoadAll(*handler,
                    {{file, file, "ok1", "ok2"}, {file, file, "ok1", c.second}, {file, file, "ok2", "ok1"}});
        ASSERT_EQ(served.size(), 2u) << c.second;
        EXPECT_EQ(served[0]->info2.read_id, "ok2");
        EXPECT_EQ(served[1]->info1.read_id, "ok2");
        const std::string text = log.Text();
        const bool stridesOnly = std::string(c.second) == "stride10";
        const bool thrown = std::string(c.second) == "missing";
        // Compares two booleans, so the prefix must be present for most cases and absent for two:
        // a stride mismatch has its own wording, and a read that doesn't exist is reported as
        // "Error loading read pair".
        EXPECT_EQ(
            text.find(std::string("Could not load read pair (ok1, ") + c.second + ")") != std::string::npos,
            !stridesOnly && !thrown)
            << c.second << "\n"
            << text;
        // One warning names the pair and says why it is dropped, and the pair
        // is counted.
        const std::string names = stridesOnly ? "different event strides" : std::string("(ok1, ") + c.second;
        const std::size_t at = text.find(names);
        ASSERT_NE(at, std::string::npos) << c.second << "\n" << text;
        // When the match is on the first line, `rfind` returns npos, and adding 1 wraps it to 0,
        // the start of the text.
        const std::size_t begin = text.rfind('\n', at) + 1;
        const std::string line = text.substr(begin, text.find('\n', at) - begin);
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the line begins with the warning prefix.
        EXPECT_EQ(line.rfind("warning: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << c.second << "\n" << line;
        EXPECT_EQ(handler->Counts().not_loaded, 1u) << c.second;
    }
}

TEST(FileDataHandlerMDLoading, AFileThatIsNoFast5DropsOnlyItsPair) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    WriteFile(file, {{"ok1", 200, 20, 160, true, {kMoves}}, {"ok2", 200, 20, 160, true, {kMoves}}});
    const std::string junk = dir.File("junk.fast5");
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the handler opens the file.
    std::ofstream(junk) << "not an HDF5 file";
    quarro_test::CapturedLog log;
    auto handler = NewHandler();
    // The broken file belongs to the first strand and is submitted first, so the good pair is
    // served only if the loader survives the error.
    const auto served = LoadAll(*handler, {{junk, file, "x", "ok2"}, {file, file, "ok1", "ok2"}});
    ASSERT_EQ(served.size(), 1u);
    EXPECT_NE(log.Text().find("Error loading read pair (x, ok2): "), std::string::npos) << log.Text();
}

TEST(FileDataHandlerMDLoading, OnlyTheFirstReadOfALoadedPairIsRegisteredWithTheTelemetry) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    WriteFile(file, {{"ok1", 200, 20, 160, true, {kMoves}},
                     {"ok2", 200, 20, 160, true, {kMoves}},
                     {"nocall", 200, 20, 160, true, {}}});
    TelemetryTest::TestParams params;
    // Declared before the handler, which holds a pointer to it, so that it is destroyed after the
    // handler.
    DataSource::BasecallTelemetry telemetry("1", params, dir.Str(), true);
    FileDataHandlerMD handler(5, 1, nullptr, &telemetry);
    // The second pair fails on its second strand: its first read is not
    // registered either.
    const auto served = LoadAll(handler, {{file, file, "ok1", "ok2"}, {file, file, "ok2", "nocall"}});
    ASSERT_EQ(served.size(), 1u);
    ASSERT_EQ(telemetry.runs.count("run1"), 1u);
    // All reads in the file share channel 7, so a count of 1 is decisive: registering both strands
    // of the good pair would give 2, and adding the first read of the failed pair would raise it
    // further.
    EXPECT_EQ(telemetry.runs.at("run1").reads_per_channel, (std::map<std::int32_t, std::int32_t>{{7, 1}}));
}

TEST(FileDataHandlerMDProtocol, PrioritiesHoldersAndPassingBack) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    WriteFile(file, {{"ok1", 200, 20, 160, true, {kMoves}}, {"ok2", 200, 20, 160, true, {kMoves}}});
    auto handler = NewHandler();
    handler->SubmitFilePair({file, file, "ok1", "ok2"});
    handler->NoMoreData();
    EXPECT_THROW(handler->SubmitFilePair({file, file, "ok1", "ok2"}), std::runtime_error);

    AsyncCaller::ReadHolderMD pair;
    AsyncCaller::ReadHolder1D single;
    // The pair was submitted without a priority and is served under 0, so asking for 1 yields
    // nothing whether or not loading has finished.
    EXPECT_FALSE(handler->GetRead(1, pair));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        // A holder of the wrong type is refused in every round, whether or not a pair is ready.
        // The refusal must not use up the pair, or the next line would never receive it.
        EXPECT_THROW(handler->GetRead(0, single), std::bad_cast);
        got = handler->GetRead(0, pair);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(got);
    EXPECT_FALSE(handler->GetRead(0, pair));  // nothing more, without blocking

    handler->PassCalledRead(pair, 0);
    EXPECT_EQ(handler->NumReadsCompleted(), 1u);
    // Both templates have 160 samples, so the pair counts one strand's length and not the sum of
    // 320. With a stride of 5 that makes 160 / 5 = 32 blocks.
    EXPECT_EQ(handler->NumSamplesCompleted(), 160u);
    EXPECT_EQ(handler->NumBlocksCompleted(), 32u);
    try {
        // A pair can be handed back only once. The second attempt is refused with the same message
        // as a pair that came from another handler.
        handler->PassCalledRead(pair, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Passed back called read from another data handler.");
    }
    pair.SetPriority(1);
    EXPECT_THROW(handler->PassCalledRead(pair, 0), std::runtime_error);
}

TEST(FileDataHandlerMDProtocol, PairsPassedBackAreCountedByWhatBecameOfThem) {
    quarro_test::TempFolder dir;
    const std::string file = dir.File("reads.fast5");
    WriteFile(file, {{"ok1", 200, 20, 160, true, {kMoves}}, {"ok2", 200, 20, 160, true, {kMoves}}});
    auto handler = NewHandler();
    // The same reads may appear in several pairs, even as both strands of one. The last pair names
    // a read that isn't in the file, so three of the four are served.
    auto served = LoadAll(*handler, {{file, file, "ok1", "ok2"},
                                     {file, file, "ok2", "ok1"},
                                     {file, file, "ok1", "ok1"},
                                     {file, file, "ok1", "absent"}});
    ASSERT_EQ(served.size(), 3u);
    // Called; uncalled because the strands did not align; aligned, but the
    // call failed (no chunks came back).
    served[0]->sequence = "ACGT";
    // One quality character per base, as for a real call. The second pair is left as it was
    // served, without an alignment or a sequence.
    served[0]->qstring = "++++";
    served[0]->strands_aligned = true;
    served[2]->strands_aligned = true;
    for (auto& pair : served) {
        handler->PassCalledRead(*pair, 0);
    }
    const FileDataHandlerMD::PairCounts counts = handler->Counts();
    EXPECT_EQ(counts.called, 1u);
    EXPECT_EQ(counts.not_aligned, 1u);
    EXPECT_EQ(counts.not_called, 1u);
    EXPECT_EQ(counts.not_loaded, 1u);
    // The pair that failed to load is counted in `not_loaded` but not as completed; the three
    // passed back are, whatever their outcome.
    EXPECT_EQ(handler->NumReadsCompleted(), 3u);
}

// Polls because the loader ends in its own time after `NoMoreData`. The deadline turns a loader
// that never stops into a failed check instead of a hang.
TEST(FileDataHandlerMDProtocol, NoMoreDataWithNothingSubmittedEndsTheLoader) {
    auto handler = NewHandler();
    handler->NoMoreData();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handler->IsActive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(handler->IsActive());
    EXPECT_EQ(handler->NumPendingPairs(), 0u);
}

}  // namespace
