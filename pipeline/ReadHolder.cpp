/*
 * Hands the common part of one holder to another: plain settings are copied, the chunks and the
 * call are swapped, and the source is then set back to default values.
 */
#include "pipeline/ReadHolder.h"

#include <utility>

namespace AsyncCaller {

void ReadHolder::MoveCommonFrom(ReadHolder& source) {
    // Without this check a self-move would go on to reset the holder's own data.
    if (&source == this) {
        return;
    }
    overlap = source.overlap;
    config_index = source.config_index;
    digitisation_offset = source.digitisation_offset;
    pa_scale = source.pa_scale;
    qscore_offset = source.qscore_offset;
    qscore_scale = source.qscore_scale;
    u_substitution = source.u_substitution;
    reverse_sequence = source.reverse_sequence;
    mean_qscore = source.mean_qscore;
    passes_filtering = source.passes_filtering;
    strand_score = source.strand_score;
    model_stride = source.model_stride;
    state_length = source.state_length;
    chunks.swap(source.chunks);
    sequence.swap(source.sequence);
    qstring.swap(source.qstring);

    // After the swaps the source holds this holder's former chunks and call, so clearing has to
    // come after them.
    source.chunks.clear();
    source.overlap = 0;
    source.config_index = 0;
    source.digitisation_offset = 0;
    source.pa_scale = 1.0f;
    source.qscore_offset = 0.0f;
    source.qscore_scale = 1.0f;
    source.u_substitution = false;
    source.reverse_sequence = false;
    source.sequence.clear();
    source.qstring.clear();
    source.mean_qscore = 0.0f;
    source.passes_filtering = false;
    source.strand_score = 0.0f;
    source.model_stride = 0;
    source.state_length = 0;
}

}  // namespace AsyncCaller
