// Common::Parameters through a small program's parameter class.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "ParametersTestProgram.h"

namespace fs = boost::filesystem;
using ParametersTest::TestProgramParams;
using ::testing::HasSubstr;

namespace {

const fs::path kFixtures = fs::path(QUARRO_TEST_DATA_DIR) / "common" / "params";

// Reads in binary mode, so that comparisons see the exact bytes. A file that cannot be opened
// gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder with a random name that lives as long as the object. Tests declare it before the files
// they put in it.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / fs::unique_path("params-test-%%%%-%%%%-%%%%")) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        // A destructor must not throw, so a failed removal is only noted in the error code and
        // dropped.
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The help text as Parse builds it.
std::string HelpTextOf(const TestProgramParams& params) {
    std::ostringstream help;
    help << params.usageText << params.cmdLineOptions;
    return help.str();
}

}  // namespace

TEST(Parameters, ConstructorSetsNotParsed) {
    TestProgramParams params;
    // The status is a set of bits, seen in the tests below: 0x01 for a missing required option, a
    // failed Validate or an absent configuration file, 0x02 for an unknown option, 0x04 for a
    // reading error, 0x08 for a parsing error, 0x10 for a processing error, 0x20 for help, 0x40
    // for version and 0x80 before any parse.
    EXPECT_EQ(params.parseStatus, 0x80u);
    EXPECT_EQ(params.GetErrorText(), "");
    EXPECT_EQ(params.GetInfoText(), "");
    // The constructor registers no options, so both groups print their captions alone.
    EXPECT_TRUE(params.optionNames.empty());
    std::ostringstream cmd, cfg;
    cmd << params.cmdLineOptions;
    cfg << params.configFileOptions;
    EXPECT_EQ(cmd.str(), "Command line parameters:\n");
    EXPECT_EQ(cfg.str(), "Configuration file parameters.:\n");
}

TEST(Parameters, UnknownCommandLineOptionIsANotice) {
    TestProgramParams params;
    const auto status = params.ParseArgs({"--foo", "-i", "/in", "-n", "9"});
    // The unknown option sets its bit but stops nothing: the other values are stored and Validate
    // still runs, once.
    EXPECT_EQ(status, 0x2u);
    EXPECT_EQ(params.GetInfoText(), "Unexpected option '--foo' found on command line.\n");
    EXPECT_EQ(params.GetErrorText(), "");
    // The registered options of the same command line are applied.
    EXPECT_EQ(params.inputPath, "/in");
    EXPECT_EQ(params.count, 9u);
    EXPECT_EQ(params.validateCalls, 1);
}

TEST(Parameters, NoArgumentsGivesHelpAndMissingRequired) {
    TestProgramParams params;
    const auto status = params.ParseArgs({});
    // An empty command line counts as a request for help, and the check for required options runs
    // all the same, so both bits are set.
    EXPECT_EQ(status, 0x20u | 0x01u);
    EXPECT_EQ(params.GetErrorText(), "Missing required option 'input_path'.\n");
    EXPECT_EQ(params.GetInfoText(), HelpTextOf(params));
    EXPECT_THAT(params.GetInfoText(), ::testing::StartsWith("Usage: test_program [options]\n"
                                                            "Command line parameters:\n"));
    // Options accepted only in the configuration file are not shown; the
    // built-in options come after the program's own.
    const std::string& help = params.GetInfoText();
    EXPECT_EQ(help.find("--name"), std::string::npos);
    EXPECT_THAT(help, HasSubstr("-i [ --input_path ] arg"));
    EXPECT_THAT(help, HasSubstr("--cmd_only arg"));
    // Comparing positions in the text fixes the order of the options: cmd_only of the program,
    // then help, version, config and data_path.
    EXPECT_LT(help.find("--cmd_only"), help.find("-h [ --help ]"));
    EXPECT_LT(help.find("-h [ --help ]"), help.find("-v [ --version ]"));
    EXPECT_LT(help.find("-v [ --version ]"), help.find("-c [ --config ]"));
    EXPECT_LT(help.find("-c [ --config ]"), help.find("-d [ --data_path ]"));
    EXPECT_THAT(help, HasSubstr("Path to use for loading any data files the"));
}

