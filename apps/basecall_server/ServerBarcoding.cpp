#include "apps/basecall_server/ServerBarcoding.h"

#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_server/ServerParams.h"
#include "common/logger/Log.h"

namespace Quarro {

namespace fs = boost::filesystem;

// MINIMAL FORM: the barcode kit loader and the barcoding stage are not in
// this build yet. Until they are, the server checks that the arrangement
// files it would load are configured and present, adds no stage and knows
// no kit, so every "connect" naming a kit is refused.
ServerBarcoding MakeServerBarcoding(const ServerParams& params) {
  const fs::path folder = params.GetDataPath() / "barcoding";
  std::istringstream files(params.barcoding.arrangements_files);
  std::size_t count = 0;
  for (std::string file; files >> file; ++count) {
    if (!fs::is_regular_file(folder / file)) {
      throw std::runtime_error("Could not find arrangement file " + (folder / file).string());
    }
  }
  if (count == 0) {
    throw std::runtime_error("No arrangements files specified!");
  }
  QLOG_WARNING << "Barcode detection is not available in this build: no barcode kit is served.";
  return {};
}

} // namespace Quarro
