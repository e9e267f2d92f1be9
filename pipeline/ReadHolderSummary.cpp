// Summary columns of the read holders: each holder answers from the column
// table of its kind of read.

#include <string>

#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"
#include "pipeline/SummaryFields.h"

namespace AsyncCaller {

std::string ReadHolder1D::GetSummaryFields(const std::string& column,
                                           const Common::ValueFormatter& formatter) const {
    return DataSource::SummaryField(*this, column, formatter);
}

std::string ReadHolderMD::GetSummaryFields(const std::string& column,
                                           const Common::ValueFormatter& formatter) const {
    return DataSource::SummaryField(*this, column, formatter);
}

}  // namespace AsyncCaller