TEST(Parameters, HelpAndVersion) {
    {
        TestProgramParams params;
        EXPECT_EQ(params.ParseArgs({"-v", "-i", "x"}), 0x40u);
        EXPECT_EQ(params.GetInfoText(), "Version requested.\n");
    }
    {
        TestProgramParams params;
        EXPECT_EQ(params.ParseArgs({"--help", "--version", "-i", "x"}), 0x60u);
        // 0x60 is 0x20 and 0x40 together. The version text comes first although --help was given
        // first, so the order on the command line does not matter.
        EXPECT_EQ(params.GetInfoText(), "Version requested.\n" + HelpTextOf(params));
    }
}

TEST(Parameters, DefaultsStayWhenNoSourceNamesAnOption) {
    TestProgramParams params;
    // input_path is the one required option, and giving it is enough for a status of 0.
    EXPECT_EQ(params.ParseArgs({"-i", "x"}), 0u);
    EXPECT_EQ(params.count, 7u);
    EXPECT_FLOAT_EQ(params.ratio, 0.5f);
    EXPECT_EQ(params.level, -3);
    EXPECT_FALSE(params.enabled);
    EXPECT_FALSE(params.fast);
    EXPECT_EQ(params.name, "default name");
    EXPECT_EQ(params.cmdOnly, "cmd default");
}

TEST(Parameters, ConfigFileSetsValuesThatTheCommandLineOverrides) {
    TestProgramParams params;
    // A bare configuration-file name is looked for in the data path.
    const auto status =
        params.ParseArgs({"-d", kFixtures.string(), "-c", "test.cfg", "-n", "100", "--level=-2", "-f"});
    // The bit comes from unknown_key in the fixture, which is reported like an unknown option on
    // the command line but names its own source.
    EXPECT_EQ(status, 0x2u) << params.GetErrorText();
    EXPECT_EQ(params.GetInfoText(), "Unexpected option 'unknown_key' found in configuration file.\n");
    EXPECT_EQ(params.GetErrorText(), "");
    EXPECT_EQ(params.inputPath, "/data/reads");  // file only; comment and blanks dropped
    EXPECT_EQ(params.count, 100u);               // both: command line wins
    EXPECT_FLOAT_EQ(params.ratio, 0.25f);        // file only
    EXPECT_EQ(params.level, -2);                 // both, joined form on the command line
    EXPECT_TRUE(params.enabled);                 // "true" read by the bool reader
    EXPECT_TRUE(params.fast);
    EXPECT_EQ(params.name, "from config file");
    EXPECT_EQ(params.GetDataPath(), kFixtures);
    EXPECT_EQ(params.GetConfigFile(), (kFixtures / "test.cfg").string());
}

TEST(Parameters, JoinedFormsOfConfigAndDataPathAreHonoured) {
    const std::string cfg = (kFixtures / "test.cfg").string();
    // The spellings the options library accepts: joined with "=", joined to the short name,
    // separate, and shortened as in --conf. The configuration file has to be found in each of
    // them, also where its bare name depends on a data path given in joined form. The fixture sets
    // count to 42, which differs from the default of 7 and so proves that the file was read.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--config=" + cfg},
                                                 {"-c" + cfg},
                                                 {"--config", cfg},
                                                 {"--data_path=" + kFixtures.string(), "--config=test.cfg"},
                                                 {"-d" + kFixtures.string(), "-ctest.cfg"},
                                                 {"--data_path", kFixtures.string(), "--conf", "test.cfg"}}) {
        TestProgramParams params;
        const auto status = params.ParseArgs(args);
        EXPECT_EQ(status, 0x2u) << args.front() << "\n" << params.GetErrorText();
        EXPECT_EQ(params.inputPath, "/data/reads") << args.front();
        EXPECT_EQ(params.count, 42u) << args.front();
        EXPECT_EQ(params.GetConfigFile(), cfg) << args.front();
    }
}

TEST(Parameters, ConfigFileWithFolderPartIsReadFromTheWorkingFolder) {
    TempDir dir;
    // The working folder belongs to the whole process, so it is put back right after the parse,
    // before any check, or later tests would run in a folder that is gone.
    const fs::path old = fs::current_path();
    fs::copy_file(kFixtures / "test.cfg", dir.path() / "run.cfg");
    fs::current_path(dir.path());
    TestProgramParams params;
    const auto status = params.ParseArgs({"-d", kFixtures.string(), "-c", "./run.cfg"});
    fs::current_path(old);
    EXPECT_EQ(status, 0x2u) << params.GetErrorText();
    EXPECT_EQ(params.count, 42u);
    // "./" counts as a folder part. The data path is given too, but it is not put in front, and
    // the name is reported as it was typed.
    EXPECT_EQ(params.GetConfigFile(), "./run.cfg");
}

