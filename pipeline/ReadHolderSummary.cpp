// Summary columns of the read holders. The column table is not part of this
// build yet, so every column is unknown and reads "error", the text the
// summary gives for a column a holder does not know.

#include <string>

#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

std::string ReadHolder1D::GetSummaryFields(const std::string&,
                                           const Common::ValueFormatter&) const {
  return "error";
}

std::string ReadHolderMD::GetSummaryFields(const std::string&,
                                           const Common::ValueFormatter&) const {
  return "error";
}

} // namespace AsyncCaller
