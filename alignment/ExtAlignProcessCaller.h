#pragma once
// The front end over an external aligner program: each read is written as
// a one-record FASTA file into the front end's own temporary directory and
// the program's standard output is the SAM text. The command comes from a
// template with the placeholders "{executable}", "{reference}" and
// "{strand}" (the FASTA file); it runs without a shell, each placeholder
// replaced inside its word, so a value never becomes more than that one
// argument. Serves one thread at a time; threads take their own with Copy.

#include <memory>
#include <string>
#include <vector>

#include "alignment/ExtAlignCaller.h"
#include "common/ProcessLauncher.h"

namespace ThirdPartyAlignment {

class ExtAlignProcessCaller : public ExtAlignCaller {
public:
    static constexpr int kMaxAttempts = 11;

    ExtAlignProcessCaller(const std::string& reference, const std::string& executable,
                          const std::string& commandTemplate);
    ~ExtAlignProcessCaller() override = default;

    // Runs the command (up to kMaxAttempts times while it fails) and returns
    // its standard output; standard error is discarded.
    std::string Call(const std::string& sequence, const std::string& readName) override;
    std::shared_ptr<ExtAlignCaller> Copy() const override;

    // The arguments a call runs for a FASTA file of that name.
    std::vector<std::string> BuildCommand(const std::string& fastaName) const;

private:
    std::string reference;
    std::string executable;
    std::string commandTemplate;
    Common::ProcessLauncher launcher;
};

// Every occurrence of `pattern` replaced by `replacement`, searching on
// after each inserted text; an empty pattern changes nothing.
std::string ReplaceAll(std::string text, const std::string& pattern, const std::string& replacement);

}  // namespace ThirdPartyAlignment