TEST(Parameters, MissingConfigFile) {
    TestProgramParams params;
    const auto status = params.ParseArgs({"-d", kFixtures.string(), "-c", "absent.cfg", "-i", "x"});
    // input_path is given, so the bit stands for the absent file alone. The message shows the path
    // after the data path was added, not the bare name.
    EXPECT_EQ(status, 0x01u);
    EXPECT_EQ(params.GetErrorText(),
              "Config file: " + (kFixtures / "absent.cfg").string() + " does not exist!\n");
}

TEST(Parameters, UnreadableConfigFileIsAReadingError) {
    TempDir dir;
    fs::create_directory(dir.path() / "folder.cfg");
    const std::string fifo = (dir.path() / "fifo.cfg").string();
    // A pipe without a writer, one of the three names below that exist but are not regular files.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Only regular files are read: /dev/zero would be read without end, a
    // pipe without a writer would wait for ever.
    for (const std::string& name : {(dir.path() / "folder.cfg").string(), std::string("/dev/zero"), fifo}) {
        TestProgramParams params;
        const auto status = params.ParseArgs({"-c", name, "-i", "x"});
        // Only the reading error is set: input_path from the command line still counts as given.
        EXPECT_EQ(status, 0x04u) << name;
        EXPECT_EQ(params.GetErrorText(),
                  "Error reading config file: '" + name + "': it is not a regular file.\n");
    }
}

TEST(Parameters, ConfigSyntaxErrorContributesNoValues) {
    TestProgramParams params;
    const auto status = params.ParseArgs({"-d", kFixtures.string(), "-c", "syntax_error.cfg"});
    // Two bits for one cause: the file could not be parsed, so nothing in it can supply the
    // required input_path.
    EXPECT_EQ(status, 0x08u | 0x01u);
    EXPECT_THAT(params.GetErrorText(), ::testing::StartsWith("Error parsing config file: '"));
    EXPECT_THAT(params.GetErrorText(), ::testing::EndsWith("'.\nMissing required option 'input_path'.\n"));
    EXPECT_EQ(params.inputPath, "");
}

TEST(Parameters, ConfigProcessingErrors) {
    for (const char* file : {"duplicate.cfg", "bad_value.cfg"}) {
        TestProgramParams params;
        const auto status = params.ParseArgs({"-d", kFixtures.string(), "-c", file});
        // Both files get through the parser and fail when their values are processed, hence 0x10
        // and not the 0x08 of a syntax error. No input_path stands on the command line, which adds
        // 0x01.
        EXPECT_EQ(status, 0x10u | 0x01u) << file;
        EXPECT_THAT(params.GetErrorText(), ::testing::StartsWith("Error processing config file: '")) << file;
        // The block stopped before notify: no value reached the variables.
        EXPECT_EQ(params.inputPath, "") << file;
    }
}

TEST(Parameters, CommandLineErrors) {
    {
        TestProgramParams params;
        const auto status = params.ParseArgs({"-i", "x", "-n"});  // value missing
        // Only the parsing bit is checked here, as the test leaves open which others come with it.
        EXPECT_EQ(status & 0x08u, 0x08u);
        EXPECT_THAT(params.GetErrorText(), ::testing::StartsWith("Error parsing command line: '"));
    }
    {
        TestProgramParams params;
        // "lots" is well-formed as an argument but is no number, so it fails in processing and not
        // in parsing.
        const auto status = params.ParseArgs({"-i", "x", "-n", "lots"});
        // The failure stops the block, but input_path was given: not missing.
        EXPECT_EQ(status, 0x10u);
        EXPECT_THAT(params.GetErrorText(), ::testing::StartsWith("Error processing command line: '"));
    }
}

