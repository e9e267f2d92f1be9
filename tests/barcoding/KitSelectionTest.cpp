/*
 * Checks how arrangements are picked by a text of whitespace-separated kit names. The fixture
 * writes a small configuration to a temporary folder and loads it into a manager, which the tests
 * then query. They cover which arrangements come back and in what order, the two error messages,
 * the caching of results by request text, also from several threads, and the set of known kits
 * after a second load.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BarcodingFiles.h"
#include "barcoding/BarcodeManager.h"

namespace {

using quarro_test::ErrorText;
using Names = std::vector<std::string>;

// With double_variants_frontrear off, a section yields one arrangement whose id is the section
// name, so the tests can name their expected results directly. The section "none" has a kit but no
// compatible_kits, so just the empty request finds it.
class KitSelectionTest : public ::testing::Test {
protected:
    KitSelectionTest() {
        files.Write("b.fasta", ">B\nACGT\n");
        files.WriteArrangements("kits.ini",
                                "[a]\ncompatible_kits = K1\nkit = ignored\n"
                                "[b]\ncompatible_kits = K2,K1\n"
                                "[c]\ncompatible_kits = K3\n"
                                "[none]\nkit = K1\n"
                                "[d]\ncompatible_kits = K2,k4\n",
                                "double_variants_frontrear = false\n", "b.fasta");
        manager.LoadArrangements("kits.ini", files.Path());
    }

    // Keeps the ids in the order the manager returns them, so comparisons check order as well as
    // membership.
    Names Select(const std::string& kits) {
        Names ids;
        for (const auto& a : manager.SelectArrangementsForKits(kits)) {
            ids.push_back(a.id);
        }
        return ids;
    }

    quarro_test::BarcodingFolder files;
    Barcoding::BarcodeManager manager{"ACGT"};
};

TEST_F(KitSelectionTest, Selections) {
    struct Case {
        std::string kits;
        Names ids;
    };
    // Results follow load order, not request order: "K2 K1" still starts with a, which matches K1
    // alone.
    const std::vector<Case> cases = {
        {"", {"a", "b", "c", "none", "d"}},  // every arrangement, those without kits too
        {"K1", {"a", "b"}},
        {"K2 K1", {"a", "b", "d"}},  // b once, though both its kits are asked for
        {"K1\tK2\n", {"a", "b", "d"}},
        {"K3 K3", {"c"}},
        {"k4", {"d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.kits + "'");
        EXPECT_EQ(Select(c.kits), c.ids);
    }
    // The kit field plays no part.
    EXPECT_EQ(ErrorText([&] { Select("ignored"); }),
              "Could not match any specified kit(s) \"ignored\" with any compatible kits in the "
              "loaded configurations.");
}

TEST_F(KitSelectionTest, Errors) {
    struct Case {
        std::string kits;
        std::string error;
    };
    // Matching is case-sensitive, so k1 doesn't find K1. Blanks alone name no kit and fail, unlike
    // the empty text, which selects everything. One unknown name spoils a request that otherwise
    // matches, and the unknown names are listed in sorted order, each followed by a space.
    const std::vector<Case> cases = {
        {"k1",
         "Could not match any specified kit(s) \"k1\" with any compatible kits in the loaded "
         "configurations."},
        {"   ",
         "Could not match any specified kit(s) \"   \" with any compatible kits in the loaded "
         "configurations."},
        {"K1 ZZ AA",
         "Could not match the following kits with compatible kits in the "
         "configurations: AA ZZ "},
        {"K4 K3", "Could not match the following kits with compatible kits in the configurations: K4 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.kits + "'");
        EXPECT_EQ(ErrorText([&] { manager.SelectArrangementsForKits(c.kits); }), c.error);
        // Failures cache nothing: the same text fails again the same way.
        EXPECT_EQ(ErrorText([&] { manager.SelectArrangementsForKits(c.kits); }), c.error);
    }
}

TEST_F(KitSelectionTest, SelectionsAreCachedByTheirText) {
    const auto& first = manager.SelectArrangementsForKits("K1 K2");
    EXPECT_EQ(&manager.SelectArrangementsForKits("K1 K2"), &first);
    // The key is the text as given, so swapped names make a second entry with equal contents. The
    // reference `first` is read again afterwards, so adding an entry must leave earlier ones in
    // place.
    const auto& swapped = manager.SelectArrangementsForKits("K2 K1");
    EXPECT_NE(&swapped, &first);
    EXPECT_EQ(swapped, first);
    EXPECT_EQ(&manager.SelectArrangementsForKits(""), &manager.GetArrangements());
}

TEST_F(KitSelectionTest, ConcurrentSelectionsShareOneEntry) {
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it. Each thread writes its
        // own slot, and the slots are read after the joins, so `seen` needs no lock.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                seen[t] = &manager.SelectArrangementsForKits(t % 2 == 0 ? "K1" : "K3");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Slots 0 and 1 are the references for K1 and K3: slot 5, for instance, must hold the same
    // address as slot 1.
    for (std::size_t t = 2; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], seen[t % 2]);
    }
}

TEST_F(KitSelectionTest, CompatibleKits) {
    // K1 and K2 are named twice, "" by two adjacent commas.
    files.WriteArrangements("more.ini", "[e]\ncompatible_kits = K1,,K2\n",
                            "double_variants_frontrear = false\n", "b.fasta");
    // A second load adds to the first: K3 and k4 come from kits.ini alone.
    manager.LoadArrangements("more.ini", files.Path());
    EXPECT_EQ(manager.GetCompatibleKits(), (std::set<std::string>{"", "K1", "K2", "K3", "k4"}));
}

}  // namespace
