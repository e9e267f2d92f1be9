/*
 * Maps a signal position of either strand to its block, by division for blocks of one size or by a
 * search over block starts for events. MakePairBlockIndex checks both event tables, then builds
 * the starts from event lengths, with the second strand's taken back to front. Index picks the
 * form by whether block_size is 0.
 */
#include "decode/md/PairBlockIndex.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace BasecallMD {

using Common::Deep;
using Common::EventData;

namespace {

void CheckEvents(const EventData<Deep>& events, const char* strand) {
    if (events.size() == 0) {
        throw std::runtime_error(std::string("Cannot index the blocks of the ") + strand +
                                 " strand: its event table has no events.");
    }
    // The index reads start and length by the event count, which is the size of the mean column;
    // the deviations are not used and not checked.
    if (events.start.size() != events.size() || events.length.size() != events.size()) {
        throw std::runtime_error(std::string("Cannot index the blocks of the ") + strand +
                                 " strand: its event table's columns differ in size.");
    }
}

// Block starts from event lengths taken in the given order of events.
template <typename Lengths>
std::vector<std::uint64_t> BlockStarts(const Lengths& lengths) {
    std::vector<std::uint64_t> starts(lengths.size(), 0);
    // Each start is the sum of the lengths before it, so lengths 3, 2, 4 give 0, 3, 5. The last
    // length is not needed.
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        starts[b + 1] = starts[b] + static_cast<std::uint64_t>(lengths[b]);
    }
    return starts;
}

}  // namespace

PairBlockIndex::PairBlockIndex(std::uint64_t blockSize, std::uint64_t length1, std::uint64_t length2)
    : block_size(blockSize), length1(length1), length2(length2) {
    if (blockSize == 0) {
        throw std::runtime_error("The block size of a uniform pair block index must not be 0.");
    }
    blocks1 = length1 / blockSize;
    blocks2 = length2 / blockSize;
}

std::uint64_t PairBlockIndex::Index(int strand, std::uint64_t position) const {
    // The cast turns a negative strand into a large number, so one comparison refuses both sides
    // of 0 .. 1.
    if (static_cast<unsigned>(strand) > 1U) {
        throw std::runtime_error("Invalid value of strand for Index() method.");
    }
    const std::uint64_t length = strand == 0 ? length1 : length2;
    if (length == 0) {
        // The clamp to the last position would wrap around.
        throw std::runtime_error("Index() called on strand " + std::to_string(strand) +
                                 ", which has no signal positions.");
    }
    const std::uint64_t p = position < length ? position : length - 1;
    if (block_size != 0) {
        return p / block_size;
    }
    const std::vector<std::uint64_t>& starts = strand == 0 ? starts1 : starts2;
    // Finds the first start beyond p; the block before it holds p. With starts 0, 3, 5, position 4
    // gives block 1 and position 5 gives block 2. Among equal starts the last wins, so an empty
    // block followed by another is not returned.
    const auto upper = std::upper_bound(starts.begin(), starts.end(), p);
    return upper == starts.begin() ? 0 : static_cast<std::uint64_t>(upper - starts.begin()) - 1;
}

PairBlockIndex MakePairBlockIndex(const EventData<Deep>& events1, const EventData<Deep>& events2) {
    CheckEvents(events1, "first");
    CheckEvents(events2, "second");
    PairBlockIndex index;
    // The strand ends where its last event ends. The block starts come from lengths alone, so they
    // agree with signal positions when the events begin at 0 and leave no gaps.
    index.length1 = static_cast<std::uint64_t>(events1.start.back() + events1.length.back());
    index.length2 = static_cast<std::uint64_t>(events2.start.back() + events2.length.back());
    index.blocks1 = events1.size();
    index.blocks2 = events2.size();
    index.starts1 = BlockStarts(events1.length);
    // Lengths 3, 2, 4 become 4, 2, 3, with starts 0, 4, 6: block 0 of this strand is its last
    // event.
    const std::vector<std::int64_t> reversed(events2.length.rbegin(), events2.length.rend());
    index.starts2 = BlockStarts(reversed);
    return index;
}

}  // namespace BasecallMD
