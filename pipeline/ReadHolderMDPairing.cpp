// Cutting a read pair into chunks and stitching the pair calls need the
// strand alignment of the paired-read program, which this build does not
// contain yet; both refuse clearly instead of producing an empty call.

#include <stdexcept>

#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

void ReadHolderMD::Aggregate() {
  throw std::logic_error("Read-pair stitching is not available in this build.");
}

ChunkList ReadHolderMD::DistributeData(std::uint64_t, std::uint64_t) {
  throw std::logic_error("Read-pair chunking is not available in this build.");
}

} // namespace AsyncCaller
