/*
 * Classifies a called read as a calibration strand, first by its length and then by alignment
 * through the inherited front end. The constructor loads the shared index, so later calls of
 * Detect find it ready and take no lock.
 */
#include "alignment/CalibrationDetector.h"

#include <exception>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "alignment/AlignSequence.h"

namespace {

// Every read is aligned under one name: the result is only read for its
// fields, and the SAM text does not leave the run.
const char* const kReadName = "CalibStrandTest";

}  // namespace

CalibrationDetector::CalibrationDetector(std::uint64_t minLength_, std::uint64_t maxLength_,
                                         const std::string& referencePath, float minCoverage_,
                                         const ThirdPartyAlignment::Minimap2Library& library)
    : Minimap2Caller(referencePath, library),
      minLength(minLength_),
      maxLength(maxLength_),
      minCoverage(minCoverage_) {
    // The base constructor has already run here, so its own missing-file error escapes without the
    // prefix added below.
    try {
        boost::system::error_code error;
        if (!boost::filesystem::is_regular_file(referencePath, error)) {
            throw std::runtime_error("Reference file " + referencePath + " does not exist!");
        }
        LoadIndex();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to initialise calibration detector: ") + e.what());
    }
}

bool CalibrationDetector::Detect(const std::string& sequence, ThirdPartyAlignment::AlignmentResult& result) {
    const std::uint64_t length = sequence.size();
    // The cheap length test comes first and spares the alignment; with a window of 3000 to 4000, a
    // read of 4000 bases is still aligned.
    if (length < minLength || length > maxLength) {
        result.genome = "wrong_length";
        return false;
    }
    result = ThirdPartyAlignment::AlignSequence(*this, sequence, kReadName, false, minCoverage);
    return result.genome != "*";
}
