// The paired-read program's parameters (defaults, the sources of each kind
// of option) and its listing of the input folder's fast5 files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "apps/basecaller_1d2/Basecall1D2Params.h"
#include "apps/basecaller_1d2/Basecaller1D2.h"
#include "apps/basecaller_1d2/Support.h"

namespace {

using namespace pair_test;
using Quarro::Basecall1D2Params;

// argv for Parameters::Parse, "prog" first.
std::vector<const char*> Argv(const std::vector<std::string>& args) {
    // The result holds pointers into the strings of `args` and copies none of them, so `args` must
    // outlive every use of the result; a temporary vector passed here would leave them dangling.
    // "prog" fills index 0, where a command line has the program's name, and the size therefore
    // counts it too.
    static const char* prog = "prog";
    std::vector<const char*> argv{prog};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    return argv;
}

TEST(Basecall1D2Params, DefaultsAndWhereEachOptionComesFrom) {
    TempFolder dir;
    {
        // Nothing is parsed in this block, so the strings read back are the defaults that
        // DefineOptions registers.
        Basecall1D2Params params;
        params.DefineOptions();
        const auto values = params.GetValueStrings();
        EXPECT_EQ(values.at("band_size"), "5");
        EXPECT_EQ(values.at("pa_band_size"), "1000");
        EXPECT_EQ(values.at("gap_penalty"), "500");
        EXPECT_EQ(values.at("start_end_penalty"), "300");
        EXPECT_EQ(values.at("records_per_fastq"), "4000");
        EXPECT_EQ(values.at("winsize1"), "0");
        // Registered once each, by the basecalling set.
        EXPECT_EQ(std::count(params.optionNames.begin(), params.optionNames.end(), "reverse_sequence"), 1);
        EXPECT_EQ(std::count(params.optionNames.begin(), params.optionNames.end(), "scaling_med"), 1);
    }
    // The file gives settings (and the ignored "ipc_threads"); the command
    // line wins; switches take no value; penalties may be negative.
    WriteFile(dir.Path() / "run.cfg",
              "score_matrix = table.tsv\nwinsize1 = 3\nthreshold2 = 1.5\nband_size = 9\ngap_penalty = -7\n"
              "ipc_threads = 4\n");
    // band_size stands in both places, 9 in the file and 11 here, so that 11 shows which one wins.
    // "-r" follows "--compress_fastq" directly: a switch that took a value would swallow it and
    // leave `recursive` false.
    const std::vector<std::string> args{
        "-c",  dir.File("run.cfg"), "--data_path", dir.Str(),          "-f", "index.txt", "-s",
        "out", "--band_size",       "11",          "--compress_fastq", "-r", "--port",    "host:1"};
    const auto argv = Argv(args);
    Basecall1D2Params params;
    const auto status = params.Parse(nullptr, "", static_cast<int>(argv.size()), argv.data(), "");
    EXPECT_EQ(status, 0u) << params.GetErrorText() << params.GetInfoText();
    EXPECT_EQ(params.score_matrix, "table.tsv");
    EXPECT_EQ(params.winsize1, 3u);
    EXPECT_FLOAT_EQ(params.threshold2, 1.5f);
    EXPECT_EQ(params.band_size, 11u);
    EXPECT_EQ(params.gap_penalty, -7);
    EXPECT_TRUE(params.compress_fastq);
    EXPECT_TRUE(params.recursive);
    EXPECT_EQ(params.port, "host:1");
    EXPECT_EQ(params.index_file, "index.txt");

    // The index file and the save path come from the command line only.
    WriteFile(dir.Path() / "paths.cfg", "index_file = index.txt\nsave_path = out\n");
    const std::vector<std::string> fromFile{"-c", dir.File("paths.cfg"), "--data_path", dir.Str()};
    const auto argv2 = Argv(fromFile);
    Basecall1D2Params missing;
    const auto status2 = missing.Parse(nullptr, "", static_cast<int>(argv2.size()), argv2.data(), "");
    // The status is tested as a bit mask, so other bits may be set beside this one. Both missing
    // options must appear in the same error text, which means that the check goes on after the
    // first.
    EXPECT_TRUE(status2 & Basecall1D2Params::MissingOrInvalid);
    EXPECT_NE(missing.GetErrorText().find("Missing required option 'index_file'."), std::string::npos);
    EXPECT_NE(missing.GetErrorText().find("Missing required option 'save_path'."), std::string::npos);
}

TEST(Basecaller1D2Listing, Fast5FilesOfTheInputFolder) {
    TempFolder dir;
    const fs::path in = dir.Path() / "in";
    // The files are empty, so whether one is listed can depend on its name, kind and place but not
    // on its content.
    for (const char* file : {"a.fast5", "sub/b.fast5", "sub/a.fast5", "C.FAST5", "d.fast5x"}) {
        WriteFile(in / file, "");
    }
    fs::create_directories(in / "dir.fast5");
    fs::create_symlink(in / "sub" / "b.fast5", in / "link.fast5");
    // A link back up would make the walk go round for ever.
    fs::create_directory_symlink(in, in / "sub" / "loop");
    std::string index =
        "filename\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template\n";
    int channel = 0;
    // Each file gets its own channel and two reads that fit together: the first ends at 10 + 1 =
    // 11, the second starts at 11.1, and both have length 500. A listed file thus yields one pair
    // within itself, and an unlisted one yields none.
    for (const char* file : {"a.fast5", "b.fast5", "C.FAST5", "d.fast5x", "dir.fast5", "link.fast5"}) {
        ++channel;
        index += std::string(file) + "\tx\trun\t" + std::to_string(channel) + "\t10\t1\t500\n";
        index += std::string(file) + "\ty\trun\t" + std::to_string(channel) + "\t11.1\t1\t500\n";
    }
    WriteFile(dir.Path() / "index.txt", index);

    // The listing is observed through the pairs it lets through. The parameters are set directly,
    // without Parse, and each call builds a new program, so the two modes share no state.
    const auto listed = [&](bool recursive) {
        Basecall1D2Params params;
        params.input_path = in.string();
        params.index_file = dir.File("index.txt");
        params.recursive = recursive;
        Quarro::Basecaller1D2 program(params);
        program.GetFileList();
        std::set<std::string> files;
        for (const auto& pair : program.ReadPairs()) {
            EXPECT_EQ(pair.first_file, pair.second_file);
            files.insert(fs::path(pair.first_file).lexically_relative(in).string());
        }
        return files;
    };
    // The upper-case extension, the longer extension and the folder named like a file are left out
    // although the index has a pair for each. The link to a file counts, under its own name.
    EXPECT_EQ(listed(false), (std::set<std::string>{"a.fast5", "link.fast5"}));
    // Recursively the sub-folder's files come in; of the two "a.fast5" one
    // entry is kept (the folder visited last).
    const std::set<std::string> recursive = listed(true);
    EXPECT_EQ(recursive.size(), 3u);
    // A folder walk has no fixed order, so b.fast5 may be reached directly or through the loop
    // link; the sum accepts either path but not both.
    EXPECT_EQ(recursive.count("sub/b.fast5") + recursive.count("sub/loop/sub/b.fast5"), 1u);
    EXPECT_EQ(recursive.count("a.fast5") + recursive.count("sub/a.fast5"), 1u);
    EXPECT_EQ(recursive.count("link.fast5"), 1u);
}

}  // namespace
