// quarro_aligner: aligns the records of fastq files to a reference into one
// SAM file per input file and "alignment_summary.txt".

#include <pmmintrin.h>
#include <xmmintrin.h>

#include "apps/aligner/Aligner.h"

int main(int argc, char** argv) {
  // Denormal results and inputs count as zero on this thread and on every
  // thread started from it.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  try {
    Quarro::Aligner aligner;
    return aligner.Init(argc, argv, "", "").Run();
  } catch (const Quarro::Aligner::IndexLoadFailure&) {
    // The aligner is gone by now: its log lines and the summary header are
    // written.
    return 1;
  }
}
