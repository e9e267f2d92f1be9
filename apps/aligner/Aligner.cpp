/*
 * Aligns fastq records to a reference on the synchronous path and writes SAM files plus one
 * tab-separated summary. PrepareRun must come first, since it builds the caller that StartNewFile
 * asks for the SAM header and ProcessRead aligns with. StartNewFile points the output entry with
 * the empty key at the SAM file of the next input, and ProcessRead appends to whatever that entry
 * has open. The records of one input must therefore be finished before StartNewFile is called for
 * the next.
 */
#include "apps/aligner/Aligner.h"

#include <sstream>
#include <stdexcept>
#include <string_view>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "alignment/AlignSequence.h"
#include "alignment/Minimap2Caller.h"
#include "alignment/types/AlignmentResult.h"
#include "common/Utilities.h"
#include "common/Version.h"
#include "common/logger/Log.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

// The record lines of a caller's SAM text: the leading header lines are
// dropped (every SAM file gets the reference header once, at its top), and
// so are empty lines; each line keeps one line end.
std::string RecordLines(std::string_view sam) {
    std::string lines;
    lines.reserve(sam.size());
    bool header = true;
    while (!sam.empty()) {
        const std::size_t end = sam.find('\n');
        // Without a line end `end` is npos and substr takes the rest, so an unterminated last line
        // is still copied and gains its '\n' below.
        const std::string_view line = sam.substr(0, end);
        sam.remove_prefix(end == std::string_view::npos ? sam.size() : end + 1);
        if (header && !line.empty() && line.front() == '@') {
            continue;
        }
        // The first line that does not start with '@' ends the header, even an empty one; from
        // then on a line starting with '@' is kept as a record.
        header = false;
        if (!line.empty()) {
            lines.append(line);
            lines.push_back('\n');
        }
    }
    return lines;
}

// The path a file is known by for the run: links and "." or ".." resolved,
// so that two spellings of one file compare equal.
std::string ResolvedPath(const fs::path& path) {
    // weakly_canonical accepts a path whose last parts do not exist yet, as is usual for a SAM
    // file about to be created. If it fails, the path is only made absolute and tidied as text,
    // with links left unresolved.
    boost::system::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path).lexically_normal().string() : resolved.string();
}

}  // namespace

Aligner::Aligner() = default;

// Defined here because the header only declares Minimap2Caller, and destroying the unique_ptr
// needs the complete type.
Aligner::~Aligner() { caller.reset(); }

void Aligner::DefineProgramOptions() {
    AddOption("align_ref,a", "Path to alignment reference.", &reference_path, Required);
    AddOption("min_coverage", "Minimum coverage to accept an alignment.", &min_coverage,
              CommandLine | ConfigFile);
    usageText =
        "\nUsage:\n\n  quarro_aligner -i <input fastq path> -s <output SAM path>\n"
        "    --align_ref <reference file>\n\n";
}

std::string Aligner::GetLogFileName() { return "quarro_aligner.log"; }

std::string Aligner::GetSummaryFileName() { return "alignment_summary.txt"; }

// Thirteen columns, in the order in which SummaryRow streams its values; a change to one needs the
// same change in the other.
std::string Aligner::SummaryHeader() {
    return "read_id\talignment_genome\talignment_genome_start\talignment_genome_end\t"
           "alignment_strand_start\talignment_strand_end\talignment_num_insertions\t"
           "alignment_num_deletions\talignment_num_aligned\talignment_num_correct\t"
           "alignment_identity\talignment_accuracy\talignment_score\n";
}

// Coverage and sequence length are not written. A record as the SAM parser leaves it for an
// unmapped read gives '*' as genome and -1 in the eleven columns after it.
std::string Aligner::SummaryRow(const std::string& readId,
                                const ThirdPartyAlignment::AlignmentResult& result) {
    std::ostringstream row;
    row << readId << '\t' << result.genome << '\t' << result.genome_start << '\t' << result.genome_end << '\t'
        << result.strand_start << '\t' << result.strand_end << '\t' << result.num_insertions << '\t'
        << result.num_deletions << '\t' << result.num_aligned << '\t' << result.num_correct << '\t'
        << result.identity << '\t' << result.accuracy << '\t' << result.score << '\n';
    return row.str();
}

void Aligner::PrepareRun() {
    summary_file << SummaryHeader();
    try {
        // Dropping an earlier caller first releases its index before the new one is loaded, so the
        // two are not in memory together.
        caller.reset();
        caller = std::make_unique<ThirdPartyAlignment::Minimap2Caller>(reference_path);
        caller->LoadIndex();
    } catch (const std::exception& e) {
        QLOG_ERROR << "Failed to load index " << EscapeForLog(reference_path)
                   << " with error: " << EscapeForLog(e.what());
        throw IndexLoadFailure{};
    } catch (...) {
        QLOG_ERROR << "Failed to load index " << EscapeForLog(reference_path);
        throw IndexLoadFailure{};
    }
    QLOG_MESSAGE << "OVK Quarro alignment software version " << GetVersionString() << "\n"
                 << "input path:         " << EscapeForLog(input_path) << "\n"
                 << "save path:          " << EscapeForLog(save_path) << "\n"
                 << "alignment ref.:     " << EscapeForLog(reference_path) << "\n"
                 << "min. coverage:      " << min_coverage;
}

