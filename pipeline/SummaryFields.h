#pragma once
// The sequencing-summary columns of the read holders: for a column name,
// the text of that column for one read. A name the holder does not know
// gives "error"; nothing here fails.

#include <string>

#include "common/ValueFormatter.h"

namespace AsyncCaller {
class ReadHolder1D;
class ReadHolderMD;
}  // namespace AsyncCaller

namespace DataSource {

std::string SummaryField(const AsyncCaller::ReadHolder1D& read, const std::string& column,
                         const Common::ValueFormatter& formatter);
std::string SummaryField(const AsyncCaller::ReadHolderMD& read, const std::string& column,
                         const Common::ValueFormatter& formatter);

}  // namespace DataSource