TEST(Parameters, NegativeCountsAndNonFiniteRealsAreRefusedByName) {
    struct Case {
        std::vector<std::string> args;
        std::string option;
    };
    // Plain C++ conversion to an unsigned type does not refuse "-1" but wraps it round to the
    // largest value, so the sign has to be checked. "--count= -5" puts a blank before the sign,
    // which a look at the first character alone would miss. "nan" and "inf" are accepted by
    // ordinary conversions to float.
    const std::vector<Case> cases = {
        {{"-i", "x", "-n", "-1"}, "count"},        {{"-i", "x", "--count= -5"}, "count"},
        {{"-i", "x", "--ratio", "nan"}, "ratio"},  {{"-i", "x", "--ratio", "inf"}, "ratio"},
        {{"-i", "x", "--ratio", "-inf"}, "ratio"},
    };
    for (const Case& c : cases) {
        TestProgramParams params;
        const auto status = params.ParseArgs(c.args);
        EXPECT_EQ(status & 0x10u, 0x10u) << c.args.back();
        // The closing quote ties the match to the end of the option's name as the message quotes
        // it.
        EXPECT_THAT(params.GetErrorText(), ::testing::HasSubstr(c.option + "'")) << params.GetErrorText();
        // A refused value leaves the default in place.
        EXPECT_EQ(params.count, 7u);
    }
    // A negative signed value and a finite real still parse.
    TestProgramParams params;
    EXPECT_EQ(params.ParseArgs({"-i", "x", "--level", "-9", "--ratio", "-0.25"}), 0u);
    EXPECT_EQ(params.level, -9);
    // -0.25 has an exact binary form, so plain equality will do.
    EXPECT_EQ(params.ratio, -0.25f);
    // The same holds for a configuration file.
    TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before it is parsed.
    std::ofstream(dir.path().string() + "/neg.cfg") << "count = -5\n";
    TestProgramParams fromFile;
    fromFile.ParseArgs({"-i", "x", "-c", dir.path().string() + "/neg.cfg"});
    EXPECT_THAT(fromFile.GetErrorText(), ::testing::HasSubstr("count")) << fromFile.GetErrorText();
    EXPECT_EQ(fromFile.count, 7u);
}

TEST(Parameters, PositionalArgumentsAreNeitherStoredNorReported) {
    TestProgramParams params;
    // A word that belongs to no option is passed over: no notice, no bit, and the options after it
    // are still read.
    EXPECT_EQ(params.ParseArgs({"stray", "-i", "x"}), 0u);
    EXPECT_EQ(params.GetInfoText(), "");
}

TEST(Parameters, MissingRequiredOptionsInAscendingOrder) {
    class TwoRequired : public TestProgramParams {
        // The base class registers its options first, so aardvark is defined after input_path. It
        // is nevertheless reported first, which shows that the messages go by name and not by
        // order of definition.
        void DefineOptions() override {
            TestProgramParams::DefineOptions();
            AddOption("aardvark", "", &extra, Required);
        }
        std::string extra;
    } params;
    EXPECT_EQ(params.ParseArgs({"-n", "1"}), 0x01u);
    EXPECT_EQ(params.GetErrorText(),
              "Missing required option 'aardvark'.\nMissing required option 'input_path'.\n");
}

TEST(Parameters, ValidateFalseSetsBitWithoutText) {
    TestProgramParams params;
    params.validateResult = false;
    // A failed Validate shares its bit with a missing option, so only the error text, empty here,
    // tells the two apart.
    EXPECT_EQ(params.ParseArgs({"-i", "x"}), 0x01u);
    EXPECT_EQ(params.GetErrorText(), "");
}

TEST(Parameters, DefaultConfigFileIsUsedWhenNoneIsNamed) {
    TestProgramParams params;
    params.defaultConfigFile = "test.cfg";
    // The default name goes the same way as one given with -c: being bare, it is looked for in the
    // data path. The bit is again the fixture's unknown_key.
    EXPECT_EQ(params.ParseArgs({"-d", kFixtures.string()}), 0x2u);
    EXPECT_EQ(params.inputPath, "/data/reads");
    EXPECT_EQ(params.GetConfigFile(), (kFixtures / "test.cfg").string());
}

TEST(Parameters, ConfigStreamAndNullArgv) {
    TestProgramParams params;
    std::istringstream config("input_path = /stream\ncount = 5\n");
    // The stream stands in for a configuration file and supplies the required option. Without a
    // command line there is no request for help here, unlike a ParseArgs call with an empty list.
    EXPECT_EQ(params.Parse(&config, "", 0, nullptr, ""), 0u);
    EXPECT_EQ(params.inputPath, "/stream");
    EXPECT_EQ(params.count, 5u);
}