// With input path "in" and save path "out", "in/a/reads.fastq" becomes "out/a/reads.sam". Just the
// last extension is replaced, so "reads.fastq.gz" gives "reads.fastq.sam", while "reads.fastq" and
// "reads.fq" of one folder share a name; StartNewFile refuses the second. Without an input path
// the bare file name is used.
std::string Aligner::samPathOf(const std::string& path) const {
    fs::path name =
        input_path.empty() ? fs::path(path).filename() : fs::path(Common::MakeRelativePath(path, input_path));
    name.replace_extension(".sam");
    return (fs::path(save_path) / name).string();
}

// Both overwrite checks have to pass before Open, because opening truncates. Any failure is
// thrown.
void Aligner::StartNewFile(const std::string& path) {
    const std::string samPath = samPathOf(path);
    const fs::path folder = fs::path(samPath).parent_path();
    boost::system::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) {
        std::ostringstream quoted;
        quoted << folder;  // in double quotes, '"' and '&' escaped by '&'
        QLOG_INFO << "Creating output folder " << EscapeForLog(quoted.str());
        fs::create_directories(folder);
    }

    // Truncating a SAM file of this run would lose another input's
    // alignments, and truncating the input itself would lose the input.
    const std::string resolved = ResolvedPath(samPath);
    const auto written = sam_inputs.find(resolved);
    if (written != sam_inputs.end()) {
        throw std::runtime_error("SAM file '" + samPath + "' was written already for input file '" +
                                 written->second + "'; input file '" + path + "' would overwrite it.");
    }
    // equivalent compares the files themselves rather than their names, so a hard link to the
    // input is caught too. It needs existing files, hence the exists test before it.
    if (fs::exists(samPath, ec) && fs::equivalent(samPath, path, ec)) {
        throw std::runtime_error("SAM file '" + samPath + "' is the input file itself.");
    }

    OutputFile* file;
    {
        std::lock_guard<std::mutex> lock(output_files_mutex);
        // The pointer is used after output_files_mutex is released, so entries must stay at their
        // address while the run lasts.
        file = &output_files[""];
    }
    std::lock_guard<std::mutex> fileLock(file->mutex);
    file->Open(samPath);
    // Noted after Open, so an Open that throws claims no path, but before the header is written,
    // since the file is truncated by then.
    sam_inputs.emplace(resolved, path);
    file->count = 0;
    file->stream << caller->GetSamHeader() << '\n';
    file->stream.flush();
    if (!file->stream) {
        throw std::runtime_error("Failed to write SAM file '" + samPath + "'.");
    }
}

// Everything that can be computed alone, the SAM lines and the row included, is ready before the
// first lock is taken. If the alignment throws, nothing of the record has been written.
int Aligner::ProcessRead(Common::FastQRecord& record, const std::string& readId) {
    const ThirdPartyAlignment::AlignmentResult result =
        ThirdPartyAlignment::AlignSequence(*caller, record.sequence, readId, false, min_coverage);
    const std::string lines = RecordLines(result.sam);
    const std::string row = SummaryRow(readId, result);

    OutputFile* file;
    {
        std::lock_guard<std::mutex> lock(output_files_mutex);
        file = &output_files[""];
    }
    std::lock_guard<std::mutex> fileLock(file->mutex);
    // Flushed per record, so that a lost write is seen by the record it
    // belongs to: it gets no summary row and is not counted.
    file->stream.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    file->stream.flush();
    // A stream's error state persists, so after one lost write the following records fail here as
    // well until the stream is reset.
    if (!file->stream) {
        throw std::runtime_error("Failed to write SAM file '" + file->Path() + "'.");
    }
    ++file->count;

    std::lock_guard<std::mutex> summaryLock(summary_mutex);
    summary_file << row;
    if (!summary_file) {
        throw RunError("Failed to write summary file '" +
                       (fs::path(save_path) / GetSummaryFileName()).string() + "'");
    }
    if (verbose_enabled) {
        QLOG_VERBOSE << "Done with read " << EscapeForLog(readId)
                     << ". Genome: " << EscapeForLog(result.genome);
    }
    return 1;
}

// This program has no asynchronous path: this method and WaitForCompletion throw, so a frame that
// took that path would fail at once instead of dropping records.
int Aligner::ProcessReadAsync(Common::FastQRecord&, const std::string&) {
    throw std::runtime_error("Asynch alignment not yet supported!");
}

void Aligner::WaitForCompletion() { throw std::runtime_error("Asynch alignment not yet supported!"); }

}  // namespace Quarro
