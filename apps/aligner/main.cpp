// quarro_aligner: aligns the records of fastq files to a reference into one
// SAM file per input file and "alignment_summary.txt".

#include <pthread.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "apps/aligner/Aligner.h"

namespace {

// Every record is aligned on a thread of its own. The C library keeps the
// stacks of ended threads for reuse only up to 40 MiB in all: with its
// default 8 MiB stacks, most records would map a fresh stack and unmap it
// again, and every unmapping stops all the process's cores for a TLB flush.
// The alignment itself keeps its work on the heap.
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

void UseSmallerThreadStacks() {
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) {
        return;
    }
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > kWorkerStackBytes &&
        pthread_attr_setstacksize(&attributes, kWorkerStackBytes) == 0) {
        pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
    // Denormal results and inputs count as zero on this thread and on every
    // thread started from it.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    UseSmallerThreadStacks();
    try {
        Quarro::Aligner aligner;
        return aligner.Init(argc, argv, "", "").Run();
    } catch (const Quarro::Aligner::IndexLoadFailure&) {
        // The aligner is gone by now: its log lines and the summary header are
        // written.
        return 1;
    }
}
