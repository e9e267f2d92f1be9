#pragma once
// The server's barcoding stage: always built, over the "barcoding" folder
// of the data path, so that each client can ask for its kits when it
// connects. The one place where the stage is made.

#include <memory>
#include <set>
#include <string>

#include "pipeline/PipelineNode.h"

namespace Quarro {

class ServerParams;

struct ServerBarcoding {
    std::shared_ptr<BasecallPipeline::PipelineNode> stage;  // empty: no stage to add
    std::set<std::string> kits;                             // kits clients may ask for
};

// Throws std::runtime_error when the barcoding data cannot be used (no
// arrangement files configured, a file missing or invalid).
ServerBarcoding MakeServerBarcoding(const ServerParams& params);

}  // namespace Quarro
