/*
 * Provides the fallback for running a network: a builder class without its own override throws
 * std::logic_error.
 */
#include "nn/runner/NNCaller.h"

#include <stdexcept>

namespace BasecallCore {

std::shared_ptr<NNRunner> NNCaller::NewRunner(const std::shared_ptr<const NNCaller>& /*self*/,
                                              int /*rows*/) const {
    throw std::logic_error("NewRunner not implemented for NNCaller or derived class.");
}

}  // namespace BasecallCore
