/*
 * Decides whether a read pair can be called and gives it what its cutting into chunks needs. The
 * constructor sets up one aligner on a private copy of the score matrix. Preprocess measures the
 * median and spread of both templates, then lets the pair align its strands with that shared
 * aligner under a mutex. The statistics thus cover the templates as they were before a successful
 * alignment shrinks them. A false result leaves the pair uncalled, with the reason in the log.
 */
#include "pipeline/ReadMDAligner.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "common/logger/Log.h"
#include "pair_align/FastAlign.h"
#include "pipeline/ReadHolderMD.h"

namespace BasecallPipeline {

namespace {

std::string Share(float value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(4) << value;
    return text.str();
}

}  // namespace

ReadMDAligner::ReadMDAligner(const skua::data_wrappers::MatView<const std::int32_t>& matrix,
                             std::int32_t gap_penalty, std::int32_t end_gap_penalty,
                             std::uint64_t alignment_step, std::int64_t band_width, float min_agreement) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // The aligner is given a view of this storage, so scores must not be resized once the view is
    // built.
    scores.resize(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            scores[i * cols + j] = matrix(i, j);
        }
    }
    const std::vector<int> penalties{end_gap_penalty, end_gap_penalty, gap_penalty,
                                     end_gap_penalty, end_gap_penalty, gap_penalty};
    // Clamping keeps a 64-bit width outside the int range from changing its value unpredictably in
    // the cast.
    const int band = static_cast<int>(std::clamp<std::int64_t>(band_width, std::numeric_limits<int>::min(),
                                                               std::numeric_limits<int>::max()));
    prior.aligner = std::make_unique<PairAlignment::FastAlign>(
        PairAlignment::ScoreMatrixView(scores.data(), rows, cols), penalties, band);
    prior.step = alignment_step;
    prior.min_agreement = min_agreement;
}

ReadMDAligner::~ReadMDAligner() = default;

std::pair<float, float> ReadMDAligner::SegmentMedianAndMad(const std::vector<std::int16_t>& signal,
                                                           std::uint64_t start, std::uint64_t length) {
    // The start is clamped before the length, so their sum is never formed and cannot overflow.
    // With 1000 samples, start 900 and length 300 give the last 100; a start past the end gives an
    // empty segment.
    const std::uint64_t from = std::min<std::uint64_t>(start, signal.size());
    const std::uint64_t count = std::min<std::uint64_t>(length, signal.size() - from);
    const std::vector<std::int16_t> segment(signal.begin() + static_cast<std::ptrdiff_t>(from),
                                            signal.begin() + static_cast<std::ptrdiff_t>(from + count));
    return AsyncCaller::medianAndMad(segment);
}

bool ReadMDAligner::Preprocess(AsyncCaller::ReadHolder& read) {
    if (read.dimension != AsyncCaller::READ_PAIR) {
        throw std::runtime_error("ReadMDAligner can only preprocess 1d2 data.");
    }
    // A holder marked as a pair but of another class makes this cast throw std::bad_cast.
    auto& pair = dynamic_cast<AsyncCaller::ReadHolderMD&>(read);
    const float offset = static_cast<float>(pair.digitisation_offset);
    const float scale = pair.pa_scale;
    const auto [median1, mad1] =
        SegmentMedianAndMad(pair.raw1, pair.info1.template_start, pair.info1.template_length);
    // The offset shifts the median but not the spread, so mad is only scaled. A raw median of 500
    // and mad of 40 with offset 10 and scale 0.25 become 127.5 and 10. DistributeData relies on
    // this form.
    pair.info1.median = (median1 + offset) * scale;
    pair.info1.mad = mad1 * scale;
    const auto [median2, mad2] =
        SegmentMedianAndMad(pair.raw2, pair.info2.template_start, pair.info2.template_length);
    pair.info2.median = (median2 + offset) * scale;
    pair.info2.mad = mad2 * scale;

    std::string ids = "('";
    ids += Common::logging::EscapeForLog(pair.info1.read_id);
    ids += "', '";
    ids += Common::logging::EscapeForLog(pair.info2.read_id);
    ids += "')";
    // One read's signal against itself aligns perfectly, so no agreement
    // measure would catch it: a read is never both strands of a molecule.
    if (pair.info1.read_id == pair.info2.read_id) {
        QLOG_INFO << "Read pair " << ids << " is left uncalled: a read is not paired with itself.";
        return false;
    }
    bool aligned = false;
    float agreement = 0.0f;
    {
        // Aligning leaves its map, starts and agreement in the shared prior. The agreement is
        // therefore copied under the same lock, before another pair's alignment can overwrite it.
        std::lock_guard<std::mutex> lock(mutex);
        aligned = pair.AlignStrands(prior);
        agreement = prior.agreement;
    }
    if (aligned) {
        QLOG_INFO << "Prior alignment of read pair " << ids << ": label agreement " << Share(agreement)
                  << ".";
    } else {
        QLOG_INFO << "Read pair " << ids << " is left uncalled: its strands do not align (label agreement "
                  << Share(agreement) << ", at least " << Share(prior.min_agreement) << " needed).";
    }
    return aligned;
}

}  // namespace BasecallPipeline
