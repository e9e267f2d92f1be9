#pragma once
// A corrupt fast5 file can crash the HDF5 library itself, whose checks of
// object headers are incomplete. Reading such a file first in a child
// process makes that crash cost the file alone instead of the whole run
// (and every later resume of it).

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace DataAPI::Fast5 {

// Runs `work` in a forked child process, with the HDF5 lock held across
// the fork so the child's copy of the library is consistent. Exceptions of
// `work` end the child normally. Returns nothing when the child came to
// its end, otherwise why it did not: it died by a signal, exited
// abnormally or did not finish within `timeout_seconds` (it is then
// killed). Nothing either when no child could be made. A given `wanted` is
// watched while the child runs: once it turns false the child is killed and
// the answer is that the check was stopped, so that whoever stops does not
// wait out the time-out.
std::optional<std::string> RunInChildProcess(const std::function<void()>& work, unsigned timeout_seconds,
                                             const std::atomic<bool>* wanted = nullptr);

// Reads the fast5 file through a reader process (ReaderProcess): its read
// ids and every read with its signal. Returns nothing when the reader came
// to the end, an ordinary error included (the caller meets that error
// again and reports it); otherwise why the file must not be opened in this
// process: reading it crashed or hung the reader, or the check was stopped.
std::optional<std::string> CheckFileInChildProcess(const std::string& file_name,
                                                   unsigned timeout_seconds = 300,
                                                   const std::atomic<bool>* wanted = nullptr);

}  // namespace DataAPI::Fast5
