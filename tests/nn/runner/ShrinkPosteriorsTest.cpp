/*
 * Checks how ShrinkPosteriors drops the last posterior column, renormalises the others and removes
 * events that belong to the bucket or have no state. The Shrink fixture points a runner's results
 * at a matrix it owns and fills an event table whose values identify each event. A test calls
 * SetUp with its matrix, runs ShrinkPosteriors and looks at the events, posterior, weights and
 * states, which have to stay aligned row by row. The two integers passed after the events bound
 * the removable ones, and -1 switches removal off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CapturedLog.h"
#include "nn/runner/NNRunnerCblas.h"

namespace {

using BasecallCore::DecodeType;
using BasecallCore::NNCallerCblas;
using BasecallCore::NNRunnerCblas;
using Common::Deep;
using Common::EventData;
using Common::Shallow;
using skua::data_wrappers::MatView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A runner whose results hold a chosen posterior matrix of `columns`
// columns (the last the stay or bucket column).
class Shrink : public ::testing::Test {
protected:
    // Hides gtest's parameterless SetUp, which still runs as the empty base version. The network
    // and runner are therefore null until a test calls this one.
    void SetUp(DecodeType type, int columns, std::vector<float> matrix) {
        network = std::make_shared<NNCallerCblas>();
        network->decodeType = type;
        network->outputSize = columns;
        runner = std::make_unique<NNRunnerCblas>(network, 1);
        // The view set below does not own its floats, so the matrix moves into the member first
        // and has to stay there while the runner uses it.
        posterior = std::move(matrix);
        const std::size_t rows = posterior.size() / static_cast<std::size_t>(columns);
        runner->results.posterior = MatView<float>(posterior.data(), rows, columns);
        runner->results.Resize(false);
        events = EventData<Deep>();
        events.Resize(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            // A mean equal to the index tells which events survive, and the lengths 1, 2, 3 and so
            // on show which ones were merged.
            events.mean[i] = static_cast<float>(i);
            events.start[i] = static_cast<std::int64_t>(10 * i);
            events.length[i] = static_cast<std::int64_t>(i + 1);
        }
    }

    // Reads through the current view, so it follows the row width that shrinking leaves behind.
    std::vector<float> Row(std::size_t i) {
        const auto row = runner->results.posterior.row(i);
        return std::vector<float>(row.begin(), row.end());
    }

    std::shared_ptr<NNCallerCblas> network;
    std::unique_ptr<NNRunnerCblas> runner;
    std::vector<float> posterior;
    EventData<Deep> events;
};

TEST_F(Shrink, RenormalisesWithThePseudoCount) {
    SetUp(DecodeType::Nontransducer, 3, {0.2f, 0.5f, 0.3f, 0.0f, 0.0f, 1.0f});
    runner->ShrinkPosteriors(events, -1, -1, true, 0.1f);
    // s = 0.7, denominator 0.7 + 2 x 0.1; an all-zero row becomes 1 / m.
    EXPECT_THAT(Row(0), ElementsAre(::testing::FloatEq(0.3f / 0.9f), ::testing::FloatEq(0.6f / 0.9f)));
    EXPECT_THAT(Row(1), ElementsAre(::testing::FloatEq(0.5f), ::testing::FloatEq(0.5f)));
    // The weights hold the mass before the pseudo count is added: 0.2 + 0.5 = 0.7, and 0 for the
    // row that was all bucket.
    EXPECT_THAT(runner->results.weights, ElementsAre(::testing::FloatEq(0.7f), 0.0f));
    // Rows are packed to the two kept columns, so a stride read before the call no longer applies.
    EXPECT_EQ(runner->results.posterior.row_stride(), 2);
    // firstEvent -1: the bucket row stays, the table is unchanged.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(runner->results.states.size(), 2u);
}

TEST_F(Shrink, RemovesBucketEventsAndMergesTheirLengths) {
    // Rows 2 and 3 have the bucket strictly largest; row 1 only ties.
    SetUp(DecodeType::Nontransducer, 3,
          {0.6f, 0.1f, 0.3f,  //
           0.2f, 0.4f, 0.4f,  //
           0.1f, 0.2f, 0.7f,  //
           0.3f, 0.2f, 0.5f,  //
           0.1f, 0.8f, 0.1f});
    quarro_test::CapturedLog log;
    runner->ShrinkPosteriors(events, 0, 5, true, 0.0f);
    EXPECT_THAT(events.mean, ElementsAre(0.0f, 1.0f, 4.0f));
    // The samples of removed events go to the kept event before them: event 1 takes over events 2
    // and 3 and grows from 2 to 9.
    EXPECT_THAT(events.length, ElementsAre(1, 2 + 3 + 4, 5));
    ASSERT_EQ(runner->results.posterior.rows(), 3u);
    // The old row 4 has moved up to index 2; its kept mass is 0.1 + 0.8 = 0.9.
    EXPECT_THAT(Row(2), ElementsAre(::testing::FloatEq(0.1f / 0.9f), ::testing::FloatEq(0.8f / 0.9f)));
    EXPECT_EQ(runner->results.weights.size(), 3u);
    EXPECT_THAT(log.Text(), HasSubstr("Removing events [size 2, capacity"));
    EXPECT_THAT(log.Text(), HasSubstr("{2; 3}"));
}

TEST_F(Shrink, RemovalWindowIsHalfOpen) {
    SetUp(DecodeType::Nontransducer, 2, {0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.9f});
    runner->ShrinkPosteriors(events, 1, 2, true, 0.0f);
    // Every row favours the bucket, but only event 1 was removable.
    EXPECT_THAT(events.mean, ElementsAre(0.0f, 2.0f));
}

TEST_F(Shrink, WithoutStateRemovalNonTransducerWeightsAreMissing) {
    SetUp(DecodeType::Nontransducer, 2, {0.9f, 0.1f, 0.8f, 0.2f});
    try {
        // For this decode type the weights come from the state removal that false switches off, so
        // the call throws instead of going on without them.
        runner->ShrinkPosteriors(events, -1, -1, false, 0.0f);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Weight vector corrupted.");
    }
}

TEST_F(Shrink, TransducerRemovesNegativeStatesAndCompactsAlongside) {
    SetUp(DecodeType::Transducer, 2, {0.9f, 0.1f, 0.8f, 0.2f, 0.7f, 0.3f});
    // For a transducer the state decides, not the largest column: -1 removes event 1 although its
    // last column holds only 0.2. No decoding has run here, so states and weights are set by hand.
    runner->results.states = {5, -1, 7};
    runner->results.weights = {0.9f, 0.8f, 0.7f};
    runner->ShrinkPosteriors(events, 0, 3, true, 0.0f);
    EXPECT_THAT(events.length, ElementsAre(1 + 2, 3));
    ASSERT_EQ(runner->results.posterior.rows(), 2u);
    EXPECT_THAT(runner->results.states, ElementsAre(5, 7));
    EXPECT_THAT(runner->results.weights, ElementsAre(0.9f, 0.7f));
    // With one column left, each row renormalises to 0.7 / 0.7 = 1, while the weights above keep
    // their given values.
    EXPECT_THAT(Row(1), ElementsAre(1.0f));
}

TEST_F(Shrink, ShallowTableShrinksItsViews) {
    SetUp(DecodeType::Nontransducer, 2, {0.9f, 0.1f, 0.2f, 0.8f, 0.6f, 0.4f});
    EventData<Shallow> view(events);
    // The checks below read the view and not the deep table, since it is the view's size that the
    // call reduces.
    runner->ShrinkPosteriors(view, 0, 3, true, 0.0f);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view.length[0], 1 + 2);
    EXPECT_EQ(view.mean[1], 2.0f);
}

TEST_F(Shrink, LongRemovalListIsCutInTheLog) {
    std::vector<float> matrix;
    // Only row 0 favours its state, so events 1 to 150 form a single run of removals.
    for (int i = 0; i < 151; ++i) {
        matrix.push_back(i == 0 ? 0.9f : 0.1f);
        matrix.push_back(i == 0 ? 0.1f : 0.9f);
    }
    SetUp(DecodeType::Nontransducer, 2, matrix);
    quarro_test::CapturedLog log;
    runner->ShrinkPosteriors(events, 0, 151, true, 0.0f);
    EXPECT_EQ(events.size(), 1u);
    // A run after the last kept event gives its samples to nobody.
    EXPECT_EQ(events.length[0], 1);
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("[size 150,"));
    // The first hundred indices are written out, then an ellipsis and the last one.
    EXPECT_THAT(text, HasSubstr("; 100; ...; 150}"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("; 101;")));
}

TEST_F(Shrink, RefusesAPosteriorNarrowerThanTheNetworkOutput) {
    SetUp(DecodeType::Nontransducer, 2, {0.9f, 0.1f});
    // Changed after SetUp, so the matrix keeps two columns while the network promises three.
    network->outputSize = 3;
    EXPECT_THROW(runner->ShrinkPosteriors(events, -1, -1, true, 0.0f), std::runtime_error);
}

}  // namespace
