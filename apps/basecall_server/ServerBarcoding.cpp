/*
 * Builds the barcoding stage from the server's parameters and returns it together with the kits it
 * reports as compatible.
 */
#include "apps/basecall_server/ServerBarcoding.h"

#include "apps/basecall_server/ServerParams.h"
#include "pipeline/stages/BarcodingNode.h"

namespace Quarro {

ServerBarcoding MakeServerBarcoding(const ServerParams& params) {
    auto stage = std::make_shared<BasecallPipeline::BarcodingNode>(
        (params.GetDataPath() / "barcoding").string(), params.barcoding, params.num_barcode_threads);
    ServerBarcoding barcoding;
    // Asked before the move below, which leaves `stage` empty.
    barcoding.kits = stage->GetCompatibleKits();
    barcoding.stage = std::move(stage);
    return barcoding;
}

}  // namespace Quarro
