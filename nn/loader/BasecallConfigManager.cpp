/*
 * Keeps the configurations in a vector whose positions serve as IDs, so entries are appended and
 * never removed singly, which would shift later IDs.
 */
#include "nn/loader/BasecallConfigManager.h"

#include <stdexcept>
#include <utility>

namespace BasecallCore {

std::uint64_t BasecallConfigManager::AddConfig(std::shared_ptr<BasecallConfig> config) {
    configs.push_back(std::move(config));
    return configs.size() - 1;
}

std::shared_ptr<BasecallConfig> BasecallConfigManager::GetConfig(std::uint64_t id) const {
    if (id >= configs.size()) {
        throw std::runtime_error("Invalid baseacall config ID");
    }
    return configs[id];
}

bool BasecallConfigManager::FindConfig(const std::string& name, std::uint64_t& id) const {
    for (std::uint64_t i = 0; i < configs.size(); ++i) {
        // Entries are dereferenced unchecked, so a null configuration must not be added.
        if (configs[i]->name == name) {
            id = i;
            return true;
        }
    }
    return false;
}

bool BasecallConfigManager::Clear() {
    // A configuration that a caller still holds through its shared pointer outlives this.
    configs.clear();
    return true;
}

}  // namespace BasecallCore
