/*
 * Pairs two reads of the input, usually the two strands of one molecule, and feeds them to the
 * pipeline as one holder with a prior 3-mer label for each row of their earlier 1D basecall.
 * Submitted pairs wait in one list; loadRead takes them one at a time, fills signal and labels for
 * both strands and moves the pair to a bounded second list. GetRead hands it out under a tag, and
 * PassCalledRead accepts back only tags still in flight, then counts the outcome. One mutex guards
 * both lists and another the tags. A pair that fails on the way is counted and logged, and the
 * rest go on.
 */
#include "data_source/FileDataHandlerMD.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "common/logger/Log.h"
#include "data_api/fast5/ChildFileCheck.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/views/DataView.h"
#include "pipeline/ReadHolderMD.h"
#include "telemetry/BasecallTelemetry.h"

namespace DataSource {

namespace {

using Common::logging::EscapeForLog;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;

// Length in bases of every label: the k-mer table is built for it, and both label routines cut
// exactly this many characters from their input.
constexpr std::uint16_t kLabelLength = 3;

// Of the analyses whose names begin with `prefix`, the one whose next three
// characters compare greatest; the bound "///" lies below every suffix of
// digits (and above the empty one), and of equal suffixes the first listed
// wins.
const DataAPI::NamedPath* NewestAnalysis(const std::vector<DataAPI::NamedPath>& analyses,
                                         const std::string& prefix) {
    const DataAPI::NamedPath* chosen = nullptr;
    std::string best = "///";
    for (const auto& entry : analyses) {
        if (entry.name.compare(0, prefix.size(), prefix) != 0 || entry.name.size() < prefix.size()) {
            continue;
        }
        // Three characters at most take part, compared as text: of "Segmentation_000" and
        // "Segmentation_002" the second wins, and a suffix "0010" counts as "001".
        const std::string suffix = entry.name.substr(prefix.size(), 3);
        if (suffix > best) {
            best = suffix;
            chosen = &entry;
        }
    }
    return chosen;
}

// The result points into the analysis's own list, so it is valid only while that analysis lives
// and the list is unchanged. Null means no data set has exactly this name.
const DataAPI::NamedPath* DataSetNamed(const DataAPI::AnalysisData& analysis, const std::string& name) {
    for (const auto& entry : analysis.data_sets) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// A missing attribute makes at() throw; loadReadAndLabels catches that and turns it into the
// strand's failure reason. Optional attributes must therefore be tested with count() first.
std::uint64_t NumberAttribute(const DataAPI::AttributeMap& group, const std::string& name) {
    return FileDataHandler::AnyToNumber<std::uint64_t>(group.at(name));
}

// Anything but the four upper-case bases passes through unchanged, so whether such a k-mer is
// accepted is left to the table lookup in label().
char Complement(char base) {
    switch (base) {
    case 'A':
        return 'T';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    case 'T':
        return 'A';
    default:
        return base;
    }
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about a literal
// put in front of a temporary string.
std::string PairText(const std::string& file1, const std::string& id1, const std::string& file2,
                     const std::string& id2) {
    std::string text = "(";
    text += EscapeForLog(FileDataHandler::QuotedFileName(file1));
    text += " ";
    text += EscapeForLog(id1);
    text += ", ";
    text += EscapeForLog(FileDataHandler::QuotedFileName(file2));
    text += " ";
    text += EscapeForLog(id2);
    text += ")";
    return text;
}

// Built from the submitted pair rather than from the loaded strands, so it can name a pair whose
// files were never opened.
std::string IdsText(const FilePair& pair) {
    std::string text = "(";
    text += EscapeForLog(pair.first_read_id);
    text += ", ";
    text += EscapeForLog(pair.second_read_id);
    text += ")";
    return text;
}

}  // namespace

FileDataHandlerMD::FileDataHandlerMD(std::uint64_t modelStride_, std::uint64_t /*numCallers*/,
                                     std::unique_ptr<AsyncCaller::FileProcessor> processor,
                                     BasecallTelemetry* telemetry_)
    : FileDataHandler(modelStride_, std::move(processor), AsyncCaller::READ_PAIR), telemetry(telemetry_) {
    // The table is built before the loader starts, so that the loader alone
    // reads it afterwards.
    kmerIndex = &GetKmerIndexMap(kLabelLength);
    // Stays the last step: the loader may run at once and uses the telemetry pointer and the k-mer
    // table, which must be set by then.
    startWorkerThread();
}

// Joined here and not left to the base class, because this class's lists, mutexes and file cache
// are destroyed right after this body and the loader still uses them.
FileDataHandlerMD::~FileDataHandlerMD() { JoinWorkerThread(); }

// Pairs are loaded in the order of submission. All of them must be submitted before NoMoreData; a
// later call throws and adds nothing.
void FileDataHandlerMD::SubmitFilePair(const FilePair& pair) {
    if (noMoreData) {
        throw std::runtime_error("Attempted to submit a file pair after calling NoMoreData().");
    }
    std::lock_guard<std::mutex> lock(listMutex);
    pendingPairs.push_back(pair);
}

// Sets the flag and returns at once. Pairs already submitted are still loaded and handed out;
// loadRead ends the loading when it finds both lists empty.
void FileDataHandlerMD::NoMoreData() { noMoreData.exchange(true); }

// Counts the pairs the loader has not picked up yet. One being loaded, or loaded and waiting for
// GetRead, is no longer among them.
std::uint64_t FileDataHandlerMD::NumPendingPairs() {
    std::lock_guard<std::mutex> lock(listMutex);
    return pendingPairs.size();
}

// Each path is checked in a child process once and the outcome kept: an empty entry for a usable
// file, otherwise the reason. Later pairs naming a bad file fail at once with the same reason. The
// cache has no lock, as only the loader's path through loadRead reaches it.
void FileDataHandlerMD::checkFile(const std::string& path) {
    auto found = checkedFiles.find(path);
    if (found == checkedFiles.end()) {
        found = checkedFiles.emplace(path, DataAPI::Fast5::CheckFileInChildProcess(path)).first;
    }
    if (found->second) {
        throw std::runtime_error("Cannot open file " + path + ": " + *found->second + ".");
    }
}

// Handles at most one pair per call. True means a pair was taken from the pending list, whether or
// not it could be loaded; false means there was nothing to do now, or that loading has ended.
bool FileDataHandlerMD::loadRead() {
    FilePair pair;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        // The loaded list must be empty as well, so the flags below stay set until the pipeline
        // has taken the last pair, not merely until the last file was read.
        if (noMoreData && pendingPairs.empty() && loadedPairs.empty()) {
            active = false;
            running = false;
            return false;
        }
        // This function alone adds to the loaded list, one pair per call, so the limit tested here
        // still holds when the pair is queued later, although the mutex is released in between.
        if (loadedPairs.size() >= kMaxLoadedPairs || pendingPairs.empty()) {
            return false;
        }
        pair = std::move(pendingPairs.front());
        pendingPairs.pop_front();
    }

    // From here to the final push the list mutex is not held, so slow file reading blocks neither
    // SubmitFilePair nor GetRead.
    auto loaded = std::make_unique<LoadedPair>();
    bool keep = false;
    bool thrown = false;
    std::string reason1;
    std::string reason2;
    {
        std::unique_ptr<DataAPI::Fast5::ReadSource> source1;
        std::unique_ptr<DataAPI::Fast5::ReadSource> source2;
        std::shared_ptr<DataAPI::ReadData> read1;
        std::shared_ptr<DataAPI::ReadData> read2;
        try {
            // Both files pass the child-process check before this process opens either, so a bad
            // second file also stops the first from being opened for this pair.
            checkFile(pair.first_file);
            checkFile(pair.second_file);
            source1 = std::make_unique<DataAPI::Fast5::ReadSource>(pair.first_file, 1);
            // Both strands usually sit in one file; it is opened once.
            DataAPI::Fast5::ReadSource* from2 = source1.get();
            if (pair.second_file != pair.first_file) {
                source2 = std::make_unique<DataAPI::Fast5::ReadSource>(pair.second_file, 1);
                from2 = source2.get();
            }
            read1 = source1->GetRead(pair.first_read_id);
            read2 = from2->GetRead(pair.second_read_id);
            // The second strand is tried even when the first has failed, so that the warning can
            // give both reasons. Its labels are made with reverse set, which turns them into the
            // first strand's direction.
            const bool ok1 = loadReadAndLabels(read1, loaded->first, loaded->first_prior, false, &reason1);
            const bool ok2 = loadReadAndLabels(read2, loaded->second, loaded->second_prior, true, &reason2);
            loaded->first.info.filename = source1->file_name;
            loaded->second.info.filename = from2->file_name;
            if (ok1 && ok2) {
                keep = true;
                // A pair is registered as one read, described by its first strand, and only when
                // both strands loaded.
                if (telemetry != nullptr) {
                    telemetry->RegisterRead(read1->metadata, static_cast<std::int32_t>(read1->duration),
                                            read1->start_time, static_cast<float>(read1->sampling_rate));
                }
            }
        } catch (const std::exception& e) {
            // Notes that the exception has been logged, so the warning further down, meant for
            // strands that failed with a reason, is not given as well.
            thrown = true;
            QLOG_WARNING << "Error loading read pair " << IdsText(pair) << ": " << EscapeForLog(e.what());
        } catch (...) {
            thrown = true;
            QLOG_WARNING << "Unknown error loading read pair " << IdsText(pair) << ".";
        }
        // The reads go before the files that hold them.
        read1.reset();
        read2.reset();
        source2.reset();
        source1.reset();
    }

    if (keep) {
        std::lock_guard<std::mutex> lock(listMutex);
        loadedPairs.push_back(std::move(loaded));
        return true;
    }
    // Covers pairs that failed by exception and by reason alike. GetRead adds to the same counter
    // when the strides of a loaded pair differ.
    ++pairsNotLoaded;
    if (!thrown) {
        // The strands' reasons are the only trace of the pair left: they go
        // with the warning.
        std::string text = "Could not load read pair ";
        text += IdsText(pair);
        text += ".";
        // A strand that loaded left its reason empty and is passed over. If only the second
        // failed, the text reads "Could not load read pair (a, b). The second strand: ..." with
        // its reason.
        for (const auto& [strand, reason] : {std::pair{"first", &reason1}, std::pair{"second", &reason2}}) {
            if (!reason->empty()) {
                text += " The ";
                text += strand;
                text += " strand: ";
                text += *reason;
            }
        }
        QLOG_WARNING << text;
    }
    // True although nothing was queued: the pair has been dealt with, and the next one can be
    // tried.
    return true;
}

bool FileDataHandlerMD::loadReadAndLabels(const std::shared_ptr<DataAPI::ReadData>& read,
                                          AsyncCaller::ReadHolder1D& holder, PriorReadInfo& prior,
                                          bool reverse, std::string* reason) {
    // Every failure of a strand leaves through here. With a reason pointer the text goes to the
    // caller, which logs it with the pair's ids; without one it is logged here.
    const auto fail = [reason](const std::string& text) {
        if (reason != nullptr) {
            *reason = text;
        } else {
            QLOG_INFO << text;
        }
        return false;
    };
    try {
        // Comes first because the check of the template segment below needs the number of samples
        // in the holder's signal.
        if (!FillReadInfo(read, holder)) {
            return fail("The read's description or signal could not be read.");
        }
        const std::vector<DataAPI::NamedPath> analyses = read->GetAnalysisList();

        const DataAPI::NamedPath* segmentationName = NewestAnalysis(analyses, "Segmentation_");
        if (segmentationName == nullptr) {
            return fail("Missing information about segmentation in read file.");
        }
        {
            auto segmentation = read->GetAnalysisData(*segmentationName);
            const DataAPI::AttributeMap& group = segmentation->summary.groups.at("segmentation");
            prior.first_sample = NumberAttribute(group, "first_sample_template");
            prior.duration = NumberAttribute(group, "duration_template");
        }
        // The pre-aligner and the chunk cutter read the signal over this
        // segment: it must hold samples and lie inside the signal.
        const std::uint64_t samples = holder.raw.size();
        // The order of the tests keeps the unsigned subtraction from wrapping. With 1000 samples,
        // a first sample of 1200 is refused before 1000 - 1200 is computed; a first sample of 400
        // with a duration of 700 is refused because 700 exceeds the 600 samples left.
        if (prior.duration == 0 || prior.first_sample > samples ||
            prior.duration > samples - prior.first_sample) {
            return fail("Template segment (first sample " + std::to_string(prior.first_sample) + ", " +
                        std::to_string(prior.duration) + " samples) is empty or outside the read's " +
                        std::to_string(samples) + " samples.");
        }

        const DataAPI::NamedPath* basecallName = NewestAnalysis(analyses, "Basecall_1D_");
        if (basecallName == nullptr) {
            return fail("Missing information about 1d basecall in read file.");
        }
        auto basecall = read->GetAnalysisData(*basecallName);
        const DataAPI::AttributeMap& group = basecall->summary.groups.at("basecall_1d_template");
        prior.stride = 0;
        // A block stride is preferred to an event stride. If neither is present the stride stays
        // 0, which tells the label routines to derive it from the segment's duration and the
        // number of rows.
        if (group.count("block_stride") != 0) {
            prior.stride = NumberAttribute(group, "block_stride");
        } else if (group.count("event_stride") != 0) {
            prior.stride = NumberAttribute(group, "event_stride");
        }

        // An event table names the k-mer of each row directly, so it is used whenever there is
        // one; the move table and the sequence are then not looked at.
        if (const DataAPI::NamedPath* events = DataSetNamed(*basecall, "Events")) {
            auto data = basecall->GetDataSet(*events);
            ComputePriorLabels(*data, prior, reverse);
            return true;
        }
        const DataAPI::NamedPath* moveName = DataSetNamed(*basecall, "Move");
        if (moveName == nullptr) {
            return fail("Missing 'Move' dataset for 1d basecall.");
        }
        const DataAPI::NamedPath* fastqName = DataSetNamed(*basecall, "Fastq");
        if (fastqName == nullptr) {
            return fail("Missing 'Fastq' dataset for 1d basecall.");
        }
        auto moveData = basecall->GetDataSet(*moveName);
        // Sized to the row count before the view is made over it, since the data is read into this
        // buffer, one byte per row.
        std::vector<std::uint8_t> moves(moveData->format.count);
        DataView moveView(moves);
        moveData->GetData(moveView);
        std::string fastq;
        DataView fastqView;
        fastqView.SetString(fastq);
        basecall->GetDataSet(*fastqName)->GetData(fastqView);
        ComputeMoveLabels(moves, fastq, prior, reverse);
        return true;
    } catch (const std::exception& e) {
        return fail("Exception thrown extracting 1d read data: " + EscapeForLog(e.what()));
    } catch (...) {
        return fail("Unknown exception thrown extracting 1d read data.");
    }
}

// Reads exactly three characters and needs no terminator, so the caller must make sure they exist.
// In reverse the k-mer becomes its reverse complement: "AAC" is turned round to "CAA" and
// complemented to "GTT". A k-mer the table lacks throws and fails the strand.
std::int32_t FileDataHandlerMD::label(const char* kmer, bool reverse) {
    std::string text(kmer, kLabelLength);
    if (reverse) {
        std::reverse(text.begin(), text.end());
        std::transform(text.begin(), text.end(), text.begin(), Complement);
    }
    return kmerIndex->at(text);
}

void FileDataHandlerMD::ComputeMoveLabels(const std::vector<std::uint8_t>& moves, const std::string& fastq,
                                          PriorReadInfo& prior, bool reverse) {
    // The sequence is the text between the first two line ends, the second line of a FASTQ record.
    // Without a second line end the record is refused.
    const std::size_t firstEnd = fastq.find('\n');
    const std::size_t secondEnd =
        firstEnd == std::string::npos ? std::string::npos : fastq.find('\n', firstEnd + 1);
    if (secondEnd == std::string::npos) {
        throw std::runtime_error("Invalid Fastq dataset.");
    }
    const std::string sequence = fastq.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    const auto length = static_cast<std::int64_t>(sequence.size());
    std::int64_t sum = 0;
    for (const std::uint8_t move : moves) {
        sum += move;
    }
    // Compares the bases called with the bases the moves account for. Ten bases with moves adding
    // up to 10 give 1, one position per base; with a sum of 8 they give 3, one position per full
    // 3-mer. 4 and 5 leave one or two bases more; anything else means the two data sets do not
    // belong together.
    const std::int64_t d = length - sum + 1;
    if (d != 1 && d != 3 && d != 4 && d != 5) {
        throw std::runtime_error("Move dataset is inconsistent with Fastq dataset.");
    }
    const std::size_t n = moves.size();
    // With no rows the stride cannot be derived by the division at the end, so it must have come
    // from the basecall's attributes.
    if (n == 0 && prior.stride == 0) {
        throw std::runtime_error("The move table has no rows and the 1d basecall no stride.");
    }
    if (n != 0 && length < kLabelLength) {
        throw std::runtime_error("The 1d basecall is shorter than one label (" + std::to_string(length) +
                                 " bases).");
    }
    prior.labels.assign(n, 0);
    // Start of the first row's 3-mer. A difference of 3 or 4 gives 0 and 5 gives 1, which splits
    // the spare bases between both ends. A difference of 1 gives -1: the label is centred on the
    // first base and would begin one base before the sequence.
    std::int64_t p = d == 1 ? -1 : (length - sum - 2) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t start = p;
        // The two end positions that stick out by one base are moved inside. For 10 bases and a
        // sum of 10, p = -1 uses start 0 and p = 8 uses start 7, the last full 3-mer.
        if (p == -1) {
            start = 0;
        } else if (d == 1 && p == sum - 2) {
            start = length - kLabelLength;
        }
        // The sum alone does not prove every row valid. The first row's move is in the sum but is
        // not added to p, so a table beginning with 0 can run past the end; this test stops it
        // before the characters are read.
        if (start < 0 || start + kLabelLength > length) {
            throw std::runtime_error("Label of event " + std::to_string(i) + " lies past the end of the " +
                                     std::to_string(length) + "-base sequence.");
        }
        const std::int32_t value = label(sequence.data() + start, reverse);
        // The second strand's rows are stored back to front, in step with the reverse complement
        // made by label(): of four rows, row 0 goes to place 3.
        prior.labels[reverse ? n - 1 - i : i] = value;
        if (i + 1 < n) {
            p += moves[i + 1];
        }
    }
    if (prior.stride == 0) {
        // Whole-number division: 5003 samples over 1000 rows give a stride of 5. The row count is
        // not 0 here, as that case was refused above.
        prior.stride = prior.duration / n;
    }
}

void FileDataHandlerMD::ComputePriorLabels(DataAPI::DataSet& events, PriorReadInfo& prior, bool reverse) {
    const auto& format = events.format;
    const std::uint64_t n = format.count;
    // A stride from the attributes is kept. Only without one is it derived from the row count, so
    // an empty table is an error here but otherwise just gives no labels.
    if (prior.stride == 0) {
        if (n == 0) {
            throw std::runtime_error("The event table has no rows and the 1d basecall no stride.");
        }
        prior.stride = prior.duration / n;
    }
    if (format.type != DataType::Table) {
        throw std::runtime_error("The 'Events' dataset is not a table.");
    }
    const auto field = std::find_if(format.fields.begin(), format.fields.end(),
                                    [](const auto& f) { return f.name == "model_state"; });
    if (field == format.fields.end()) {
        throw std::out_of_range("map::at");
    }
    if (field->type != DataType::FixedString) {
        throw std::runtime_error("The 'model_state' field of the event table is not text.");
    }
    // Written as a subtraction after the offset has been tested, so that a huge offset and size
    // from the file cannot wrap round in a sum and pass.
    if (field->offset > format.element_size || field->size > format.element_size - field->offset) {
        throw std::runtime_error("The 'model_state' field lies outside the event table's rows.");
    }
    // Makes sure the buffer size computed next cannot overflow; the lower bound of 1 avoids
    // dividing by a row size of 0.
    if (n > std::numeric_limits<std::size_t>::max() / std::max<std::uint64_t>(format.element_size, 1)) {
        throw std::runtime_error("The event table is too large.");
    }
    std::vector<std::uint8_t> rows(n * format.element_size);
    DataView view;
    view.data = rows.data();
    view.format = format;
    events.GetData(view);

    prior.labels.assign(n, 0);
    if (n == 0) {
        return;
    }
    const auto text = [&](std::uint64_t row) {
        return reinterpret_cast<const char*>(rows.data() + row * format.element_size + field->offset);
    };
    const std::size_t width = field->size;
    // The first row sets the k-mer length for the whole table. The search ends at the field's
    // width, so a k-mer that fills the field without a closing null is measured correctly.
    const std::size_t firstLength = std::find(text(0), text(0) + width, '\0') - text(0);
    if (firstLength < kLabelLength) {
        throw std::runtime_error("The 'model_state' of the event table holds " + std::to_string(firstLength) +
                                 " characters; a 3-mer needs at least 3.");
    }
    // Picks the middle three bases of a longer k-mer: "ACGTA" has length 5, so the offset is 1 and
    // the label "CGT". Length 6 also gives 1, and 3 gives 0. The three characters always lie
    // inside the field, in shorter rows too.
    const std::size_t centre = (firstLength - kLabelLength) / 2;
    for (std::uint64_t i = 0; i < n; ++i) {
        const char* kmer = text(i) + centre;
        // Catches a row that is empty or ends before the middle of the first row's k-mer, with a
        // clearer message than a failed table lookup.
        if (kmer[0] == '\0') {
            throw std::runtime_error("Label lookup failed, model_state table possibly corrupt.");
        }
        prior.labels[reverse ? n - 1 - i : i] = label(kmer, reverse);
    }
}

// False means that this call delivered nothing, not that the list is empty: a pair dropped for
// differing strides also returns false while others may be waiting.
bool FileDataHandlerMD::GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) {
    if (const std::string pending = takeErrorText(); !pending.empty()) {
        QLOG_INFO << EscapeForLog(pending);
    }
    if (priority != AsyncCaller::PRIORITY_NORMAL) {
        return false;
    }
    // Checked before a pair is taken, so that a wrong holder loses no pair.
    auto& holder = dynamic_cast<AsyncCaller::ReadHolderMD&>(read);
    std::unique_ptr<LoadedPair> pair;
    std::uint64_t tag = 0;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        if (loadedPairs.empty()) {
            return false;
        }
        pair = std::move(loadedPairs.front());
        loadedPairs.pop_front();
        // Numbered as taken, under the lock: the tags follow the order of
        // the pairs as submitted, which the summary's rows can keep.
        tag = nextReadTag++;
    }
    const std::string text = PairText(pair->first.info.filename, pair->first.info.read_id,
                                      pair->second.info.filename, pair->second.info.read_id);
    // The holder takes a single stride for the labels of both strands, so they must agree. The
    // pair has already left the list and used up its tag, so dropping it leaves a gap in the
    // numbering.
    if (pair->first_prior.stride != pair->second_prior.stride) {
        ++pairsNotLoaded;
        QLOG_WARNING << "File pair " << text << " have different event strides. Cannot continue.";
        return false;
    }
    holder.model_stride = modelStride;
    holder.info1 = pair->first.info;
    holder.info2 = pair->second.info;
    holder.SetReadTag(tag);
    // Set after the info structures were copied, since those assignments would overwrite the
    // template fields.
    holder.info1.template_start = pair->first_prior.first_sample;
    holder.info1.template_length = pair->first_prior.duration;
    holder.info2.template_start = pair->second_prior.first_sample;
    holder.info2.template_length = pair->second_prior.duration;
    holder.SetStrandSignal(pair->first.raw, pair->second.raw, pair->first.digitisation_offset, true,
                           pair->first.pa_scale);
    holder.SetStrandLabels(pair->first_prior.labels, pair->second_prior.labels, pair->first_prior.stride,
                           true);
    QLOG_INFO << "File pair " << text << " has been loaded.";
    // The tag is entered before the holder goes back to the caller, so PassCalledRead finds it
    // however soon the pair returns. The list mutex was released earlier, and the two are not held
    // together.
    std::lock_guard<std::mutex> lock(inFlightMutex);
    inFlightTags.insert(holder.GetReadTag());
    return true;
}

