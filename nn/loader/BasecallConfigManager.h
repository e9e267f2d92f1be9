#pragma once
// The loaded configurations, handed out by position (the configuration ID)
// or by name. Not locked: callers that add while others look up serialise
// these calls themselves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/loader/BasecallConfig.h"

namespace BasecallCore {

class BasecallConfigManager {
public:
    // The new configuration's ID: the number of configurations before it.
    std::uint64_t AddConfig(std::shared_ptr<BasecallConfig> config);

    // Throws "Invalid baseacall config ID" for an ID not below the count.
    std::shared_ptr<BasecallConfig> GetConfig(std::uint64_t id) const;

    // The ID of the first configuration of that name; id is left unchanged
    // when there is none.
    bool FindConfig(const std::string& name, std::uint64_t& id) const;

    // The number of configurations (the next configuration's ID).
    std::uint64_t NumConfigs() const { return configs.size(); }

    // Releases every configuration; IDs start again at 0.
    bool Clear();

private:
    std::vector<std::shared_ptr<BasecallConfig>> configs;
};

}  // namespace BasecallCore
