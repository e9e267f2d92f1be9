/*
 * Checks the CBLAS runner on small networks: how its two buffers grow, how the layers hand data
 * between them, which inputs it refuses, and whether two threads can share one network.
 * ThreeLayers builds a dense stack, and Reference computes the same stack in double, so that Run
 * is compared with independent arithmetic. A test writes features through the view from
 * GetInputView, calls Run with a row count inside the reservation, and reads the returned view.
 * That view points into one of the runner's buffers, so its values have to be read or copied
 * before the next run.
 */
#include "nn/runner/NNRunnerCblas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nn/runner/TestNetworks.h"

namespace {

using BasecallCore::FeatureFunction;
using BasecallCore::NNCallerCblas;
using BasecallCore::NNRunnerCblas;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Event network: 12 inputs (window -1, 0, 1) -> 20 -> 9 -> 3, identity.
std::shared_ptr<NNCallerCblas> ThreeLayers() {
    auto network = std::make_shared<NNCallerCblas>();
    quarro_test::AddDense(*network, 12, 20);
    quarro_test::AddDense(*network, 20, 9);
    quarro_test::AddDense(*network, 9, 3);
    return network;
}

// The same three dense layers computed directly in double.
std::vector<double> Reference(const std::vector<float>& input, int rows) {
    std::vector<double> x(input.begin(), input.end());
    int width = 12;
    for (int size : {20, 9, 3}) {
        std::vector<double> y(static_cast<std::size_t>(rows) * size);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < size; ++c) {
                // Bias and weights repeat the formulas of AddDense and must change with them.
                // Output 2 starts at 0.2, and its weight from input 1 is 0.01 * (1 + 2) = 0.03.
                double v = 0.1 * c;
                for (int i = 0; i < width; ++i) {
                    v += x[static_cast<std::size_t>(r) * width + i] * 0.01 * (i + c);
                }
                y[static_cast<std::size_t>(r) * size + c] = v;
            }
        }
        // The output becomes the next layer's input, so width has to change together with x: 12,
        // then 20, then 9.
        x = y;
        width = size;
    }
    return x;
}

TEST(NNRunnerCblas, FreshRunnerDefaults) {
    NNRunnerCblas runner(ThreeLayers(), 4);
    EXPECT_TRUE(runner.normaliseRaw);
    EXPECT_EQ(runner.trimStart, 0.0f);
    EXPECT_EQ(runner.trimEnd, 1.0f);
    EXPECT_EQ(runner.stayWeight, 1.0f);
    // No run has happened yet: the results are empty although the constructor has already reserved
    // the rows.
    EXPECT_TRUE(runner.results.weights.empty());
    EXPECT_EQ(runner.results.posterior.data(), nullptr);
    EXPECT_EQ(runner.results.k, 0);
    EXPECT_EQ(runner.reservedRows, 4);
    runner.SetStudentiseWindow(0.1f, 0.9f);
    EXPECT_EQ(runner.trimStart, 0.1f);
    EXPECT_EQ(runner.trimEnd, 0.9f);
}

TEST(NNRunnerCblas, ReserveOnlyGrowsAndFollowsTheLayerShapes) {
    NNRunnerCblas runner(ThreeLayers(), 10);
    // Input 10 x 16; layer 0 writes 10 x 24 into buffer1, layer 1 10 x 16
    // into buffer0, layer 2 10 x 8 into buffer1.
    EXPECT_EQ(runner.buffer0.size(), 160u);
    // Each buffer is as large as the biggest matrix it has to hold: 160 of 160 and 160 for
    // buffer0, 240 of 240 and 80 for buffer1. Row widths are rounded up to a multiple of 8, so 20
    // becomes 24.
    EXPECT_EQ(runner.buffer1.size(), 240u);
    runner.Reserve(6);
    EXPECT_EQ(runner.reservedRows, 10);
    EXPECT_EQ(runner.buffer1.size(), 240u);
    runner.Reserve(20);
    EXPECT_EQ(runner.reservedRows, 20);
    EXPECT_EQ(runner.buffer0.size(), 320u);
    EXPECT_EQ(runner.buffer1.size(), 480u);

    const MatView<float> input = runner.GetInputView();
    EXPECT_EQ(input.rows(), 20u);
    EXPECT_EQ(input.cols(), 12u);
    // Four padding floats follow the 12 features of each row, so code that walks data() has to
    // step by the stride.
    EXPECT_EQ(input.row_stride(), 16);
    EXPECT_EQ(input.data(), runner.buffer0.data());
}

TEST(NNRunnerCblas, RawInputRowsAreContiguous) {
    NNRunnerCblas runner(quarro_test::InjectionNetwork(5, quarro_test::Output::Softmax), 50);
    const MatView<float> input = runner.GetInputView();
    EXPECT_EQ(input.cols(), 1u);
    EXPECT_EQ(input.row_stride(), 1);
    // 50 samples, then 10 rows of 5 (padded to 8) from the dense layer.
    EXPECT_EQ(runner.buffer0.size(), 80u);
}