TEST(Parameters, AddOptionMisuse) {
    // Define passes the call on to AddOption from inside a derived class, so the misuse can be
    // tried without a parse.
    class BadFlagType : public TestProgramParams {
    public:
        void Define() {
            // A local is enough as storage, since the call has to throw before the option is
            // registered; a registered option would keep a pointer to it.
            int x = 0;
            AddOption("bad", "", &x, Flag);
        }
    } a;
    // The inner catch checks the text and throws again, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                a.Define();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Flag options must have a storage type of bool.");
                throw;
            }
        },
        std::runtime_error);
    class FlagInConfig : public TestProgramParams {
    public:
        void Define() {
            bool x = false;
            AddOption("bad", "", &x, Flag | ConfigFile);
        }
    } b;
    EXPECT_THROW(
        {
            try {
                b.Define();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Flag options cannot also be configuration options.");
                throw;
            }
        },
        std::runtime_error);
    // The refusal must come before anything is recorded, so no half-registered option stays
    // behind.
    EXPECT_TRUE(a.optionNames.empty());
    EXPECT_TRUE(b.optionNames.empty());
}

TEST(Parameters, ValueToStringPerType) {
    // The largest 64-bit value, which would come out wrong if it passed through a signed or a
    // floating type.
    unsigned long ul = 18446744073709551615ul;
    bool yes = true;
    std::string text = "some text";
    int negative = -42;
    float f = 0.6f;
    EXPECT_EQ(Common::Parameters::ValueToString<unsigned long>(boost::any(&ul)), "18446744073709551615");
    // A bool is written as a digit, which the reader of the configuration file takes as well as
    // "true".
    EXPECT_EQ(Common::Parameters::ValueToString<bool>(boost::any(&yes)), "1");
    EXPECT_EQ(Common::Parameters::ValueToString<std::string>(boost::any(&text)), "some text");
    EXPECT_EQ(Common::Parameters::ValueToString<int>(boost::any(&negative)), "-42");
    // Reals get six decimals, so digits beyond the sixth are lost when a value is written.
    EXPECT_EQ(Common::Parameters::ValueToString<float>(boost::any(&f)), "0.600000");
    // The any holds a pointer to the variable, and the type asked for must match it exactly: a
    // float* is not read as an int.
    EXPECT_THROW(Common::Parameters::ValueToString<int>(boost::any(&f)), boost::bad_any_cast);
}

TEST(Parameters, GetValueStrings) {
    TestProgramParams params;
    params.ParseArgs({"-i", "x", "-f"});
    const auto values = params.GetValueStrings();
    // input_path, count, ratio, level, enabled, fast, name and cmd_only.
    ASSERT_EQ(values.size(), 8u);  // built-in options are not in the maps
    EXPECT_EQ(values.at("input_path"), "x");
    EXPECT_EQ(values.at("count"), "7");
    EXPECT_EQ(values.at("ratio"), "0.500000");
    EXPECT_EQ(values.at("level"), "-3");
    EXPECT_EQ(values.at("fast"), "1");
    EXPECT_EQ(values.count("data_path"), 0u);
}

TEST(Parameters, WriteParamsIsByteExactAndReadsBack) {
    TempDir dir;
    TestProgramParams params;
    ASSERT_EQ(params.ParseArgs({"-d", kFixtures.string(), "-c", "test.cfg", "-n", "100", "--level=-2", "-f"}),
              0x2u);
    const fs::path written = dir.path() / "params.cfg";
    params.WriteParams(written.string(), {"Test program parameters", "second line"}, false);
    // The values come from both sources, among them count from the command line and name from the
    // file. The two strings in the call become the header.
    EXPECT_EQ(ReadFile(written), ReadFile(kFixtures / "expected_params.txt"));

    // Read back as a configuration file of the same program.
    TestProgramParams again;
    // The status is 0, not the 0x2 of the first parse: unknown_key was not stored and is therefore
    // not written. The path has a folder part, so no data path is needed.
    EXPECT_EQ(again.ParseArgs({"-c", written.string()}), 0u) << again.GetErrorText();
    EXPECT_EQ(again.inputPath, params.inputPath);
    EXPECT_EQ(again.count, params.count);
    EXPECT_FLOAT_EQ(again.ratio, params.ratio);
    EXPECT_EQ(again.level, params.level);
    EXPECT_EQ(again.enabled, params.enabled);
    EXPECT_EQ(again.name, params.name);
    EXPECT_FALSE(again.fast);  // a flag is never written with the switch false

    // All options, no header.
    params.WriteParams(written.string(), {}, true);
    EXPECT_EQ(ReadFile(written),
              "input_path\t\t=\t/data/reads\ncount\t\t=\t100\nratio\t\t=\t0.250000\n"
              "level\t\t=\t-2\nenabled\t\t=\t1\nfast\t\t=\t1\nname\t\t=\tfrom config file\n"
              "cmd_only\t\t=\tcmd default\n");

    // A file that cannot be opened: nothing written, nothing reported.
    EXPECT_NO_THROW(params.WriteParams((dir.path() / "no" / "such" / "f").string(), {}, false));
}

