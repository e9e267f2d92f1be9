#pragma once
// A corrupt fast5 file can crash the HDF5 library itself, whose checks of
// object headers are incomplete. Reading such a file first in a reader
// process makes that crash cost the file alone instead of the whole run
// (and every later resume of it).

#include <atomic>
#include <optional>
#include <string>

namespace DataAPI::Fast5 {

// Reads the fast5 file through a reader process (ReaderProcess): its read
// ids and every read with its signal. Returns nothing when the reader came
// to the end, an ordinary error included (the caller meets that error
// again and reports it); otherwise why the file must not be opened in this
// process: reading it crashed or hung the reader, or the check was stopped.
std::optional<std::string> CheckFileInChildProcess(const std::string& file_name,
                                                   unsigned timeout_seconds = 300,
                                                   const std::atomic<bool>* wanted = nullptr);

}  // namespace DataAPI::Fast5
