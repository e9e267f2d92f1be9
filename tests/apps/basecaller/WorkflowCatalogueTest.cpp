// The workflow catalogue: rows from the configuration files of a data path,
// its listing, and configuration selection by flowcell and kit.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "apps/basecall_common/WorkflowCatalogue.h"
#include "apps/basecaller/ClientParams.h"
#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;
using AsyncCaller::SplitCommaList;
using AsyncCaller::WorkflowCatalogue;

// Swaps the buffer behind std::cout for a local one while Print runs. The old buffer has to go
// back before `out` is destroyed, or later output would write through a dangling pointer.
std::string capturePrint(const WorkflowCatalogue& catalogue) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    catalogue.Print();
    std::cout.rdbuf(old);
    return out.str();
}

// Returns the message of a std::runtime_error, or "" when f returns normally; an exception of
// another type passes through to the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(WorkflowCatalogueTest, SplitCommaListKeepsBlanksAndDropsEmptyPieces) {
    // The commas cut this into "A", " B", "", "C" and ""; the two empty pieces go, and the blank
    // before B stays part of its name.
    EXPECT_EQ(SplitCommaList("A, B,,C,"), (std::vector<std::string>{"A", " B", "C"}));
    EXPECT_EQ(SplitCommaList(",X"), (std::vector<std::string>{"X"}));
    EXPECT_TRUE(SplitCommaList("").empty());
}

TEST(WorkflowCatalogueTest, RowsFollowFlowcellsThenKitsThenBarcodingKits) {
    TempDir dir;
    WriteFile(dir.path() / "a.cfg",
              "compatible_flowcells = F1,F2\ncompatible_kits = K1\n"
              "compatible_kits_with_barcoding = K2,K3\n");
    // Not read: a capitalised extension, a folder named like a file, another
    // extension, a file listing no kits.
    WriteFile(dir.path() / "b.CFG", "compatible_flowcells = X\ncompatible_kits = Y\n");
    fs::create_directories(dir.path() / "c.cfg");
    WriteFile(dir.path() / "d.txt", "compatible_flowcells = X\ncompatible_kits = Y\n");
    WriteFile(dir.path() / "e.cfg", "compatible_flowcells = X\n");

    WorkflowCatalogue catalogue(dir.str());
    const auto& rows = catalogue.Entries();
    // Two flowcells times three kits, one plain and two with barcoding, make six rows, all from
    // a.cfg.
    ASSERT_EQ(rows.size(), 6u);
    const std::pair<const char*, const char*> expected[] = {{"F1", "K1"}, {"F1", "K2"}, {"F1", "K3"},
                                                            {"F2", "K1"}, {"F2", "K2"}, {"F2", "K3"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].flowcell, expected[i].first);
        EXPECT_EQ(rows[i].kit, expected[i].second);
        // K1 alone comes from compatible_kits; K2 and K3 come from the barcoding list, so their
        // flag is set.
        EXPECT_EQ(rows[i].barcoding, rows[i].kit != "K1");
        EXPECT_EQ(rows[i].config_file, dir.str("a.cfg"));
    }
    // The columns are padded to 11, 11 and 10 characters, and a kit without barcoding leaves its
    // third column blank. The config name is the file name without folder or extension.
    EXPECT_EQ(capturePrint(catalogue),
              "Available flowcell + kit combinations are:\n"
              "flowcell   kit        barcoding config_name\n"
              "F1         K1                   a\n"
              "F1         K2         included  a\n"
              "F1         K3         included  a\n"
              "F2         K1                   a\n"
              "F2         K2         included  a\n"
              "F2         K3         included  a\n"
              "\n");
}

TEST(WorkflowCatalogueTest, EmptyDataPathAndLongNames) {
    TempDir dir;
    WorkflowCatalogue empty(dir.str());
    EXPECT_EQ(capturePrint(empty),
              "Available flowcell + kit combinations are:\n"
              "flowcell   kit        barcoding config_name\n\n");
    // An empty catalogue can be built and printed; only looking up a pair in it is an error.
    EXPECT_EQ(errorOf([&] { empty.Find("F", "K"); }),
              "Could not find matching workflow for flowcell F and kit K");

    WriteFile(dir.path() / "long.cfg", "compatible_flowcells = FLO-VERYLONGNAME\ncompatible_kits = K, L\n");
    WorkflowCatalogue catalogue(dir.str());
    // The 16-character flowcell name overflows its 11-character column, so the kit follows with no
    // space between. The name is printed whole rather than cut.
    EXPECT_NE(capturePrint(catalogue).find("FLO-VERYLONGNAMEK                    long\n"), std::string::npos);
    // The list "K, L" yields the kit " L" with its leading blank, and Find matches names exactly,
    // so "L" without the blank is not found.
    EXPECT_EQ(catalogue.Find("FLO-VERYLONGNAME", " L").kit, " L");
    EXPECT_ANY_THROW(catalogue.Find("FLO-VERYLONGNAME", "L"));
}

