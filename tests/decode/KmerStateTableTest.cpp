/*
 * Checks the table that maps each k-mer state to a row of zeros and ones, and the matrix product
 * built on it. BuildStateTable must run first, since GetQualityData takes its k and row width from
 * the last build. The product is checked against the plain summation of AccumulateQualityData and
 * against a one-hot posterior row that must return one table row. Failure cases compare exact
 * message texts, which also fixes the order in which the layout and size checks run.
 */
#include "decode/basecall/KmerStateTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/basecall/SequenceUtils.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;

// Gives the text of the std::exception thrown by the action, or an empty string when nothing was
// thrown, so one comparison covers both success and failure. Views built inside the action are
// covered too, because their construction runs within the try block.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(KmerStateTable, BuildsRowsOfOnesPerPosition) {
    struct Case {
        int states, k, width;
    };
    // The row width is 4k rounded up to a multiple of 8: k = 3 needs 12 columns and gets 16, k = 5
    // needs 20 and gets 24.
    for (const Case c : {Case{4, 1, 8}, Case{16, 2, 8}, Case{64, 3, 16}, Case{256, 4, 16}, Case{1024, 5, 24},
                         Case{4096, 6, 24}}) {
        KmerStateTable table;
        table.BuildStateTable(c.states);
        EXPECT_EQ(table.num_states, c.states);
        EXPECT_EQ(table.kmer_length, c.k);
        EXPECT_EQ(table.row_width, c.width);
        ASSERT_EQ(table.table.size(), static_cast<std::size_t>(c.states * c.width));
        // Every seventh row is sampled. A row sums to k because each of its k positions marks
        // exactly one base, and the padding adds nothing.
        for (int s = 0; s < c.states; s += 7) {
            float ones = 0.0f;
            for (int col = 0; col < c.width; ++col) {
                ones += table.table[static_cast<std::size_t>(s * c.width + col)];
            }
            EXPECT_EQ(ones, static_cast<float>(c.k));
        }
    }

    KmerStateTable table;
    table.BuildStateTable(64);
    // 27 = CGT: newest base T (3) at position 0, G (2) at 1, C (1) at 2.
    std::vector<float> row27(table.table.begin() + 27 * 16, table.table.begin() + 28 * 16);
    std::vector<float> expected(16, 0.0f);
    // Position p and base b land in column 4p + b, so T gives 3, G gives 4 + 2 = 6 and C gives 8 +
    // 1 = 9. Columns 12 to 15 are padding and must stay zero.
    expected[3] = expected[6] = expected[9] = 1.0f;
    EXPECT_EQ(row27, expected);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.table.data()) % 32, 0u);
}

TEST(KmerStateTable, RejectsCountsThatAreNotPowersOfFour) {
    for (const int count : {2, -4, 8, 48, 65, 1}) {
        KmerStateTable table;
        table.BuildStateTable(16);
        EXPECT_EQ(ErrorOf([&] { table.BuildStateTable(count); }),
                  "Unsupported number of states: " + std::to_string(count) +
                      ". State count should be a positive power of 4.");
        // The refused count is already stored when the error is thrown, while k and the row width
        // still describe the earlier 16-state build. After a failed build these fields therefore
        // do not belong together.
        EXPECT_EQ(table.num_states, count);
        EXPECT_EQ(table.kmer_length, 2);
        EXPECT_EQ(table.row_width, 8);
    }
    KmerStateTable empty;
    // Zero is accepted without an error and leaves an empty layout.
    empty.BuildStateTable(0);
    EXPECT_EQ(empty.kmer_length, 0);
    EXPECT_EQ(empty.row_width, 0);
}

TEST(KmerStateTable, RebuildingClearsTheOldTable) {
    KmerStateTable table;
    table.BuildStateTable(256);
    // Both sizes use 16 columns, so old rows would line up with new ones. The 4-mer rows of states
    // 0 to 63 have a one in column 12 (base A at position 3), which is padding for 3-mers and
    // would survive without clearing.
    table.BuildStateTable(64);
    ASSERT_EQ(table.table.size(), 64u * 16u);
    KmerStateTable fresh;
    fresh.BuildStateTable(64);
    EXPECT_TRUE(std::equal(table.table.begin(), table.table.end(), fresh.table.begin()));
}

