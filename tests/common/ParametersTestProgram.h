/*
 * Lets tests run real argument lists through the parser of Common::Parameters and look at the
 * results. ParseArgs builds an argv and hands it to the inherited Parse, while DefineOptions ties
 * option names to the public fields, whose initial values serve as the defaults.
 */
#pragma once
// A small program's parameter class derived from Common::Parameters, used
// by the parameter tests.

#include <string>

#include "common/Parameters.h"

namespace ParametersTest {

class TestProgramParams : public Common::Parameters {
public:
    TestProgramParams() { usageText = "Usage: test_program [options]\n"; }

    // Option values, with their defaults.
    std::string inputPath;
    unsigned long count = 7;
    float ratio = 0.5f;
    int level = -3;
    bool enabled = false;
    bool fast = false;
    std::string name = "default name";
    std::string cmdOnly = "cmd default";
    bool validateResult = true;
    int validateCalls = 0;

    // Counts its calls and answers with validateResult, so a test can see whether validation ran
    // and can make it refuse.
    bool ValidateParams() override {
        ++validateCalls;
        return validateResult;
    }

    // Parse as a program's main does.
    std::uint32_t ParseArgs(const std::vector<std::string>& args, const std::string& subFolder = "") {
        // The pointers borrow the text of args, so they hold only while args is alive and
        // unchanged.
        std::vector<const char*> argv;
        argv.push_back("test_program");
        for (const auto& arg : args) {
            argv.push_back(arg.c_str());
        }
        argv.push_back(nullptr);
        // The closing null pointer is left out of the count, as in a real main: two arguments give
        // four entries and a count of 3.
        return Parse(nullptr, "", static_cast<int>(argv.size() - 1), argv.data(), subFolder);
    }

protected:
    void DefineOptions() override {
        AddOption("input_path,i", "Folder of the input files.", &inputPath, Required);
        AddOption("count,n", "Number of things.", &count, 0);
        AddOption("ratio", "A ratio.", &ratio);
        AddOption("level", "A signed level.", &level, CommandLine | ConfigFile);
        AddOption("enabled", "A bool option with a value.", &enabled);
        AddOption("fast,f", "A switch.", &fast, Flag);
        AddOption("name", "Configuration-file only.", &name, ConfigFile);
        AddOption("cmd_only", "Command-line only.", &cmdOnly, CommandLine);
        AddIgnoredOption("legacy_key");
    }
};

}  // namespace ParametersTest