TEST(WorkflowCatalogueTest, MalformedConfigurationFileIsNamedAndSkipped) {
    TempDir dir;
    // "lots" is not a number, so chunk_size can't be read from this file.
    WriteFile(dir.path() / "bad.cfg", "chunk_size = lots\n");
    WriteFile(dir.path() / "good.cfg",
              "compatible_flowcells = FLO-A\ncompatible_kits = KIT-A\nchunk_size = 500\n");
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    // The optional lets the catalogue be constructed inside EXPECT_NO_THROW, while std::cerr is
    // redirected, and still be used afterwards.
    std::optional<WorkflowCatalogue> catalogue;
    EXPECT_NO_THROW(catalogue.emplace(dir.str()));
    // Restored ahead of the ASSERT below, which returns from the test on failure and would
    // otherwise leave std::cerr pointing at a destroyed buffer.
    std::cerr.rdbuf(old);
    ASSERT_TRUE(catalogue);
    EXPECT_NE(err.str().find("bad.cfg"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("chunk_size"), std::string::npos) << err.str();
    EXPECT_EQ(catalogue->Find("FLO-A", "KIT-A").config_file, dir.str("good.cfg"));
    // Loading the broken file itself still fails, naming it.
    AsyncCaller::BasecallParams params;
    params.DefineOptions();
    // The catalogue turns a bad file into a warning, but a direct load has to throw. The 0 and
    // nullptr stand for an empty command line.
    const std::string error =
        errorOf([&] { AsyncCaller::BasecallParams::LoadConfigFile(params, dir.str("bad.cfg"), 0, nullptr); });
    EXPECT_NE(error.find("bad.cfg"), std::string::npos) << error;
}

TEST(WorkflowCatalogueTest, SelectConfigAppliesFileThenCommandLine) {
    TempDir dir;
    WriteFile(dir.path() / "fast.cfg",
              "compatible_flowcells = FC\ncompatible_kits = KIT\nmodel_file = fast.json\n"
              "chunk_size = 2000\noverlap = 100\n");
    WorkflowCatalogue catalogue(dir.str());

    Quarro::ClientParams params;
    // overlap is given both here (60) and in fast.cfg (100), while chunk_size is only in the file,
    // so the checks below show which source wins for each.
    Args args{"-s",  dir.str("out"), "--flowcell", "FC",          "--kit",
              "KIT", "--overlap",    "60",         "--data_path", dir.str()};
    params.Parse(nullptr, "", args.argc(), args.argv(), "");
    // Parse has to come first, as it fills in the flowcell and kit that the lookup uses. The same
    // arguments are passed again so that they can override what the file sets: overlap ends at 60,
    // not 100, and chunk_size at the file's 2000.
    catalogue.SelectConfig(params, args.argc(), args.argv());
    EXPECT_EQ(params.chunk_size, 2000u);
    EXPECT_EQ(params.overlap, 60u);
    // The file names its model as plain "fast.json"; the result is a full path in the folder that
    // holds the configuration.
    EXPECT_EQ(params.model_file, dir.str("fast.json"));
    EXPECT_EQ(params.configFile, dir.str("fast.cfg"));
    EXPECT_EQ(params.save_path, dir.str("out"));
}

TEST(WorkflowCatalogueTest, SelectConfigErrorsLeaveParametersAlone) {
    TempDir dir;
    WriteFile(dir.path() / "fast.cfg", "compatible_flowcells = FC\ncompatible_kits = KIT\n");
    WorkflowCatalogue catalogue(dir.str());
    struct Case {
        const char* flowcell;
        const char* kit;
        const char* config;
        const char* error;
    };
    // In order: nothing chosen, which is no error; a flowcell alone; a kit alone; a pair together
    // with a config file; and a pair whose flowcell is known but whose kit is not.
    const Case cases[] = {
        {"", "", "", ""},
        {"FC", "", "", "User specified flowcell but not kit (or vice versa)."},
        {"", "KIT", "", "User specified flowcell but not kit (or vice versa)."},
        {"FC", "KIT", "x.cfg", "User specified both basecalling config directly and flowcell/kit ID."},
        {"FC", "OTHER", "", "Could not find matching workflow for flowcell FC and kit OTHER"},
    };
    for (const Case& c : cases) {
        // Fresh parameters for each case, so nothing set by one row can carry over into the next.
        Quarro::ClientParams params;
        params.DefineOptions();
        params.flowcell = c.flowcell;
        params.kit = c.kit;
        params.configFile = c.config;
        // The choices were put straight into the fields above, so there is no command line to
        // pass.
        const std::string error = errorOf([&] { catalogue.SelectConfig(params, 0, nullptr); });
        // rfind from position 0 tests for a prefix, so a message may go on after the expected
        // text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(params.configFile, c.config);
        EXPECT_EQ(params.chunk_size, 1000u);
    }
}

}  // namespace
