#pragma once
// The four functions of the in-process aligner layer as a table, so that a
// front end can be given another implementation (tests count loads and
// unloads and script bad replies through it).

#include <cstdint>

#include "alignment/Minimap2Layer.h"

namespace ThirdPartyAlignment {

struct Minimap2Library {
    Minimap2Index* (*load_index)(const char* path);
    std::int32_t (*cache_idx_occ_thres)(const Minimap2Index* index);
    char* (*align)(const Minimap2Index* index, std::int32_t threshold, Minimap2Read read);
    void (*unload_index)(Minimap2Index* index);
};

// The layer over libminimap2.
const Minimap2Library& DefaultMinimap2Library();

}  // namespace ThirdPartyAlignment
