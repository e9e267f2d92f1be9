// Configurations: what they cache from the model, and the manager's IDs.

#include <gtest/gtest.h>

#include <memory>

#include "nn/loader/BasecallConfig.h"
#include "nn/loader/BasecallConfigManager.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

// The numeric settings all differ, so two fields swapped on the way into the configuration would
// fail a check. The name is free text and need not be unique.
std::shared_ptr<BasecallConfig> Make(const std::string& name, const std::string& file) {
    return std::make_shared<BasecallConfig>(name, ModelPath(file),
                                            CallSettings{.hp_correct = false,
                                                         .qscore_offset = 0.5f,
                                                         .qscore_scale = 1.5f,
                                                         .temp_weight = 2.0f,
                                                         .temp_bias = 4.0f,
                                                         .stay_penalty = 0.25f});
}

TEST(BasecallConfig, KeepsSettingsAndCachesModelFacts) {
    const auto raw = Make("raw", "tremby_raw_flipflop.json");
    EXPECT_EQ(raw->name, "raw");
    EXPECT_EQ(raw->model_file, ModelPath("tremby_raw_flipflop.json"));
    EXPECT_FALSE(raw->hp_correct);
    EXPECT_FLOAT_EQ(raw->qscore_offset, 0.5f);
    EXPECT_FLOAT_EQ(raw->qscore_scale, 1.5f);
    EXPECT_FLOAT_EQ(raw->temp_weight, 2.0f);
    EXPECT_FLOAT_EQ(raw->temp_bias, 4.0f);
    EXPECT_FLOAT_EQ(raw->stay_penalty, 0.25f);
    // From here on the values come from the model file and not from the settings passed in.
    EXPECT_TRUE(raw->is_raw_model);
    EXPECT_EQ(raw->event_stride, 6u);
    EXPECT_EQ(raw->label_length, 1u);
    EXPECT_EQ(raw->event_model_stride, 0u);
    EXPECT_EQ(raw->loader.GetOutputAlphabet(), "ACGTm");

    // The same settings with another model: only the cached facts change, such as a label length
    // of 3 instead of 1.
    const auto events = Make("events", "corvanet_event.json");
    EXPECT_FALSE(events->is_raw_model);
    EXPECT_EQ(events->label_length, 3u);
    EXPECT_EQ(events->event_model_stride, 0u);
}

TEST(BasecallConfig, MissingModelFileIsNamed) {
    try {
        // The file is opened during construction, so a bad path fails here and not at first use.
        // The message carries the full path.
        Make("", "missing.json");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Model File \"" + ModelPath("missing.json") + "\" could not be opened.");
    }
}

TEST(BasecallConfigManager, IdsNamesAndClear) {
    BasecallConfigManager manager;
    // Both configurations are named "a", so only their IDs tell them apart.
    const auto first = Make("a", "tremby_raw_flipflop.json");
    const auto second = Make("a", "corvanet_event.json");
    // IDs count up from 0 in the order of adding.
    EXPECT_EQ(manager.AddConfig(first), 0u);
    EXPECT_EQ(manager.AddConfig(second), 1u);
    EXPECT_EQ(manager.GetConfig(1), second);
    try {
        manager.GetConfig(2);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid baseacall config ID");
    }

    // 7 is no ID in use, so it shows whether a lookup wrote to the variable: a hit stores the ID,
    // a miss leaves it alone.
    std::uint64_t id = 7;
    EXPECT_TRUE(manager.FindConfig("a", id));
    EXPECT_EQ(id, 0u);  // the first of two with that name
    id = 7;
    EXPECT_FALSE(manager.FindConfig("b", id));
    EXPECT_FALSE(manager.FindConfig("", id));
    EXPECT_EQ(id, 7u);

    // Clearing drops the manager's entries and restarts the numbering. An ID kept from before may
    // later name another configuration: second had ID 1 and gets 0 when added again below.
    EXPECT_TRUE(manager.Clear());
    EXPECT_FALSE(manager.FindConfig("a", id));
    EXPECT_THROW(manager.GetConfig(0), std::runtime_error);
    EXPECT_TRUE(first->is_raw_model);  // still held here
    EXPECT_EQ(manager.AddConfig(second), 0u);
}

}  // namespace
}  // namespace BasecallCore::test
