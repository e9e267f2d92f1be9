// quarro_barcoder: finds (and optionally trims) barcodes in fastq records
// and writes each record into the folder of its barcode arrangement, with
// "barcoding_summary.txt".

#include <xmmintrin.h>

#include "apps/barcoder/Barcoder.h"
#include "common/logger/LoggerGroup.h"

namespace {

// Denormal results flush to zero (bit 15) and denormal inputs count as zero
// (bit 6); threads started later inherit the mode.
void FlushDenormalsToZero() { _mm_setcsr(_mm_getcsr() | 0x8040u); }

}  // namespace

int main(int argc, char** argv) {
    FlushDenormalsToZero();
    try {
        Common::logging::LoggerGroup::getInstance();
    } catch (...) {
        return -1;
    }
    int code = -1;
    {
        Quarro::Barcoder barcoder;
        code = barcoder.Init(argc, argv, "barcoding", "configuration.cfg").Run();
    }
    return code;
}
