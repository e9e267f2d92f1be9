/*
 * Writes small tables to a scratch folder and loads them with TsvTable, checking the header, the
 * cells, typed columns and the exact error messages. Loading checks the shape of the rows, while
 * the text of a cell is converted only when GetColumn asks for a type. The last test builds on
 * this with ReadKmerModel, which fills four vectors from one table.
 */
#include "common/TsvTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Common::TsvTable;
using Strings = std::vector<std::string>;

namespace {

// Catches any std::exception and gives its message; an empty text means that the action succeeded.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class TsvTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("tsv-test-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode writes carriage returns and the byte order mark unchanged, and the stream is
    // closed before the path is returned.
    std::string Write(const std::string& text) {
        const std::string path = (dir_ / fs::unique_path("%%%%%%.tsv")).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path dir_;
};

TEST_F(TsvTableTest, CarriageReturnsAndByteOrderMarkAreDropped) {
    // The literal is split after the mark because a hexadecimal escape takes in all hexadecimal
    // digits that follow, and the "a" of the header is one.
    const TsvTable table(
        Write("\xEF\xBB\xBF"
              "a\tb\r\n1\t2\r\n3\t4\r\n"));
    EXPECT_EQ(table.columnNames, (Strings{"a", "b"}));
    // Found only if the mark is gone, since it would otherwise be part of the first name.
    EXPECT_EQ(table.GetColumnIndex("a"), 0);
    EXPECT_EQ(table.columnCells[1], (Strings{"2", "4"}));
    EXPECT_EQ(table.NumRows(), 2u);
}

TEST_F(TsvTableTest, HeaderShapes) {
    // A tab at the end of the header opens a third column with an empty name, and the rows then
    // need a third cell too.
    const TsvTable trailingTab(Write("a\tb\t\n1\t2\t\n"));
    EXPECT_EQ(trailingTab.columnNames, (Strings{"a", "b", ""}));

    const TsvTable duplicate(Write("x\ty\tx\n1\t2\t3\n"));
    // Of two columns with the same name the later one wins, so x gives 2 and not 0. An unknown
    // name gives -1.
    EXPECT_EQ(duplicate.GetColumnIndex("x"), 2);
    EXPECT_EQ(duplicate.GetColumnIndex("z"), -1);

    // A file without a header still has one column, with an empty name, and so does one holding
    // only comments.
    const TsvTable empty(Write(""));
    EXPECT_EQ(empty.columnNames, Strings{""});
    EXPECT_EQ(empty.NumRows(), 0u);

    const TsvTable comments(Write("# one\n# two\n"));
    EXPECT_EQ(comments.columnNames, Strings{""});

    const TsvTable singleColumn(Write("a\n1\n\n2\n"));  // a blank line is an empty cell
    EXPECT_EQ(singleColumn.columnCells[0], (Strings{"1", "", "2"}));
}

TEST_F(TsvTableTest, RowErrorsNameTheLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a\tb\n1\t2\n", ""},
        {"a\tb\n1\t2\n\n3\t4\n", "Error: Incomplete row in line 3: expecting 2 columns but got 1"},
        {"a\tb\n1\t2\n\n", "Error: Incomplete row in line 3: expecting 2 columns but got 1"},
        {"# c\n# d\na\tb\n1\n", "Error: Incomplete row in line 2: expecting 2 columns but got 1"},
        {"a\tb\n1\t2\t3\n", "Error: Incomplete row in line 2: expecting 2 columns but got 3"},
        {"a\tb\t\n1\t2\n", "Error: Incomplete row in line 2: expecting 3 columns but got 2"},
    };
    for (const Case& c : cases) {
        const std::string path = Write(c.text);
        EXPECT_EQ(ErrorText([&] { TsvTable table(path); }), c.error) << c.text;
    }
    const std::string missing = (dir_ / "missing.tsv").string();
    EXPECT_EQ(ErrorText([&] { TsvTable table(missing); }), "Error: Failed to open file \"" + missing + "\"");
    // A folder can be opened but not read, which gives a message of its own.
    EXPECT_EQ(ErrorText([&] { TsvTable table(dir_.string()); }),
              "Error: Failed to read file \"" + dir_.string() + "\"");
}