void FileDataHandlerMD::PassCalledRead(AsyncCaller::ReadHolder& read, int worker) {
    auto& holder = dynamic_cast<AsyncCaller::ReadHolderMD&>(read);
    if (holder.GetPriority() != AsyncCaller::PRIORITY_NORMAL) {
        throw std::runtime_error("FileDataHandler class does not support high priority reads.");
    }
    {
        // Removing the tag first means a pair can be passed back once only; a second time, or with
        // a tag not handed out here, it throws before anything is counted.
        std::lock_guard<std::mutex> lock(inFlightMutex);
        auto found = inFlightTags.find(holder.GetReadTag());
        if (found == inFlightTags.end()) {
            throw std::runtime_error("Passed back called read from another data handler.");
        }
        inFlightTags.erase(found);
    }
    holder.model_stride = modelStride;
    // A pair that already has a sequence is left as it is. This must come before the outcome is
    // chosen, which depends on the sequence.
    if (holder.sequence.empty()) {
        holder.Aggregate();
    }
    QLOG_INFO << "File pair "
              << PairText(holder.info1.filename, holder.info1.read_id, holder.info2.filename,
                          holder.info2.read_id)
              << " completed.";
    const std::uint64_t samples = holder.GetNumSamples();
    samplesCompleted += samples;
    // Whole blocks are counted pair by pair and the remainder dropped: 1003 samples at a stride of
    // 5 add 200. A stride of 0 counts no blocks.
    if (modelStride != 0) {
        blocksCompleted += samples / modelStride;
    }
    // Judged before the processor, which may take the pair's contents.
    std::atomic<std::uint64_t>& outcome = !holder.sequence.empty()  ? pairsCalled
                                          : !holder.strands_aligned ? pairsNotAligned
                                                                    : pairsNotCalled;
    // The counters follow the processor, so a pair whose processing throws appears in no outcome
    // and not among the completed pairs, though its samples and blocks are already counted.
    fileProcessor->ProcessRead(holder, worker);
    ++outcome;
    ++pairsCompleted;
}

// The counters are read one after another without a lock, so during a run they need not fit
// together. Once no pair is being passed back, the first three add up to the completed pairs;
// pairs not loaded stand apart.
FileDataHandlerMD::PairCounts FileDataHandlerMD::Counts() const {
    PairCounts counts;
    counts.called = pairsCalled;
    counts.not_aligned = pairsNotAligned;
    counts.not_called = pairsNotCalled;
    counts.not_loaded = pairsNotLoaded;
    return counts;
}

}  // namespace DataSource
