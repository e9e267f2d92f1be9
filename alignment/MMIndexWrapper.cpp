/*
 * Ends the shared index's life with its holder; a handle still null means there is nothing to
 * unload.
 */
#include "alignment/MMIndexWrapper.h"

namespace ThirdPartyAlignment {

MMIndexWrapper::MMIndexWrapper(const Minimap2Library& library_) : library(library_) {}

MMIndexWrapper::~MMIndexWrapper() {
    if (Minimap2Index* loaded = handle.load(std::memory_order_acquire)) {
        library.unload_index(loaded);
    }
}

}  // namespace ThirdPartyAlignment
