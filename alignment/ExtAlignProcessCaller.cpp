/*
 * Aligns a read by running an external program on a temporary FASTA file and returning what it
 * printed. Call writes the file, BuildCommand puts its name into the template, and the launcher
 * runs the result, repeatedly if need be. The launcher holds the output of the run between these
 * steps, so calls on one object must not overlap.
 */
#include "alignment/ExtAlignProcessCaller.h"

#include <stdexcept>

#include "common/logger/Log.h"

namespace ThirdPartyAlignment {

namespace {

// A line break would end the FASTA header early and start the sequence (or
// a further record) with the rest of the name; a leading '>' would make the
// header look like an empty name followed by the text.
std::string FastaSafeName(const std::string& readName) {
    std::string name;
    name.reserve(readName.size());
    for (char c : readName) {
        if (c != '\r' && c != '\n') {
            name += c;
        }
    }
    // Only leading marks are dropped: ">>a>b" becomes "a>b", and a name of nothing but ">" becomes
    // empty.
    const std::size_t start = name.find_first_not_of('>');
    return start == std::string::npos ? std::string() : name.substr(start);
}

}  // namespace

std::string ReplaceAll(std::string text, const std::string& pattern, const std::string& replacement) {
    // An empty pattern is found at every position, so the loop below would not end properly.
    if (pattern.empty()) {
        return text;
    }
    std::size_t position = 0;
    while ((position = text.find(pattern, position)) != std::string::npos) {
        text.replace(position, pattern.size(), replacement);
        // Stepping past the inserted text keeps a replacement that contains the pattern, such as
        // "aa" for "a", from being matched again forever.
        position += replacement.size();
    }
    return text;
}

ExtAlignProcessCaller::ExtAlignProcessCaller(const std::string& reference_, const std::string& executable_,
                                             const std::string& commandTemplate_)
    : reference(reference_), executable(executable_), commandTemplate(commandTemplate_), launcher("") {
    launcher.discardStandardError = true;
    QLOG_VERBOSE << "Creating ExtAlignProcessCaller";
}

std::vector<std::string> ExtAlignProcessCaller::BuildCommand(const std::string& fastaName) const {
    return Common::ProcessLauncher::BuildArguments(
        commandTemplate, {{"{executable}", executable}, {"{reference}", reference}, {"{strand}", fastaName}});
}

std::string ExtAlignProcessCaller::Call(const std::string& sequence, const std::string& readName) {
    const std::string fastaName = launcher.NewFilename(".fasta");
    launcher.WriteFile(fastaName, ">" + FastaSafeName(readName) + "\n" + sequence + "\n");
    const std::vector<std::string> arguments = BuildCommand(fastaName);
    // The loop has no bound of its own: it ends by the break after a success or by the rethrow at
    // attempt kMaxAttempts. The FASTA file is written once and serves every attempt. Exceptions
    // other than std::runtime_error are not retried.
    for (int attempt = 1;; ++attempt) {
        try {
            launcher.Launch(arguments, true);
            if (attempt > 1) {
                QLOG_VERBOSE << "BWA alignment succeeded eventually on attempt: " << attempt;
            }
            break;
        } catch (const std::runtime_error&) {
            if (attempt >= kMaxAttempts) {
                QLOG_VERBOSE << "Alignment failed after max_attempts: " << kMaxAttempts - 1;
                throw;
            }
        }
    }
    launcher.DeleteFile(fastaName);
    return launcher.output;
}

std::shared_ptr<ExtAlignCaller> ExtAlignProcessCaller::Copy() const {
    QLOG_VERBOSE << "Copying ExtAlignProcessCaller";
    // Building from the three strings, not copying the object, gives the new front end its own
    // launcher.
    return std::make_shared<ExtAlignProcessCaller>(reference, executable, commandTemplate);
}

}  // namespace ThirdPartyAlignment
