/*
 * Tests how arrangement files become barcode arrangements and a table of barcode sequences. The
 * fixture puts a small barcode file into a folder; Load writes arr.ini beside it and parses the
 * two together, so a case needs only its sections and loading options. Case tables cover the flags
 * that double barcodes and arrangements, the expansion of indexed sections and the error texts.
 * Later tests read barcode files directly and merge several arrangement files through a manager,
 * where the order of the list decides the outcome.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BarcodingFiles.h"
#include "barcoding/ArrangementFile.h"
#include "barcoding/BarcodeManager.h"

namespace {

using Barcoding::BarcodeArrangement;
using quarro_test::ErrorText;
using StringMap = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// The reverse complement of AACG is CGTT, while TTGC is only its plain complement, so a missing
// reversal cannot pass for the right sequence.
constexpr const char* FASTA = ">B1\nAACG\n>B2\nTTGC\n";

class ArrangementFileTest : public ::testing::Test {
protected:
    ArrangementFileTest() { files.Write("barcodes.fasta", FASTA); }

    // Calls share the name arr.ini, so the error tests can look for that one path in a message.
    // Tests that need other barcodes rewrite barcodes.fasta before calling this.
    Barcoding::ArrangementFileContents Load(const std::string& sections, const std::string& options = "") {
        return Barcoding::LoadArrangementFile(files.WriteArrangements("arr.ini", sections, options));
    }

    std::string LoadError(const std::string& sections, const std::string& options = "") {
        return ErrorText([&] { Load(sections, options); });
    }

    quarro_test::BarcodingFolder files;
};

struct Ends {
    std::string id;
    std::string variant;
    std::string front;
    std::string rear;
};

std::vector<Ends> EndsOf(const std::vector<BarcodeArrangement>& list) {
    std::vector<Ends> out;
    for (const auto& a : list) {
        out.push_back({a.id, a.variant, a.barcode1, a.barcode2});
    }
    return out;
}

// EXPECT_EQ on vectors of Ends needs this operator. Argument-dependent lookup finds it because it
// shares the type's namespace.
bool operator==(const Ends& a, const Ends& b) {
    return a.id == b.id && a.variant == b.variant && a.front == b.front && a.rear == b.rear;
}

// GoogleTest calls this for a mismatch, which then reads like arr_var1/var1/B1_FWD/B2_REV instead
// of raw bytes.
void PrintTo(const Ends& e, std::ostream* os) {
    *os << e.id << "/" << e.variant << "/" << e.front << "/" << e.rear;
}

TEST_F(ArrangementFileTest, FlagsVariantsAndSuffixes) {
    const std::string off =
        "double_barcodes_revcmpl = false\ndouble_variants_frontrear = 0\n"
        "append_indicator_fwdbwd = false\n";
    struct Case {
        const char* what;
        std::string options;
        std::string section;
        std::vector<Ends> ends;
        Names barcode_names;
    };
    // By default one section gives two arrangements: var1 keeps barcode1 in front and barcode2 at
    // the rear, var2 swaps them. The suffix follows the end a barcode lands on, not its key, so B1
    // is B1_FWD in var1 and B1_REV in var2. With one barcode the other end stays empty in both
    // variants.
    const std::vector<Case> cases = {
        {"all flags off",
         off,
         "[arr]\nbarcode1 = B1\nbarcode2 = B2\n",
         {{"arr", "n/a", "B1", "B2"}},
         {"B1", "B2"}},
        {"defaults",
         "",
         "[arr]\nbarcode1 = B1\nbarcode2 = B2\n",
         {{"arr_var1", "var1", "B1_FWD", "B2_REV"}, {"arr_var2", "var2", "B2_FWD", "B1_REV"}},
         {"B1_FWD", "B1_REV", "B2_FWD", "B2_REV"}},
        {"front barcode only",
         "",
         "[arr]\nbarcode1 = B1\n",
         {{"arr_var1", "var1", "B1_FWD", ""}, {"arr_var2", "var2", "", "B1_REV"}},
         {"B1_FWD", "B1_REV", "B2_FWD", "B2_REV"}},
        // A flag that does not translate keeps its default.
        {"untranslatable flags",
         "double_barcodes_revcmpl = maybe\ndouble_variants_frontrear = 2\n",
         "[arr]\nbarcode1 = B1\n",
         {{"arr_var1", "var1", "B1_FWD", ""}, {"arr_var2", "var2", "", "B1_REV"}},
         {"B1_FWD", "B1_REV", "B2_FWD", "B2_REV"}},
        // Any flag set appends the suffixes, not only the indicator flag.
        {"only the reverse complements",
         "double_variants_frontrear = false\nappend_indicator_fwdbwd = 0\n",
         "[arr]\nbarcode1 = B1\nbarcode2 = B2\n",
         {{"arr", "n/a", "B1_FWD", "B2_REV"}},
         {"B1_FWD", "B1_REV", "B2_FWD", "B2_REV"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto contents = Load(c.section, c.options);
        EXPECT_EQ(EndsOf(contents.arrangements), c.ends);
        // The sequences sit in an ordered map, so the names come out sorted and the expected lists
        // must be sorted too.
        Names names;
        for (const auto& [name, sequence] : contents.barcode_sequences) {
            names.push_back(name);
        }
        EXPECT_EQ(names, c.barcode_names);
    }
    const auto doubled = Load("[arr]\nbarcode1 = B1\n");
    EXPECT_EQ(doubled.barcode_sequences.at("B1_FWD"), "AACG");
    EXPECT_EQ(doubled.barcode_sequences.at("B1_REV"), "CGTT");
    // The section names no barcode, yet B1 and B2 are both there: the table holds the whole
    // barcode file, not just the referenced entries.
    EXPECT_EQ(Load("[arr]\n kit = k\n", off).barcode_sequences, (StringMap{{"B1", "AACG"}, {"B2", "TTGC"}}));
}

TEST_F(ArrangementFileTest, SectionKeys) {
    // Front/rear doubling is off, so the four sections give four arrangements in file order and
    // can be checked by position.
    const auto contents = Load(
        "[plain]\nbarcode1 = B1\n"
        "[keys]\nnormalised_id = called\nkit = KIT-1\nscoring_function = ADD\n"
        "compatible_kits = K1, K2,,K3,\nbarcode2 = B2\n"
        "[empty_norm]\nnormalised_id =\ncompatible_kits =\n"
        "[one_kit]\ncompatible_kits = ,\nfirst_index = 1.5\nlast_index = 3\n",
        "double_variants_frontrear = false\n");
    ASSERT_EQ(contents.arrangements.size(), 4u);
    const BarcodeArrangement& plain = contents.arrangements[0];
    EXPECT_EQ(plain.normalised_id, "plain");
    EXPECT_EQ(plain.kit, "");
    EXPECT_EQ(plain.scoring_function, "");
    EXPECT_TRUE(plain.compatible_kits.empty());
    EXPECT_EQ(plain.source_file, "arr.ini");
    const BarcodeArrangement& keys = contents.arrangements[1];
    EXPECT_EQ(keys.normalised_id, "called");
    EXPECT_EQ(keys.kit, "KIT-1");
    EXPECT_EQ(keys.scoring_function, "ADD");
    // The list is split at commas alone: the blank before K2 stays, the empty name between two
    // commas counts, and nothing is added after a final comma. By the same rule a lone comma gives
    // one empty name.
    EXPECT_EQ(keys.compatible_kits, (Names{"K1", " K2", "", "K3"}));
    // A key set to nothing stays empty. Only a missing key falls back to the section name, as in
    // the plain section.
    EXPECT_EQ(contents.arrangements[2].normalised_id, "");
    EXPECT_TRUE(contents.arrangements[2].compatible_kits.empty());
    // A first index that is not a whole number leaves the section unexpanded.
    EXPECT_EQ(contents.arrangements[3].id, "one_kit");
    EXPECT_EQ(contents.arrangements[3].compatible_kits, (Names{""}));
}

TEST_F(ArrangementFileTest, IndexExpansion) {
    // Lookups of unknown barcodes fail the load, so the file must hold the literal BC%02i for the
    // sections that stay unexpanded, and BC12A for the KVQ case.
    files.Write("barcodes.fasta",
                ">BC01\nA\n>BC02\nC\n>BC03\nG\n>BC11\nA\n>BC12A\nC\n>BC13\nG\n"
                ">BC1\nT\n>BC\nT\n>BC%02i\nT\n");
    const std::string off =
        "double_barcodes_revcmpl = false\ndouble_variants_frontrear = false\n"
        "append_indicator_fwdbwd = false\n";
    struct Case {
        const char* what;
        std::string section;
        Names ids;
        Names normalised;
        Names front;
    };
    // First and last index both count, so 1 to 3 gives three arrangements, with %02i turning 2
    // into 02. An inverted or incomplete range leaves the texts as written. For kit KVQ, index 12
    // becomes 12A in the id and the barcode but 12a in the normalised id. In the flags case %-3d
    // pads 1 to three columns on the right, and %% shrinks to one percent sign.
    const std::vector<Case> cases = {
        {"zero-padded family",
         "[bc%02i]\nnormalised_id = barcode%02i\nbarcode1 = BC%02i\nkit = K%02d\nfirst_index = 1\nlast_index "
         "= 3\n",
         {"bc01", "bc02", "bc03"},
         {"barcode01", "barcode02", "barcode03"},
         {"BC01", "BC02", "BC03"}},
        {"last below first",
         "[bc%02i]\nbarcode1 = BC%02i\nfirst_index = 3\nlast_index = 2\n",
         {"bc%02i"},
         {"bc%02i"},
         {"BC%02i"}},
        {"no last index",
         "[bc%02i]\nbarcode1 = BC%02i\nfirst_index = 3\n",
         {"bc%02i"},
         {"bc%02i"},
         {"BC%02i"}},
        {"kit KVQ at index 12",
         "[k%d]\nkit = KVQ\nbarcode1 = BC%d\nbarcode2 = BC%d\nnormalised_id = n%d\nfirst_index = "
         "11\nlast_index = 13\n",
         {"k11", "k12A", "k13"},
         {"n11", "n12a", "n13"},
         {"BC11", "BC12A", "BC13"}},
        {"flags, widths and percent signs",
         "[x%-3d|]\nnormalised_id = 100%%_%i\nbarcode1 = BC\nfirst_index = 1\nlast_index = 1\n",
         {"x1  |"},
         {"100%_1"},
         {"BC"}},
        {"width without zero",
         "[x%2d]\nbarcode1 = BC%1d\nfirst_index = 1\nlast_index = 1\n",
         {"x 1"},
         {"x 1"},
         {"BC1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto contents = Load(c.section, off);
        Names ids;
        Names normalised;
        Names front;
        for (const auto& a : contents.arrangements) {
            ids.push_back(a.id);
            normalised.push_back(a.normalised_id);
            front.push_back(a.barcode1);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(normalised, c.normalised);
        EXPECT_EQ(front, c.front);
    }
    // KVQ only changes the kit's own family; the kit text itself stays.
    EXPECT_EQ(Load(cases[3].section, off).arrangements[1].kit, "KVQ");
    // The kit text is formatted as well: the third arrangement has index 3, so K%02d reads K03.
    EXPECT_EQ(Load(cases[0].section, off).arrangements[2].kit, "K03");
}

TEST_F(ArrangementFileTest, IndexExpansionRefusesOtherFormats) {
    // Expansion supplies one whole number. In a printf-style call, %s, %n, %*d or a second %d
    // would use an argument that is missing or of the wrong type. A precision, a three-digit
    // width, a plus or blank flag, %x and a bare percent sign are refused as well.
    for (const std::string name : {"bc%s", "bc%ld", "bc%d%d", "bc%5.2d", "bc%123d", "bc%", "bc%x", "bc%+d",
                                   "bc% d", "bc%n", "bc%*d"}) {
        SCOPED_TRACE(name);
        const std::string text =
            LoadError("[fam]\nnormalised_id = " + name + "\nfirst_index = 1\nlast_index = 2\n");
        EXPECT_NE(text.find("Section [fam] of arrangement file " + files.File("arr.ini")), std::string::npos)
            << text;
        EXPECT_NE(text.find("'" + name + "'"), std::string::npos) << text;
    }
    // The same texts in a section that is not expanded are plain names.
    EXPECT_EQ(Load("[fam]\nnormalised_id = bc%s\n").arrangements[0].normalised_id, "bc%s");
}

TEST_F(ArrangementFileTest, ExpansionIsBounded) {
    const std::string off = "double_variants_frontrear = false\n";
    // The limit applies to the number of arrangements, not to the index: 1 to 10000 is exactly
    // 10000 and still loads.
    EXPECT_EQ(Load("[f%d]\nfirst_index = 1\nlast_index = 10000\n", off).arrangements.size(), 10000u);
    // From 0 to 2147483647 there are 2147483648 values, one more than a 32-bit int can hold, so
    // the count in the message needs a wider type.
    const std::string text = LoadError("[f%d]\nfirst_index = 0\nlast_index = 2147483647\n", off);
    EXPECT_NE(text.find("would expand to 2147483648 arrangements; at most 10000"), std::string::npos) << text;
}

TEST_F(ArrangementFileTest, LoadErrors) {
    const std::string ini = files.File("arr.ini");
    EXPECT_EQ(ErrorText([&] { Barcoding::LoadArrangementFile(files.File("none.ini")); }),
              "Could not find arrangement file " + files.File("none.ini"));
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // the start of the message
    };
    // Whole files are spelled out here because several cases break the loading options themselves.
    // Names in the messages carry their suffix: barcode2 = B9 fails as B9_REV, the rear of var1.
    // In the last case the reverse complements are off, so the table holds plain B1, while the two
    // other flags keep their defaults and still turn the reference into B1_FWD.
    const std::vector<Case> cases = {
        {"no loading options", "[arr]\nbarcode1 = B1\n",
         "arrangement file does not contain loading_options.barcodes_filename"},
        {"empty barcode file name", "[loading_options]\nbarcodes_filename =\n",
         "arrangement file does not contain loading_options.barcodes_filename"},
        {"loading options without the name", "[loading_options]\ndouble_barcodes_revcmpl = 1\n",
         "No such node (barcodes_filename)"},
        {"malformed text", "[loading_options\n", ini + "(1): unmatched '['"},
        {"repeated section", "[a]\nkit = 1\n[a]\nkit = 2\n", ini + "(3): duplicate section name"},
        {"key before the first section", "kit = K\n[loading_options]\nbarcodes_filename = barcodes.fasta\n",
         "Arrangement file " + ini + " sets key 'kit' before its first section."},
        {"missing barcode file", "[loading_options]\nbarcodes_filename = nowhere.fasta\n",
         "Could not load barcode file: '" + files.File("nowhere.fasta") + "'"},
        {"unknown barcode",
         "[loading_options]\nbarcodes_filename = barcodes.fasta\n[arr]\nbarcode1 = B1\nbarcode2 = B9\n",
         "Barcode 'B9_REV' was referenced in arrangement, but not found in barcode file"},
        {"suffix without reverse complements",
         "[loading_options]\nbarcodes_filename = barcodes.fasta\ndouble_barcodes_revcmpl = 0\n"
         "[arr]\nbarcode1 = B1\n",
         "Barcode 'B1_FWD' was referenced in arrangement, but not found in barcode file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.Write("arr.ini", c.text);
        const std::string text = ErrorText([&] { Barcoding::LoadArrangementFile(ini); });
        // Only the start is compared, so a message may go on with further detail, but one shorter
        // than expected still fails.
        EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
    }
    // A folder in place of the file is the reader's read error.
    std::filesystem::create_directory(files.File("folder.ini"));
    EXPECT_EQ(ErrorText([&] { Barcoding::ReadArrangementIni(files.File("folder.ini")); }),
              files.File("folder.ini") + "(1): read error");
}

TEST_F(ArrangementFileTest, NamesThatCannotNameAFolderAreRefused) {
    // Doubling has to be off for the section name itself to become the id. With it on, the name of
    // two dots would gain a suffix and load, as the last check shows.
    const std::string off = "double_variants_frontrear = false\n";
    for (const std::string section :
         {"[.]\nkit = K\n", "[..]\nkit = K\n", "[a/b]\nkit = K\n", "[ok]\nnormalised_id = ..\n",
          "[ok]\nnormalised_id = x/y\n", "[ok]\nnormalised_id = x\x01y\n", "[a\tb]\nkit = K\n"}) {
        SCOPED_TRACE(section);
        const std::string text = LoadError(section, off);
        EXPECT_NE(text.find("cannot name an output folder"), std::string::npos) << text;
    }
    // The variant suffix makes a name of dots a plain one.
    EXPECT_EQ(Load("[..]\nnormalised_id = dots\n").arrangements[0].id, ".._var1");
}

TEST_F(ArrangementFileTest, BarcodeFileNextToTheArrangementFileOrByItsOwnPath) {
    std::filesystem::create_directory(files.File("sub"));
    files.Write("sub/own.fasta", ">B1\nGGGG\n");
    // B1 is GGGG in sub/own.fasta and AACG in the fixture's file, so the sequence tells that the
    // name was resolved beside the arrangement file.
    const auto contents = Barcoding::LoadArrangementFile(
        files.WriteArrangements("sub/arr.ini", "[arr]\nbarcode1 = B1\n", "", "own.fasta"));
    EXPECT_EQ(contents.barcode_sequences.at("B1_FWD"), "GGGG");
    const auto absolute = Barcoding::LoadArrangementFile(
        files.WriteArrangements("sub/abs.ini", "[arr]\nbarcode1 = B2\n", "", files.File("barcodes.fasta")));
    EXPECT_EQ(absolute.barcode_sequences.at("B2_FWD"), "TTGC");
}

TEST(BarcodeFasta, RecordsAndEdgeCases) {
    quarro_test::BarcodingFolder files;
    // Text before the first header is dropped, and a header may start with > or with a semicolon.
    // Blanks and tabs inside a header vanish, which gives twowordsandmore. A record without bases
    // is left out, a repeated name keeps the later sequence (CCCC), and the last line needs no
    // newline.
    const std::string path = files.Write("b.fasta",
                                         "ignored before any header\n"
                                         ">one\nAC\nGT\r\n  ac \n"
                                         "> two words\tand more\nTTTT\n"
                                         ">empty\n\n"
                                         ";semi\nGG\n"
                                         ">one\nCCCC\n"
                                         ">last\nA");
    EXPECT_EQ(Barcoding::ReadBarcodeFasta(path),
              (StringMap{{"one", "CCCC"}, {"twowordsandmore", "TTTT"}, {"semi", "GG"}, {"last", "A"}}));
    EXPECT_EQ(Barcoding::ReadBarcodeFasta(files.Write("multi.fasta", ">m\nAC\nGT\nTT\n")),
              (StringMap{{"m", "ACGTTT"}}));
    // A missing file gives an empty map instead of an error; the message about it in LoadErrors is
    // raised outside this reader.
    EXPECT_TRUE(Barcoding::ReadBarcodeFasta(files.File("absent.fasta")).empty());
}

TEST_F(ArrangementFileTest, LowerCaseBarcodesHaveNoReverseComplement) {
    files.Write("barcodes.fasta", ">B1\nacgN\n");
    const auto contents = Load("[arr]\nbarcode1 = B1\n");
    EXPECT_EQ(contents.barcode_sequences.at("B1_FWD"), "acgN");
    // Only upper-case A, C, G and T have a complement here. The letters a, c, g and N each become
    // X, so the length stays four.
    EXPECT_EQ(contents.barcode_sequences.at("B1_REV"), "XXXX");
}

TEST(BarcodeManager, MergesFilesInListOrder) {
    quarro_test::BarcodingFolder files;
    files.Write("first.fasta", ">B1\nAAAA\n>B2\nCCCC\n");
    files.Write("second.fasta", ">B1\nGGGG\n>B3\nTTTT\n");
    files.WriteArrangements("one.ini", "[x]\nbarcode1 = B1\n[y]\nbarcode1 = B2\n",
                            "double_variants_frontrear = 0\n", "first.fasta");
    files.WriteArrangements("two.ini", "[x]\nbarcode1 = B3\n", "double_variants_frontrear = 0\n",
                            "second.fasta");
    files.Write("bad.ini", "[arr]\nkit = K\n");

    Barcoding::BarcodeManager manager("ACGT");
    manager.LoadArrangements(" \t\n", files.Path());
    EXPECT_TRUE(manager.GetArrangements().empty());
    // Names are separated by white space, here a tab. The list of blanks above loads nothing and
    // raises no error.
    manager.LoadArrangements("one.ini\ttwo.ini", files.Path());
    Names order;
    for (const auto& a : manager.GetArrangements()) {
        order.push_back(a.source_file + ":" + a.id + ":" + a.barcode1);
    }
    // Two entries of the same id are both kept.
    EXPECT_EQ(order, (Names{"one.ini:x:B1_FWD", "one.ini:y:B2_FWD", "two.ini:x:B3_FWD"}));
    // Both files define B1; the one loaded first wins, so AAAA stays and GGGG is dropped.
    EXPECT_EQ(manager.GetBarcodeSequences().at("B1_FWD"), "AAAA");
    EXPECT_EQ(manager.GetBarcodeSequences().at("B3_FWD"), "TTTT");
    // B1, B2 and B3, each with a _FWD and a _REV entry, make six.
    EXPECT_EQ(manager.GetBarcodeSequences().size(), 6u);

    // A failing file stops the load; the files before it stay merged.
    Barcoding::BarcodeManager partial("ACGT");
    EXPECT_EQ(ErrorText([&] { partial.LoadArrangements("two.ini bad.ini one.ini", files.Path()); }),
              "arrangement file does not contain loading_options.barcodes_filename");
    // The one arrangement is from two.ini. The two sections of one.ini, listed after the failing
    // file, are never reached.
    EXPECT_EQ(partial.GetArrangements().size(), 1u);

    // Without a folder the names are paths of their own.
    Barcoding::BarcodeManager direct("ACGT");
    direct.LoadArrangements(files.File("two.ini"), "");
    EXPECT_EQ(direct.GetArrangements().size(), 1u);
}

TEST(BarcodeManager, AlphabetTable) {
    const Barcoding::BarcodeManager manager("ACGT");
    const auto& index = manager.GetAlphabetIndex();
    ASSERT_EQ(index.size(), 256u);
    EXPECT_EQ(index['A'], 0);
    EXPECT_EQ(index['C'], 1);
    EXPECT_EQ(index['G'], 2);
    EXPECT_EQ(index['T'], 3);
    // The loop variable is unsigned so that 0xff indexes entry 255; as a signed char it would be
    // -1 and fall outside the table.
    for (const unsigned char byte : {'a', 'N', 'U', '\0', '\xff'}) {
        EXPECT_EQ(index[byte], -1);
    }
    // A letter given twice takes its last position, so A in ABA maps to 2 and not 0.
    EXPECT_EQ(Barcoding::BarcodeManager("ABA").GetAlphabetIndex()['A'], 2);
}

}  // namespace
