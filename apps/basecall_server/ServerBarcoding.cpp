#include "apps/basecall_server/ServerBarcoding.h"

#include <stdexcept>

#include "apps/basecall_server/ServerParams.h"
#include "barcoding/BarcodeManager.h"
#include "barcoding/ScoreMatrix.h"
#include "common/logger/Log.h"

namespace Quarro {

// MINIMAL FORM: the barcoding stage is not in this build yet. Until it is,
// the server loads and checks the barcoding data it would barcode with
// (arrangement files, barcodes and score matrix) and serves its kits to
// clients, but adds no stage, so reads would go back unbarcoded.
ServerBarcoding MakeServerBarcoding(const ServerParams& params) {
  const std::string folder = (params.GetDataPath() / "barcoding").string();
  if (params.barcoding.arrangements_files.find_first_not_of(" \t") == std::string::npos) {
    throw std::runtime_error("No arrangements files specified!");
  }
  Barcoding::BarcodeManager manager("ACGT");
  manager.LoadArrangements(params.barcoding.arrangements_files, folder);
  Barcoding::LoadScoreMatrix(folder + "/" + params.barcoding.score_matrix_filename);
  QLOG_WARNING << "Barcode detection is not available in this build: reads are returned "
                  "unbarcoded.";
  ServerBarcoding barcoding;
  barcoding.kits = manager.GetCompatibleKits();
  return barcoding;
}

} // namespace Quarro