TEST(KmerStateTable, QualityDataMatchesDirectSummation) {
    for (const int states : {64, 1024}) {
        KmerStateTable table;
        table.BuildStateTable(states);
        const int k = table.kmer_length;
        const int T = 5;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(0.0f, 1.0f);
        // Posterior rows padded beyond their columns; quality rows too.
        const int stride = states + 3;
        std::vector<float> post(static_cast<std::size_t>(T * stride));
        for (float& v : post) {
            v = dist(rng);
        }
        // The quality stride is smaller than the table's row width (14 against 16 for k = 3, 22
        // against 24 for k = 5), so writing a full padded row would run into the sentinel values.
        const int qstride = 4 * k + 2;
        std::vector<float> quality(static_cast<std::size_t>(T * qstride), -5.0f);
        std::vector<float> direct(static_cast<std::size_t>(T * 4 * k));
        const MatView<const float> pview(post.data(), T, states, stride, 1);
        table.GetQualityData(pview, MatView<float>(quality.data(), T, 4 * k, qstride, 1));
        AccumulateQualityData(pview, MatView<float>(direct.data(), T, 4 * k));
        for (int r = 0; r < T; ++r) {
            for (int c = 0; c < 4 * k; ++c) {
                // With 1024 states each column sums 256 posteriors to roughly 128, so the
                // tolerance leaves room for float rounding in a different order of addition.
                EXPECT_NEAR(quality[static_cast<std::size_t>(r * qstride + c)],
                            direct[static_cast<std::size_t>(r * 4 * k + c)], 1e-3);
            }
            // Padding between 4k and the row stride is untouched.
            EXPECT_EQ(quality[static_cast<std::size_t>(r * qstride + 4 * k)], -5.0f);
        }
    }
}

TEST(KmerStateTable, QualityDataChecksLayoutsInOrder) {
    KmerStateTable table;
    table.BuildStateTable(64);
    std::vector<float> post(2 * 130, 0.0f);
    std::vector<float> quality(2 * 24, 0.0f);
    const MatView<float> goodQuality(quality.data(), 2, 12);
    const std::string posteriorText = "Posteriors must be dense and row-major for GetQualityData() function.";
    const std::string qualityText = "Data must be dense and row-major for GetQualityData() function.";
    const std::string sizeText = "Size mismatch in GetQualityData() function.";

    // Bad posterior layout is reported before a bad quality layout.
    const MatView<float> badQuality(quality.data(), 2, 12, 12, 2);
    EXPECT_EQ(ErrorOf([&] { table.GetQualityData(MatView<float>(post.data(), 2, 64, 128, 2), badQuality); }),
              posteriorText);
    // A row stride of 63 is shorter than the 64 columns, so rows would overlap.
    EXPECT_EQ(ErrorOf([&] { table.GetQualityData(MatView<float>(post.data(), 2, 64, 63, 1), badQuality); }),
              posteriorText);
    EXPECT_EQ(ErrorOf([&] { table.GetQualityData(MatView<float>(post.data(), 2, 64), badQuality); }),
              qualityText);
    EXPECT_EQ(ErrorOf([&] { table.GetQualityData(MatView<float>(post.data(), 2, 65), goodQuality); }),
              sizeText);
    EXPECT_EQ(ErrorOf([&] { table.GetQualityData(MatView<float>(post.data(), 1, 64), goodQuality); }),
              sizeText);
    // The quality view needs exactly 4k = 12 columns; the padded table width of 16 is refused.
    EXPECT_EQ(ErrorOf([&] {
                  table.GetQualityData(MatView<float>(post.data(), 2, 64),
                                       MatView<float>(quality.data(), 2, 16));
              }),
              sizeText);
    // No rows: nothing to do.
    EXPECT_EQ(ErrorOf([&] {
                  table.GetQualityData(MatView<float>(post.data(), 0, 64),
                                       MatView<float>(quality.data(), 0, 12));
              }),
              "");

    KmerStateTable empty;
    empty.BuildStateTable(0);
    // Unlike the view with no rows but 64 columns, a 0 by 0 view has a row stride of 0 and ends in
    // an error.
    EXPECT_EQ(ErrorOf([&] {
                  empty.GetQualityData(MatView<float>(post.data(), 0, 0),
                                       MatView<float>(quality.data(), 0, 0));
              }),
              "Strides (0,1) cannot be zero.");
}

TEST(KmerStateTable, OneHotRowGivesItsTableRow) {
    KmerStateTable table;
    table.BuildStateTable(256);
    std::vector<float> post(256, 0.0f);
    // 201 has the base-4 digits 3, 0, 2, 1, so the ones of its row sit in columns 1, 6, 8 and 15.
    post[201] = 1.0f;
    std::vector<float> quality(16);
    table.GetQualityData(MatView<float>(post.data(), 1, 256), MatView<float>(quality.data(), 1, 16));
    EXPECT_TRUE(std::equal(quality.begin(), quality.end(), table.table.begin() + 201 * 16));
}

}  // namespace
}  // namespace BasecallCore
