#include "pipeline/ChunkCaller.h"

namespace AsyncCaller {

ChunkCaller::RunnerToken::~RunnerToken() {
    if (caller != nullptr) {
        try {
            caller->ReleaseRunner(*this);
        } catch (...) {
            // A destructor must not throw; the runner's owner reports its own
            // failures on its next call.
        }
    }
}

void ChunkCaller::SetQScoreParams(float offset, float scale) {
    qscore_offset = offset;
    qscore_scale = scale;
}

}  // namespace AsyncCaller
