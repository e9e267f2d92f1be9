/*
 * Builds a table of flowcell and kit pairs by loading the .cfg files of a folder one by one, then
 * looks pairs up in it. The constructor fills the entries once and the other methods only read
 * them. SelectConfig leads from the user's flowcell and kit to a configuration: it checks the
 * combination, finds the row and loads its file into the caller's parameters.
 */
#include "apps/basecall_common/WorkflowCatalogue.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_common/BasecallParams.h"
#include "common/logger/Log.h"

namespace AsyncCaller {

namespace fs = boost::filesystem;

std::vector<std::string> SplitCommaList(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string name;
    // Two commas in a row give an empty name, so "a,,b" yields a and b; an empty text yields an
    // empty list.
    while (std::getline(stream, name, ',')) {
        if (!name.empty()) {
            result.push_back(name);
        }
    }
    return result;
}

WorkflowCatalogue::WorkflowCatalogue(const std::string& dataPath) {
    std::vector<std::string> files;
    for (fs::directory_iterator it(dataPath), end; it != end; ++it) {
        const fs::path& path = it->path();
        if (path.extension() == ".cfg" && fs::is_regular_file(fs::status(path))) {
            files.push_back(path.string());
        }
    }
    for (const std::string& file : files) {
        // A fresh set for each file keeps one file's lists out of the next file's rows. The
        // options must be registered before loading.
        BasecallParams params;
        params.DefineOptions();
        // One broken file must not stop runs that never select it; selecting
        // it still fails, with its own error.
        try {
            BasecallParams::LoadConfigFile(params, file, 0, nullptr);
        } catch (const std::exception& e) {
            std::cerr << "Skipping configuration file " << Common::logging::EscapeForLog(file) << ": "
                      << Common::logging::EscapeForLog(e.what()) << std::endl;
            continue;
        }
        const auto flowcells = SplitCommaList(params.compatible_flowcells);
        const auto kits = SplitCommaList(params.compatible_kits);
        const auto barcodingKits = SplitCommaList(params.compatible_kits_with_barcoding);
        // Each flowcell is paired with every kit of both lists: 2 flowcells, 3 kits and 1
        // barcoding kit give 2 x (3 + 1) = 8 rows. A file without flowcells, or with both kit
        // lists empty, adds none.
        for (const auto& flowcell : flowcells) {
            for (const auto& kit : kits) {
                entries.push_back({flowcell, kit, file, false});
            }
            for (const auto& kit : barcodingKits) {
                entries.push_back({flowcell, kit, file, true});
            }
        }
    }
}

void WorkflowCatalogue::Print() const {
    std::cout << "Available flowcell + kit combinations are:\n"
              << "flowcell   kit        barcoding config_name\n";
    for (const auto& entry : entries) {
        std::string flowcell = entry.flowcell;
        std::string kit = entry.kit;
        flowcell.resize(std::max<std::size_t>(flowcell.size(), 11), ' ');
        kit.resize(std::max<std::size_t>(kit.size(), 11), ' ');
        std::cout << flowcell << kit << (entry.barcoding ? "included  " : "          ")
                  << fs::path(entry.config_file).stem().string() << "\n";
    }
    std::cout << std::endl;
}

void WorkflowCatalogue::SelectConfig(BasecallParams& params, int argc, const char* const* argv) const {
    const bool haveFlowcell = !params.flowcell.empty();
    const bool haveKit = !params.kit.empty();
    if (!haveFlowcell && !haveKit) {
        return;
    }
    if (haveFlowcell != haveKit) {
        throw std::runtime_error(
            "User specified flowcell but not kit (or vice versa). Must specify both kit and flowcell "
            "to perform automatic config selection.");
    }
    // Has to be tested before LoadConfigFile, which itself makes the chosen file the configuration
    // file of params.
    if (!params.configFile.empty()) {
        throw std::runtime_error(
            "User specified both basecalling config directly and flowcell/kit ID. Must either "
            "specify config directly, or specify both kit and flowcell.");
    }
    const WorkflowEntry entry = Find(params.flowcell, params.kit);
    BasecallParams::LoadConfigFile(params, entry.config_file, argc, argv);
}

WorkflowEntry WorkflowCatalogue::Find(const std::string& flowcell, const std::string& kit) const {
    // Duplicates are settled by table order: the file listed first wins, and within a file a plain
    // kit comes before the same kit from the barcoding list.
    for (const auto& entry : entries) {
        if (entry.flowcell == flowcell && entry.kit == kit) {
            return entry;
        }
    }
    throw std::runtime_error("Could not find matching workflow for flowcell " + flowcell + " and kit " + kit);
}

}  // namespace AsyncCaller