TEST(Parameters, CopySharesTheSourceVariables) {
    TestProgramParams params;
    params.ParseArgs({"-i", "x"});
    // The copied maps still point to the variables of `params`, so the copy reports 1234 where a
    // copy of the values would give 7. The source must therefore outlive any copy that is asked
    // for its values.
    const TestProgramParams copy(params);
    params.count = 1234;
    EXPECT_EQ(copy.GetValueStrings().at("count"), "1234");
}

TEST(Parameters, DataPathGivenIsUsedUnchanged) {
    TestProgramParams params;
    // The sub-folder name is added to the default path only; a path the user gives is taken as it
    // stands.
    params.ParseArgs({"-i", "x", "-d", "/somewhere/data"}, "barcoding");
    EXPECT_EQ(params.GetDataPath(), fs::path("/somewhere/data"));
    TestProgramParams joined;
    joined.ParseArgs({"-i", "x", "--data_path=/with space/data"}, "barcoding");
    EXPECT_EQ(joined.GetDataPath(), fs::path("/with space/data"));
}

TEST(Parameters, DefaultDataPathRule) {
    // The program's name and its folder are dropped from the path and "data" is added, then the
    // sub-folder if there is one. The function also looks at the disk, so these two lines count on
    // there being no /opt/p/share/quarro.
    EXPECT_EQ(Common::DefaultDataPath("/opt/p/bin/prog", ""), fs::path("/opt/p/data"));
    EXPECT_EQ(Common::DefaultDataPath("/opt/p/bin/prog", "barcoding"), fs::path("/opt/p/data/barcoding"));
    // An install's share/quarro wins over a data folder beside it; a file of
    // that name does not count.
    struct Case {
        const char* made;  // what the prefix holds besides bin
        bool folder;
        const char* expected;
    };
    for (const Case& c : {Case{"share/quarro", true, "share/quarro"}, Case{"share/quarro", false, "data"},
                          Case{"share/other", true, "data"}}) {
        TempDir dir;
        // The data folder is there in every case, so the rows differ only in what stands at the
        // share path.
        fs::create_directories(dir.path() / "data");
        if (c.folder) {
            fs::create_directories(dir.path() / c.made);
        } else {
            fs::create_directories(dir.path() / fs::path(c.made).parent_path());
            // Opening the stream is enough to make an empty file, here under the very name that
            // would count as a folder.
            std::ofstream((dir.path() / c.made).string());
        }
        SCOPED_TRACE(std::string(c.made) + (c.folder ? " folder" : " file"));
        EXPECT_EQ(Common::DefaultDataPath(dir.path() / "bin" / "prog", ""), dir.path() / c.expected);
        EXPECT_EQ(Common::DefaultDataPath(dir.path() / "bin" / "prog", "barcoding"),
                  dir.path() / c.expected / "barcoding");
    }
    TestProgramParams params;
    params.ParseArgs({"-i", "x"}, "barcoding");
    // Without -d the parse has to arrive at the same path as the rule applied to the running
    // program.
    EXPECT_EQ(params.GetDataPath(), Common::DefaultDataPath(Common::GetExecutablePath(), "barcoding"));
}

// Run in a child process by DefaultDataPathFollowsTheExecutableThroughASymlink:
// writes the default data path of the program (with and without sub-folder).
TEST(ParametersChild, WriteDefaultDataPath) {
    // The variable is both the switch and the place for the answer. In an ordinary run it is unset
    // and the test skips itself.
    const char* out = std::getenv("QUARRO_PARAMS_CHILD_OUTPUT");
    if (out == nullptr) {
        GTEST_SKIP() << "only run as a child process";
    }
    TestProgramParams plain;
    plain.ParseArgs({"-i", "x"});
    TestProgramParams sub;
    sub.ParseArgs({"-i", "x"}, "barcoding");
    std::ofstream file(out);
    file << plain.GetDataPath().string() << "\n" << sub.GetDataPath().string() << "\n";
}

