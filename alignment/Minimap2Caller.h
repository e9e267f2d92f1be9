#pragma once
// The in-process front end: aligns reads against a minimap2 index or FASTA
// file through the aligner layer. One object (and its copies, which share
// the loaded index) serves any number of threads at once; only loading is
// locked.

#include <cstdint>
#include <memory>
#include <string>

#include "alignment/ExtAlignCaller.h"
#include "alignment/MMIndexWrapper.h"
#include "alignment/Minimap2Library.h"

namespace ThirdPartyAlignment {

class Minimap2Caller : public ExtAlignCaller {
public:
    // Throws "Aligner index file <name> does not exist!" unless the name is an
    // existing regular file (links followed). Does not load the index.
    explicit Minimap2Caller(const std::string& indexFileName,
                            const Minimap2Library& library = DefaultMinimap2Library());
    ~Minimap2Caller() override;

    // The header (when the SAM-header flag is set), a newline, and the SAM
    // lines of the read.
    std::string Call(const std::string& sequence, const std::string& readName) override;
    std::shared_ptr<ExtAlignCaller> Copy() const override;
    // The header, a newline and the read's unmapped record.
    AlignmentResult MakeUnmappedResult(const std::string& readName) override;
    // The reply parsed with the reference lengths of the index's header, which
    // is not read again for every read.
    AlignmentResult CallAndParse(const std::string& sequence, const std::string& readName,
                                 int readLength) override;

    // Loads the shared index when no front end sharing it has. Throws "Could
    // not load index <name>" (the next call tries again) or "Minimap2 index
    // contains 0 sequences.".
    void LoadIndex();
    // One "@SQ\tSN:<name>\tLN:<length>" line per reference, joined by
    // newlines, without a final one.
    std::string GetSamHeader();

    const std::string& IndexFileName() const { return indexFileName; }

protected:
    Minimap2Caller(const Minimap2Caller& other);

private:
    Minimap2Index* loadedIndex();

    std::string indexFileName;
    std::shared_ptr<MMIndexWrapper> index;
    bool samHeader = true;
};

}  // namespace ThirdPartyAlignment
