/*
 * Checks how a tab-separated score table becomes a 4 by 4 matrix in the order A, C, G, T. Texts
 * are written to a temporary file and loaded, and the result is compared element by element or,
 * for faulty tables, by its error message. Columns are found by their header letter, whereas data
 * rows count by position.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BarcodingFiles.h"
#include "barcoding/ScoreMatrix.h"

namespace {

using quarro_test::ErrorText;
using Elements = std::vector<std::int32_t>;

TEST(ScoreMatrix, Layouts) {
    quarro_test::BarcodingFolder files;
    struct Case {
        const char* what;
        std::string text;
        Elements elements;
    };
    // Being symmetric, this matrix looks the same when transposed, so it can't show whether rows
    // and columns were swapped. The asymmetric case does that.
    const Elements symmetric = {5, -1, -2, -3, -1, 5, -4, -5, -2, -4, 5, -6, -3, -5, -6, 5};
    const std::vector<Case> cases = {
        {"label column and comments",
         "# comment\n#another\nbase\tA\tC\tG\tT\nA\t5\t-1\t-2\t-3\nC\t-1\t5\t-4\t-5\nG\t-2\t-4\t5\t-6\n"
         "T\t-3\t-5\t-6\t5\n",
         symmetric},
        {"columns in another order, extra column",
         "T\tG\tx\tC\tA\n-3\t-2\tq\t-1\t5\n-5\t-4\tq\t5\t-1\n-6\t5\tq\t-4\t-2\n5\t-6\tq\t-5\t-3\n",
         symmetric},
        // Row r is the file's column for letter r; entry k its data row k.
        {"asymmetric",
         "A\tC\tG\tT\n1\t2\t3\t4\n5\t6\t7\t8\n9\t10\t11\t12\n13\t14\t15\t16\n",
         {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}},
        {"empty cell scores 0, carriage returns dropped",
         "A\tC\tG\tT\r\n\t1\t1\t1\r\n1\t1\t1\t1\r\n1\t1\t1\t1\r\n1\t1\t1\t1\r\n",
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto matrix = Barcoding::LoadScoreMatrix(files.Write("m.tsv", c.text));
        EXPECT_EQ(matrix.rows, 4u);
        EXPECT_EQ(matrix.columns, 4u);
        EXPECT_EQ(matrix.elements, c.elements);
        const auto view = matrix.View();
        EXPECT_EQ(view.row_stride(), 4);
        EXPECT_EQ(view.col_stride(), 1);
        // With a row stride of 4, (1, 0) is element 4. In the asymmetric case that is 2, the first
        // data row's value in column C.
        EXPECT_EQ(view(1, 0), c.elements[4]);
    }
}

TEST(ScoreMatrix, Errors) {
    quarro_test::BarcodingFolder files;
    const std::string rows = "1\t1\t1\t1\n";
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"five data rows", "A\tC\tG\tT\n" + rows + rows + rows + rows + rows,
         "Column A in score matrix has wrong size."},
        {"three data rows", "A\tC\tG\tT\n" + rows + rows + rows, "Column A in score matrix has wrong size."},
        {"trailing blank line", "A\tC\tG\tT\n" + rows + rows + rows + rows + "\n",
         "Error: Incomplete row in line 6: expecting 4 columns but got 1"},
        {"no column G", "A\tC\tg\tT\n" + rows + rows + rows + rows,
         "Column G in score matrix has wrong size."},
        {"ragged row", "A\tC\tG\tT\n1\t1\t1\n",
         "Error: Incomplete row in line 2: expecting 4 columns but got 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = files.Write("m.tsv", c.text);
        EXPECT_EQ(ErrorText([&] { Barcoding::LoadScoreMatrix(path); }), c.error);
    }
    EXPECT_EQ(ErrorText([&] { Barcoding::LoadScoreMatrix(files.File("none.tsv")); }),
              "Error: could not find mismatch matrix file \"" + files.File("none.tsv") +
                  "\", check configuration.");
    // A typo must not score 0: a cell that is not a whole number is refused,
    // naming the file.
    for (const std::string cell : {"x", "1.5", "9999999999", "-"}) {
        // The cells stand for a letter, a fraction, a number beyond the 32-bit range and a sign
        // without digits. An empty cell is different: it loads as 0, as the layouts test shows.
        SCOPED_TRACE(cell);
        const std::string path =
            files.Write("m.tsv", "A\tC\tG\tT\n1\t1\t" + cell + "\t1\n" + rows + rows + rows);
        const std::string text = ErrorText([&] { Barcoding::LoadScoreMatrix(path); });
        EXPECT_NE(text.find(path), std::string::npos) << text;
    }
}

}  // namespace
