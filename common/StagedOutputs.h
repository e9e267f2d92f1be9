#pragma once
// Output files that replace the files of an earlier run only once the new
// ones are complete. Each is written under a temporary name beside its final
// one (hidden, so that nothing reading the folder takes it for output) and
// renamed onto the final name by Commit; files never committed are removed,
// so a run that fails leaves the earlier run's files as they were.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Common {

class StagedOutputs {
public:
    StagedOutputs() = default;
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;
    // Removes every staged file that was not committed.
    ~StagedOutputs();

    // The path to write `finalPath` under until Commit. Thread-safe.
    std::string Stage(const std::string& finalPath);
    // Renames every staged file onto its final path, in the order staged.
    // Throws std::runtime_error naming the file when a rename fails; the
    // files not yet renamed are then removed by the destructor.
    void Commit();

    // The temporary name of `finalPath`: ".<name>.partial" in its folder.
    static std::string TemporaryPath(const std::string& finalPath);
    // Removes the temporary files a run that was killed before it could
    // remove them left in `folder` (not in its sub-folders): the entries
    // named like TemporaryPath's that are not folders. Returns how many went;
    // a folder that does not exist has none. Throws std::runtime_error
    // naming the file when one cannot be removed.
    static std::uint64_t RemoveLeftovers(const std::string& folder);

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> files;  // (temporary, final)
};

}  // namespace Common
