#pragma once
// The sequencing-summary columns of the read holders: for a column name,
// the text of that column for one read. A name the holder does not know
// gives "error"; nothing here fails. Also the names of the barcode columns,
// which the basecaller's summary and the barcoder's share.

#include <string>
#include <vector>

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

// The barcode columns in file order; `trimmed` adds the two columns of the
// lengths trimmed off either end.
std::vector<std::string> BarcodeSummaryColumns(bool trimmed);

}  // namespace DataSource
