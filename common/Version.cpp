/*
 * Holds the version text as a literal fixed at build time.
 */
#include "common/Version.h"

namespace Quarro {

std::string GetVersionString() { return "3.2.1+334123b"; }

}  // namespace Quarro
