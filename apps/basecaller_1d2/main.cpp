// quarro_basecaller_1d2: calls the read pairs of an earlier basecalling run,
// both strands of each pair together.

#include <xmmintrin.h>
#include <pmmintrin.h>

#include "apps/basecaller_1d2/Basecaller1D2Main.h"
#include "common/logger/LoggerGroup.h"

int main(int argc, char** argv) {
    // Denormal results flush to zero and denormal inputs count as zero, in
    // this thread and every thread started later.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    try {
        Common::logging::LoggerGroup::getInstance();
    } catch (...) {
        return -1;
    }
    return Quarro::Basecaller1D2Main(argc, argv);
}