TEST(Parameters, DefaultDataPathFollowsTheExecutableThroughASymlink) {
    const fs::path self = Common::GetExecutablePath();
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere" / "bin");
    const fs::path link = dir.path() / "elsewhere" / "bin" / "prog";
    // The link lies in a bin folder of its own, so a program that trusted the name it was started
    // by would look in elsewhere/data.
    fs::create_symlink(self, link);
    const fs::path output = dir.path() / "out.txt";
    // The assignment before the command sets the variable for the child alone, and the filter
    // keeps it to the one test that writes the file. The quotes let the paths contain blanks.
    const std::string command = "QUARRO_PARAMS_CHILD_OUTPUT='" + output.string() + "' '" + link.string() +
                                "' --gtest_filter=ParametersChild.WriteDefaultDataPath >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path expected = self.parent_path().parent_path() / "data";
    EXPECT_EQ(ReadFile(output), expected.string() + "\n" + (expected / "barcoding").string() + "\n");
    // Makes sure that the two candidate paths differ, without which the comparison above would
    // prove nothing.
    EXPECT_NE(expected, dir.path() / "elsewhere" / "data");
}

namespace {
class InjectedExecutable : public TestProgramParams {
public:
    // Replaces the function that Parse asks for the program's path. It has to be in place before
    // ParseArgs, which works out the default data path.
    explicit InjectedExecutable(std::function<fs::path()> exe) { executablePath = std::move(exe); }
};
}  // namespace

TEST(Parameters, DefaultDataPathFromAnInjectedExecutable) {
    InjectedExecutable params([] { return fs::path("/opt/p/bin/prog"); });
    EXPECT_EQ(params.ParseArgs({"-i", "x"}), 0u);
    EXPECT_EQ(params.GetDataPath(), fs::path("/opt/p/data"));
    InjectedExecutable barcoder([] { return fs::path("/opt/p/bin/prog"); });
    barcoder.ParseArgs({"-i", "x"}, "barcoding");
    EXPECT_EQ(barcoder.GetDataPath(), fs::path("/opt/p/data/barcoding"));
}

TEST(Parameters, ExecutablePathFailureIsAnErrorNotAnException) {
    // Fails in the way a read of the /proc/self/exe link can. The return type has to be spelled
    // out, as a body that only throws would be taken to return void.
    InjectedExecutable params([]() -> fs::path {
        throw fs::filesystem_error(
            "read_symlink", fs::path("/proc/self/exe"),
            boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
    });
    std::uint32_t status = 0;
    EXPECT_NO_THROW(status = params.ParseArgs({"-i", "x"}));
    // The exception is turned into the processing bit, and its text, with the path in it, goes
    // into the error message.
    EXPECT_EQ(status, 0x10u);
    EXPECT_THAT(params.GetErrorText(), ::testing::StartsWith("Error finding the program's data path: '"));
    EXPECT_THAT(params.GetErrorText(), HasSubstr("/proc/self/exe"));
    EXPECT_EQ(params.inputPath, "x");  // the command line is still applied
}

// A bad value stops the options library before it stores any: a required
// option given beside it is not reported missing as well.
TEST(Parameters, ABadValueDoesNotMakeAGivenOptionMissing) {
    // The required option is given separately, joined with "=" and joined to its short name, each
    // time beside a count that cannot be read. The check for missing options has to recognise all
    // three forms without help from the stored values.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", "x", "--count", "-1"},
                                                 {"--input_path=x", "-n", "abc"},
                                                 {"-ix", "-n", "z"}}) {
        TestProgramParams params;
        const auto status = params.ParseArgs(args);
        EXPECT_EQ(status & 0x01u, 0u) << args.front();
        EXPECT_EQ(params.GetErrorText().find("Missing required option"), std::string::npos)
            << params.GetErrorText();
        // The message gives the long name even where the user typed -n.
        EXPECT_NE(params.GetErrorText().find("'--count'"), std::string::npos) << params.GetErrorText();
    }
    // Not given at all, it is missing still.
    TestProgramParams params;
    // The counterpart: the same bad value without input_path, so the error about count must not
    // hide the one about the missing option.
    params.ParseArgs({"--count", "-1"});
    EXPECT_NE(params.GetErrorText().find("Missing required option 'input_path'."), std::string::npos);
}
