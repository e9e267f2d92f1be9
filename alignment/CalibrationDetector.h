#pragma once
// Calibration-strand detection for the basecaller: a called read whose
// length lies in a window and that aligns to the calibration reference with
// more than the minimum coverage is a calibration strand. One detector
// serves every thread that passes called reads back; it loads its index
// when it is built, so a bad reference stops the set-up before any read.

#include <cstdint>
#include <string>

#include "alignment/Minimap2Caller.h"
#include "alignment/types/AlignmentResult.h"

class CalibrationDetector : public ThirdPartyAlignment::Minimap2Caller {
public:
    // Throws "Aligner index file <path> does not exist!", or "Failed to
    // initialise calibration detector: " followed by why the reference could
    // not be loaded.
    CalibrationDetector(
        std::uint64_t minLength, std::uint64_t maxLength, const std::string& referencePath, float minCoverage,
        const ThirdPartyAlignment::Minimap2Library& library = ThirdPartyAlignment::DefaultMinimap2Library());

    // Outside the length window (bounds included in it) only the result's
    // genome changes, to "wrong_length"; otherwise the result is replaced by
    // the alignment of the read. True for a calibration strand.
    bool Detect(const std::string& sequence, ThirdPartyAlignment::AlignmentResult& result);

private:
    std::uint64_t minLength;
    std::uint64_t maxLength;
    float minCoverage;
};
