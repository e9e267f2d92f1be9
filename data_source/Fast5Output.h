#pragma once
// Fast5 output of called reads. The data handler's loader assigns the reads
// of each input file to the file's fast5 copy; each called read then becomes
// one basecall record (a segmentation and a 1D basecall analysis with their
// summaries, and the fastq record, moves, trace, state data and
// modified-base probabilities as data sets), built and compressed on the
// worker that passes the read back and queued to the fast5 writer, whose
// own thread only writes.
//
// Only fast5 input has a fast5 copy. Reads of other input (raw read files)
// get no fast5 output, but are still counted as written for their batch so
// the batch can complete.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_source/FileDataHandler1D.h"

namespace AsyncCaller {
class ReadHolder1D;
}

namespace DataAPI {
class BasecallWriter;
struct BasecallData;
}  // namespace DataAPI

namespace DataSource {

class BatchManager;

namespace Fast5Output {

// Whether the input file can carry fast5 output: its extension (from the
// last dot of its name) is exactly ".fast5", as for the loader.
bool HasFast5Output(const std::string& inputFile);

// On the loader thread, when an input file is opened: maps the file to its
// fast5 copy, which the mapper makes. Input that is not fast5 gets no copy
// (nothing is returned); the data handler counts its reads for one warning
// at the end of the run.
std::optional<std::string> MapFile(FileDataHandler1D::FileMapper& mapper, const std::string& inputFile);

// The basecall record of a called read, its data sets compressed. The read
// is only read. Throws when the call cannot form a fastq record.
std::unique_ptr<DataAPI::BasecallData> BuildRecord(const AsyncCaller::ReadHolder1D& read,
                                                   const FileDataHandler1D::FileMapper& mapper);

// On the worker that passes the called read back: queues its record to the
// writer, or, for a read of input without fast5 output, reports it to its
// batch as written.
void Write(const AsyncCaller::ReadHolder1D& read, const FileDataHandler1D::FileMapper& mapper,
           DataAPI::BasecallWriter& writer, BatchManager& batches);

}  // namespace Fast5Output
}  // namespace DataSource