TEST_F(TsvTableTest, GetColumnConvertsAndFills) {
    // The second row holds only two tabs, which makes three empty cells, one for each column.
    const std::string path = Write("f\ts\ti\n1.5\tab cd\t-3\n\t\t\n2\t x\t 7 \n");
    const TsvTable table(path);

    std::vector<float> floats;
    // The result is the number of empty cells that were filled with the default, here the one in
    // the second row.
    EXPECT_EQ(table.GetColumn<float>(0, floats, 0.0f), 1u);
    EXPECT_EQ(floats, (std::vector<float>{1.5f, 0.0f, 2.0f}));

    std::vector<std::string> texts;
    EXPECT_EQ(table.GetColumn<std::string>(1, texts, "none"), 1u);
    // A text cell gives its first word only: "ab cd" becomes "ab", and the space before x is
    // skipped.
    EXPECT_EQ(texts, (Strings{"ab", "none", "x"}));

    std::vector<int> ints;
    EXPECT_EQ(table.GetColumn<int>(2, ints, -1), 1u);
    EXPECT_EQ(ints, (std::vector<int>{-3, -1, 7}));

    std::vector<double> doubles;
    EXPECT_EQ(table.GetColumn<double>(table.GetColumnIndex("f"), doubles, 9.0), 1u);
    EXPECT_EQ(doubles, (std::vector<double>{1.5, 9.0, 2.0}));
}

TEST_F(TsvTableTest, BadCellsAndMissingColumnsAreErrors) {
    const std::string path = Write("n\tm\n1\t1.5\nabc\t2\n");
    const TsvTable table(path);
    std::vector<int> ints;
    EXPECT_EQ(ErrorText([&] { table.GetColumn<int>(0, ints, 0); }),
              "Error: Cannot convert value 'abc' in column 'n' on line 3 of file \"" + path + "\"");
    // The whole cell must convert: 1.5 is not cut to 1 for an int column.
    EXPECT_EQ(ErrorText([&] { table.GetColumn<int>(1, ints, 0); }),
              "Error: Cannot convert value '1.5' in column 'm' on line 2 of file \"" + path + "\"");
    // An unknown name gives -1, which GetColumn refuses, so the two calls can be chained without a
    // check between them.
    EXPECT_THROW(table.GetColumn<int>(table.GetColumnIndex("absent"), ints, 0), std::out_of_range);
    // With two columns, index 2 is the first one past the end.
    EXPECT_THROW(table.GetColumn<int>(2, ints, 0), std::out_of_range);
}

// Builds a model with level means 80, 81 and so on, and the same values elsewhere in each row.
// Without sd_stdv the rows are shortened to match the header.
std::string KmerTable(int rows, bool withSdStdv = true) {
    std::string text = withSdStdv ? "kmer\tlevel_mean\tlevel_stdv\tsd_mean\tsd_stdv\n"
                                  : "kmer\tlevel_mean\tlevel_stdv\tsd_mean\n";
    for (int i = 0; i < rows; ++i) {
        text += "AAA\t" + std::to_string(80 + i) + "\t1.5\t2\t";
        text += withSdStdv ? "4\n" : "\n";
        if (!withSdStdv) {
            // The text ends in a tab and a newline, so the tab is the second character from the
            // end. Left in, it would make a fifth cell under four columns.
            text.erase(text.size() - 2, 1);  // no trailing tab
        }
    }
    return text;
}

TEST_F(TsvTableTest, KmerModel) {
    std::vector<float> levelMean, levelStdv, sdMean, sdStdv;
    // The k-mer length follows from the number of rows: 64 is 4 to the power 3, and 256 below is 4
    // to the power 4. The k-mer texts play no part, as all rows say AAA.
    EXPECT_EQ(Common::ReadKmerModel(Write(KmerTable(64)), levelMean, levelStdv, sdMean, sdStdv), 3);
    ASSERT_EQ(sdStdv.size(), 64u);
    // The last row has index 63, so its mean is 80 + 63 = 143.
    EXPECT_FLOAT_EQ(levelMean[63], 143.0f);
    EXPECT_FLOAT_EQ(sdStdv[0], 0.5f);  // 2^3 / 4^2
    EXPECT_EQ(Common::ReadKmerModel(Write(KmerTable(256)), levelMean, levelStdv, sdMean, sdStdv), 4);

    // 63 rows are not a power of four, so no k-mer length fits.
    EXPECT_EQ(
        ErrorText([&] { Common::ReadKmerModel(Write(KmerTable(63)), levelMean, levelStdv, sdMean, sdStdv); }),
        "Invalid model length.");
    const std::string noColumn = Write(KmerTable(64, false));
    EXPECT_EQ(ErrorText([&] { Common::ReadKmerModel(noColumn, levelMean, levelStdv, sdMean, sdStdv); }),
              "Error: Column 'sd_stdv' not found in file \"" + noColumn + "\"");
}

}  // namespace
