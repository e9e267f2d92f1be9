// The project's own barcoding kit under data/barcoding loads as described
// in its generator, and the aligner with the kit's settings tells its
// barcodes apart.

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "barcoding/BarcodeManager.h"
#include "barcoding/ScoreMatrix.h"
#include "common/Utilities.h"
#include "pair_align/FastAlign.h"

namespace {

// QUARRO_SOURCE_DIR has to be defined by the build, so that the kit is found whatever the working
// directory.
const std::string KIT_FOLDER = std::string(QUARRO_SOURCE_DIR) + "/data/barcoding";

// The configuration is read once, before the first test of the suite, and shared through a static
// member. Tests should just read it, since a change would carry over to the next test. A key that
// is absent or doesn't convert makes `get` throw, which fails the test.
class SyntheticKit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        boost::property_tree::read_ini(KIT_FOLDER + "/configuration.cfg", config);
    }
    static boost::property_tree::ptree config;
};

boost::property_tree::ptree SyntheticKit::config;

TEST_F(SyntheticKit, ConfigurationAndArrangements) {
    EXPECT_EQ(config.get<std::string>("arrangements_files"),
              "syn_arrangements.ini syn_arrangements_single.ini");
    EXPECT_EQ(config.get<std::string>("score_matrix_filename"), "syn_matrix.tsv");
    EXPECT_EQ(config.get<int>("min_score"), 60);
    EXPECT_EQ(config.get<int>("front_window_size"), 150);
    EXPECT_EQ(config.get<int>("rear_window_size"), 150);

    Barcoding::BarcodeManager manager("ACGT");
    manager.LoadArrangements(config.get<std::string>("arrangements_files"), KIT_FOLDER);
    const auto& arrangements = manager.GetArrangements();
    // Two files with 12 barcodes in 2 variants each give 48. The check is fatal because the lines
    // below index up to 25. Entries follow file order, then barcode, then variant: barcode 12,
    // variant 2 of the first file is at 11 * 2 + 1 = 23, and the second file starts at 24.
    ASSERT_EQ(arrangements.size(), 48u);
    const auto& first = arrangements[0];
    EXPECT_EQ(first.id, "synbc01_var1");
    EXPECT_EQ(first.normalised_id, "barcode01");
    EXPECT_EQ(first.kit, "SYN-BC12");
    EXPECT_EQ(first.barcode1, "BC01_FWD");
    EXPECT_EQ(first.barcode2, "BC01_REV");
    EXPECT_EQ(first.scoring_function, "MAX");
    EXPECT_EQ(first.source_file, "syn_arrangements.ini");
    EXPECT_EQ(arrangements[1].id, "synbc01_var2");
    EXPECT_EQ(arrangements[23].id, "synbc12_var2");
    const auto& single = arrangements[24];
    EXPECT_EQ(single.id, "synrb01_var1");
    EXPECT_EQ(single.kit, "SYN-RB12");
    EXPECT_EQ(single.barcode1, "BC01_FWD");
    EXPECT_EQ(single.barcode2, "");
    // In the single-barcode kit the two variants share the work: the first has just the forward
    // barcode, the second just the reverse one.
    EXPECT_EQ(arrangements[25].barcode1, "");
    EXPECT_EQ(arrangements[25].barcode2, "BC01_REV");

    EXPECT_EQ(manager.GetCompatibleKits(), (std::set<std::string>{"SYN-BC12", "SYN-RB12"}));
    EXPECT_EQ(manager.SelectArrangementsForKits("SYN-RB12").size(), 24u);
    // Fewer than the arrangements, because both kits refer to the same sequences, such as
    // BC01_FWD.
    EXPECT_EQ(manager.GetBarcodeSequences().size(), 24u);
    for (const auto& a : arrangements) {
        EXPECT_EQ(a.kit.find("KVQ"), std::string::npos);
        EXPECT_NE(a.normalised_id, "unclassified");
    }
}

// Each barcode scores 100 per base against a window holding it, and far less
// against windows holding any other barcode or reverse complement.
TEST_F(SyntheticKit, AlignerTellsTheBarcodesApart) {
    const auto matrix =
        Barcoding::LoadScoreMatrix(KIT_FOLDER + "/" + config.get<std::string>("score_matrix_filename"));
    std::vector<int> gaps;
    for (const char* key : {"start_gap1", "end_gap1", "open_gap1", "extend_gap1", "start_gap2", "end_gap2",
                            "open_gap2", "extend_gap2"}) {
        // The values travel as a plain list without names, so the order of the keys above is what
        // gives each its meaning.
        gaps.push_back(config.get<int>(key));
    }
    PairAlignment::FastAlign aligner(matrix.View(), gaps, 200);

    Barcoding::BarcodeManager manager("ACGT");
    manager.LoadArrangements(config.get<std::string>("arrangements_files"), KIT_FOLDER);
    std::vector<std::string> sequences;
    for (const auto& [name, sequence] : manager.GetBarcodeSequences()) {
        sequences.push_back(sequence);  // every barcode forwards and reverse complemented
    }

    // The generator's output for a fixed seed is set by the C++ standard, and the remainder by 4
    // avoids library distributions, whose results may differ. All windows draw from this one
    // generator, so an added or moved call changes the windows after it.
    std::mt19937 rng(7);
    auto random_bases = [&](int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += "ACGT"[rng() % 4];
        return s;
    };
    // Divides by the barcode length so that one limit suits any length: a total of 2400 over 24
    // bases gives 100.
    auto score = [&](const std::string& window, const std::string& barcode) {
        const auto first = Common::BasesToCodes(window);
        const auto second = Common::BasesToCodes(barcode);
        PairAlignment::AlignmentColumns columns;
        return static_cast<double>(aligner.Align(PairAlignment::SymbolView(first),
                                                 PairAlignment::SymbolView(second), columns)) /
               static_cast<double>(barcode.size());
    };

    double worst_shifted = -1e9;
    double worst_window = -1e9;
    for (const std::string& barcode : sequences) {
        // Centres the barcode in a window of about 150 bases: 24 bases get 63 on either side. An
        // odd length loses one to rounding, so 25 bases make a window of 149.
        const int side = (150 - static_cast<int>(barcode.size())) / 2;
        EXPECT_EQ(score(random_bases(side) + barcode + random_bases(side), barcode), 100.0);
        for (const std::string& other : sequences) {
            if (other == barcode) {
                continue;
            }
            // With four random bases on either side, the score comes mostly from the likeness of
            // the two barcodes. The long window below adds chance matches in the filler, hence its
            // higher limit.
            worst_shifted =
                std::max(worst_shifted, score(random_bases(4) + other + random_bases(4), barcode));
            worst_window =
                std::max(worst_window, score(random_bases(side) + other + random_bases(side), barcode));
        }
    }
    // Random bases alone reach about 50 per base in a 150-base window.
    EXPECT_LT(worst_shifted, 40.0);
    EXPECT_LT(worst_window, 60.0);
    // Stored in the test report even when a limit above is exceeded, since those checks don't end
    // the test. This shows how much margin the kit has left.
    RecordProperty("worst_shifted", std::to_string(worst_shifted));
    RecordProperty("worst_window", std::to_string(worst_window));
}

}  // namespace