TEST(NNRunnerCblas, RunAlternatesBuffersAndComputesTheStack) {
    NNRunnerCblas runner(ThreeLayers(), 8);
    // Fewer rows than the 8 reserved: the output takes its row count from the call, not from the
    // reservation.
    const int rows = 5;
    std::vector<float> input(static_cast<std::size_t>(rows) * 12);
    const MatView<float> in = runner.GetInputView();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 12; ++c) {
            input[static_cast<std::size_t>(r) * 12 + c] = 0.1f * static_cast<float>(r - c);
            in(r, c) = input[static_cast<std::size_t>(r) * 12 + c];
        }
    }
    const MatView<float> out = runner.Run(rows);
    // The input lies in buffer0 and each layer writes to the other buffer. An odd number of layers
    // therefore ends in buffer1, and an even number, as in the second network below, in buffer0.
    EXPECT_EQ(out.data(), runner.buffer1.data());
    ASSERT_EQ(out.rows(), 5u);
    ASSERT_EQ(out.cols(), 3u);
    EXPECT_EQ(out.row_stride(), 8);
    const std::vector<double> expected = Reference(input, rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(out(r, c), expected[static_cast<std::size_t>(r) * 3 + c], 1e-4);
        }
    }

    auto two = std::make_shared<NNCallerCblas>();
    quarro_test::AddDense(*two, 12, 4);
    quarro_test::AddDense(*two, 4, 4);
    NNRunnerCblas second(two, 3);
    EXPECT_EQ(second.Run(3).data(), second.buffer0.data());
}

TEST(NNRunnerCblas, RunBeyondTheReservationThrowsAndKeepsBuffers) {
    NNRunnerCblas runner(ThreeLayers(), 4);
    // A marker value shows that a refused run neither writes to the buffer nor replaces it; its
    // size stays 4 x 24 = 96.
    runner.buffer1[0] = 42.0f;
    EXPECT_THROW(runner.Run(5), std::out_of_range);
    EXPECT_THROW(runner.Run(-1), std::out_of_range);
    EXPECT_EQ(runner.buffer1[0], 42.0f);
    EXPECT_EQ(runner.buffer1.size(), 96u);

    auto raw = std::make_shared<NNCallerCblas>();
    raw->featureFunction = FeatureFunction::Raw;
    NNRunnerCblas empty(raw, 0);
    EXPECT_THROW(empty.Run(1), std::out_of_range);
}

TEST(NNRunnerCblas, RefusesAbsurdChunksAndMissingNetworks) {
    NNRunnerCblas runner(ThreeLayers(), 1);
    // An empty network cannot make a runner.
    EXPECT_THROW(NNRunnerCblas(nullptr, 1), std::runtime_error);
    // More rows than the layers' int row counts can express.
    std::vector<float> samples(4);
    // The view claims 2^32 elements over a store of four, so the refusal has to come before the
    // samples are read.
    const VecView<const float> tooLong(samples.data(), 1ull << 32, 1);
    EXPECT_THROW(runner.RunNetworkEvents(tooLong, tooLong, tooLong), std::runtime_error);
}

TEST(NNRunnerCblas, RunnerKindErrors) {
    const std::vector<float> values = {1, 2, 3};
    const VecView<const float> v(values);
    NNRunnerCblas events(ThreeLayers(), 3);
    try {
        events.RunNetworkRaw(v);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to run event model with raw data.");
    }
    NNRunnerCblas raw(quarro_test::InjectionNetwork(5, quarro_test::Output::Softmax), 3);
    try {
        raw.RunNetworkEvents(v, v, v);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to run raw model with event data.");
    }
}

TEST(NNRunnerCblas, RunnersSharingANetworkAgree) {
    auto network = ThreeLayers();
    std::vector<float> results[2];
    // Each thread makes its own runner and so has its own buffers; the network is the one object
    // both use while running.
    auto work = [&network](std::vector<float>& out) {
        NNRunnerCblas runner(network, 64);
        for (int round = 0; round < 50; ++round) {
            const MatView<float> in = runner.GetInputView();
            for (int r = 0; r < 64; ++r) {
                for (int c = 0; c < 12; ++c) in(r, c) = 0.01f * static_cast<float>(r * c - round);
            }
            const MatView<float> y = runner.Run(64);
            // Copies 64 rows at the padded width of 8, because the view dies with the runner. The
            // exact comparison after the joins thus covers the five padding floats of each row as
            // well as the three outputs.
            out.assign(y.data(), y.data() + 64 * 8);
        }
    };
    std::thread a(work, std::ref(results[0]));
    std::thread b(work, std::ref(results[1]));
    a.join();
    b.join();
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
