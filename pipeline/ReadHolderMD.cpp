/*
 * Fills, moves and empties the holder of a read pair and answers its size queries. Signals and
 * labels come in through the two setters, either copied or exchanged with the caller's vectors,
 * while the strand alignment is only moved, cleared or released here. Sizes follow the longer
 * strand, so one count bounds both.
 */
#include "pipeline/ReadHolderMD.h"

#include <algorithm>
#include <stdexcept>

namespace AsyncCaller {

ReadHolderMD::ReadHolderMD(ReadHolderMD&& other) noexcept : ReadHolder(READ_PAIR) {
    MoveCommonFrom(other);
    info1 = other.info1;
    info2 = other.info2;
    label_stride = other.label_stride;
    alignment_step = other.alignment_step;
    alignment = other.alignment;
    strands_aligned = other.strands_aligned;
    raw1.swap(other.raw1);
    raw2.swap(other.raw2);
    labels1.swap(other.labels1);
    labels2.swap(other.labels2);
    other.Clear();
}

void ReadHolderMD::Clear() {
    info1 = ReadInfo();
    info2 = ReadInfo();
    raw1.clear();
    raw2.clear();
    labels1.clear();
    labels2.clear();
    alignment.clear();
    label_stride = 0;
    alignment_step = 0;
    strands_aligned = false;
}

std::uint64_t ReadHolderMD::GetNumSamples() const {
    return std::max(info1.template_length, info2.template_length);
}

std::uint64_t ReadHolderMD::GetNumEvents() const {
    // A zero stride gives no events instead of a division by zero. A trailing partial stride is
    // dropped: 4003 samples at stride 5 give 800 events.
    return model_stride == 0 ? 0 : GetNumSamples() / model_stride;
}

// The descriptions, label_stride and strands_aligned stay. With the map gone, a later
// DistributeData throws.
void ReadHolderMD::ClearRawData() {
    raw1.clear();
    raw2.clear();
    labels1.clear();
    labels2.clear();
    alignment.clear();
    alignment_step = 0;
}

std::uint64_t ReadHolderMD::GetSequenceLength() const {
    throw std::runtime_error(
        "GetSequenceLength() method not available for multi-dimensional implementation.");
}

void ReadHolderMD::SetStrandSignal(std::vector<std::int16_t>& signal1, std::vector<std::int16_t>& signal2,
                                   std::int16_t offset, bool take, float scale) {
    raw1.clear();
    raw2.clear();
    // Both members were emptied first, so after the exchange the caller holds empty vectors, not
    // the previous signals.
    if (take) {
        raw1.swap(signal1);
        raw2.swap(signal2);
    } else {
        raw1.assign(signal1.begin(), signal1.end());
        raw2.assign(signal2.begin(), signal2.end());
    }
    digitisation_offset = offset;
    pa_scale = scale;
}

void ReadHolderMD::SetStrandLabels(std::vector<std::int32_t>& labels_1, std::vector<std::int32_t>& labels_2,
                                   std::uint64_t stride, bool take) {
    labels1.clear();
    labels2.clear();
    if (take) {
        labels1.swap(labels_1);
        labels2.swap(labels_2);
    } else {
        labels1.assign(labels_1.begin(), labels_1.end());
        labels2.assign(labels_2.begin(), labels_2.end());
    }
    label_stride = stride;
}

}  // namespace AsyncCaller
