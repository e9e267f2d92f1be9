#include "data_api/ReturnStatus.h"

#include <array>

namespace DataAPI {

namespace {

// The typo in code 8 is part of the texts files already carry.
constexpr std::array<const char*, 9> kStatusTexts = {
    "Workflow status unknown",
    "Workflow Successful",
    "No data found",
    "Required data fields not found",
    "Exception thrown",
    "Basecall could not be performed",
    "Basecall failed quality filters",
    "Mapping could not be performed",
    "Could not classfy the barcode",
};

}  // namespace

std::string ReturnStatusText(ReturnStatus status) {
    // The unsigned comparison sends negative codes to the fallback as well.
    const auto index = static_cast<unsigned int>(status);
    if (index >= kStatusTexts.size()) {
        return "Unknown error";
    }
    return kStatusTexts[index];
}

}  // namespace DataAPI
