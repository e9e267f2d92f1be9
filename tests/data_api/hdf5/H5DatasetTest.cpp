/*
 * Checks that data sets written through H5File come back unchanged through OpenDataset and
 * ReadData, and that refusals and damaged files are reported in the expected way. Input and output
 * pass through views over memory owned by the test, and LayoutOf asks HDF5 directly how the data
 * was stored, since a round trip alone would not reveal wrong chunking. Other tests read a fixture
 * or files written by HDF5 itself. Direct HDF5 calls on a file or its properties are made under
 * H5Mutex, which is released before the wrapper is called. Failures take three forms that the
 * tests keep apart: a null pointer, a false result and an exception.
 */
#include <gtest/gtest.h>

#include <hdf5.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_api/TestFiles.h"
#include "data_api/hdf5/H5Wrapper.h"
#include "data_api/views/CompressedDataView.h"

namespace {

using namespace DataAPI::H5Wrapper;
using DataApiTest::FixturePath;
using DataApiTest::TempDir;
using skua::data_wrappers::CompressedDataView;
using skua::data_wrappers::DataFormat;
using skua::data_wrappers::DataType;
using skua::data_wrappers::DataView;
using skua::data_wrappers::MatView;
using skua::data_wrappers::TableField;

// Catches std::runtime_error and what derives from it; an exception of another kind leaves the
// helper and fails the test in GoogleTest. FAIL returns from this helper alone, so the calling
// test goes on after a mismatch.
void ExpectThrowsWith(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        FAIL() << "expected: " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// Storage layout of a data set as HDF5 reports it.
struct Layout {
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    // Stays empty unless the data set is chunked.
    std::vector<hsize_t> chunk;
    int deflate_level = -1;  // -1: no deflate filter
};

// Takes H5Mutex itself, so the caller must not hold it: a std::mutex cannot be locked twice by one
// thread.
Layout LayoutOf(const H5Dataset& dataset) {
    std::lock_guard<std::mutex> lock(H5Mutex);
    Layout result;
    // HDF5 hands out a copy of the creation properties, which has to be closed again below.
    const hid_t plist = H5Dget_create_plist(dataset.id);
    result.layout = H5Pget_layout(plist);
    // Chunk sizes exist for the chunked layout alone; asking for them on another layout is an
    // error in HDF5. There is room for two dimensions, so this helper is meant for data sets of
    // rank one or two.
    if (result.layout == H5D_CHUNKED) {
        std::array<hsize_t, 2> dims{};
        const int rank = H5Pget_chunk(plist, 2, dims.data());
        result.chunk.assign(dims.begin(), dims.begin() + rank);
    }
    for (int i = 0; i < H5Pget_nfilters(plist); ++i) {
        unsigned flags = 0;
        // `count` tells HDF5 how many parameters fit into `values`, and one is enough because
        // deflate has a single parameter, its level. The filter's name is not wanted, hence the
        // zero length and null pointer.
        std::size_t count = 1;
        unsigned values[1] = {0};
        if (H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &count, values, 0, nullptr, nullptr) ==
            H5Z_FILTER_DEFLATE) {
            result.deflate_level = static_cast<int>(values[0]);
        }
    }
    H5Pclose(plist);
    return result;
}

// Returns what the command wrote to its standard output, or an empty string if the pipe could not
// be opened. The exit status is dropped, so callers have to judge by the text.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    pclose(pipe);
    return output;
}

TEST(H5Dataset, CompressedSignalIsStoredAsItsChunksAndReadsBack) {
    TempDir dir;
    const std::string path = dir.File("signal.h5");
    std::vector<int16_t> samples(5000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The values jump across the whole 16-bit range, for example -32768, -24849 and -16930 for
        // the first three, so a lost, swapped or shifted chunk would show in the comparison.
        samples[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    }
    {
        H5File f(path, CreateTruncate);
        CompressedDataView view(samples);
        // Four full chunks take 4096 samples, which leaves 5000 - 4096 = 904 for the last one.
        view.Compress(1024, 1);  // 2048-byte chunks; the fifth holds 904 samples
        ASSERT_EQ(view.chunks->chunkSizes.size(), 5u);
        H5Dataset* dataset = f.CreateDataset("Signal", view);
        ASSERT_NE(dataset, nullptr);
        const Layout layout = LayoutOf(*dataset);
        EXPECT_EQ(layout.layout, H5D_CHUNKED);
        EXPECT_EQ(layout.chunk, (std::vector<hsize_t>{1024}));
        EXPECT_EQ(layout.deflate_level, 1);
        // The format describes the samples as they are after inflating: 5000 values of 16 bits,
        // not the compressed bytes.
        EXPECT_EQ(dataset->format.type, DataType::Int16);
        EXPECT_EQ(dataset->format.count, 5000u);
    }
    // h5dump is a second opinion on the layout and is optional; without it the test still checks
    // the layout and the round trip. The block above has closed the file by now.
    if (std::system("command -v h5dump > /dev/null 2>&1") == 0) {
        const std::string dump = RunCommand("h5dump -p -H '" + path + "'");
        EXPECT_NE(dump.find("CHUNKED ( 1024 )"), std::string::npos) << dump;
        EXPECT_NE(dump.find("DEFLATE { LEVEL 1 }"), std::string::npos) << dump;
    }
    H5File f(path, ReadOnly);
    H5Dataset* dataset = f.OpenDataset("Signal");
    ASSERT_NE(dataset, nullptr);
    // The target is sized from the stored format, because ReadData refuses a view whose format
    // does not match.
    std::vector<int16_t> back(dataset->format.count);
    DataView into(back);
    ASSERT_TRUE(dataset->ReadData(into));
    EXPECT_EQ(back, samples);
}

TEST(H5Dataset, UncompressedChunking) {
    struct Case {
        uint64_t rows, columns, count;
        std::vector<hsize_t> chunk;
    };
    // A chunk aims at no more than 1024 elements. 300 values fit into one chunk of 300, and 3000
    // values are cut at 1024. A matrix is cut between rows: 1024 / 200 gives 5 rows, while a row
    // of 2000 is already too long, so the chunk falls back to one whole row.
    const Case cases[] = {
        {0, 0, 300, {300}},
        {0, 0, 3000, {1024}},
        {10, 200, 2000, {5, 200}},
        {10, 2000, 20000, {1, 2000}},
    };
    TempDir dir;
    H5File f(dir.File("chunks.h5"), CreateTruncate);
    int n = 0;
    for (const Case& c : cases) {
        std::vector<float> values(c.count);
        std::iota(values.begin(), values.end(), 0.0f);
        DataView view(values);
        // Zero rows and columns stand for a one-dimensional data set, in which `count` alone gives
        // the size.
        view.format.rows = c.rows;
        view.format.columns = c.columns;
        H5Dataset* dataset = f.CreateDataset("d" + std::to_string(n++), view);
        ASSERT_NE(dataset, nullptr);
        const Layout layout = LayoutOf(*dataset);
        EXPECT_EQ(layout.chunk, c.chunk) << c.rows << "x" << c.columns << " / " << c.count;
        EXPECT_EQ(layout.deflate_level, -1);
        EXPECT_EQ(dataset->format, view.format);
        std::vector<float> back(c.count);
        DataView into(back);
        // A view made from a vector does not know the matrix shape, so the format is copied to
        // make it match the stored one.
        into.format = view.format;
        ASSERT_TRUE(dataset->ReadData(into));
        EXPECT_EQ(back, values);
    }
}

TEST(H5Dataset, CompressedMatrixChunksByWholeRows) {
    TempDir dir;
    H5File f(dir.File("matrix.h5"), CreateTruncate);
    std::vector<uint8_t> values(7 * 4);
    std::iota(values.begin(), values.end(), 0);
    CompressedDataView view(MatView<uint8_t>(values.data(), 7, 4));
    // Eight elements at four columns make two rows, so the seven rows fill three chunks and leave
    // one row for a fourth.
    view.Compress(8, 5);  // two rows per chunk, the last chunk one row
    H5Dataset* dataset = f.CreateDataset("m", view);
    ASSERT_NE(dataset, nullptr);
    const Layout layout = LayoutOf(*dataset);
    EXPECT_EQ(layout.chunk, (std::vector<hsize_t>{2, 4}));
    EXPECT_EQ(layout.deflate_level, 5);
    std::vector<uint8_t> back(values.size());
    DataView into(MatView<uint8_t>(back.data(), 7, 4));
    ASSERT_TRUE(dataset->ReadData(into));
    EXPECT_EQ(back, values);
}

// HDF5 refuses a chunk dimension of zero, so a data set without elements cannot take its chunk
// size from its length. Both kinds of view must therefore end up without chunks and without a
// filter.
TEST(H5Dataset, ZeroElementsGiveAnEmptyPlainDataset) {
    TempDir dir;
    H5File f(dir.File("empty.h5"), CreateTruncate);
    std::vector<int16_t> none;
    CompressedDataView compressed(none);
    compressed.Compress(1024, 1);
    DataView plain(none);
    // The list type is spelled out because the two pointers have different types. Inside the loop
    // both views are passed as a DataView, so the compressed one has to be handled correctly
    // through its base type as well.
    for (const DataView* view : std::initializer_list<const DataView*>{&compressed, &plain}) {
        H5Dataset* dataset = f.CreateDataset(view == &plain ? "plain" : "compressed", *view);
        ASSERT_NE(dataset, nullptr);
        const Layout layout = LayoutOf(*dataset);
        EXPECT_NE(layout.layout, H5D_CHUNKED);
        EXPECT_EQ(layout.deflate_level, -1);
        EXPECT_EQ(dataset->format.count, 0u);
    }
}

TEST(H5Dataset, StringRoundTripsAndAnyStringFormatMatches) {
    TempDir dir;
    H5File f(dir.File("text.h5"), CreateTruncate);
    std::string text = "hello world";  // 11 characters, 12 bytes stored
    DataView view;
    view.SetString(text);
    H5Dataset* dataset = f.CreateDataset("t", view);
    ASSERT_NE(dataset, nullptr);
    EXPECT_NE(LayoutOf(*dataset).layout, H5D_CHUNKED);
    EXPECT_EQ(dataset->format.type, DataType::String);
    EXPECT_EQ(dataset->format.element_size, 12u);
    // The target starts out longer than the stored text, which shows that the read shortens the
    // string and that text lengths need not match, unlike element counts.
    std::string back = "a much longer text than the stored one";
    DataView into;
    into.SetString(back);
    ASSERT_TRUE(dataset->ReadData(into));
    EXPECT_EQ(back, "hello world");
    // After the read the view describes the new text by its 11 characters, while the data set
    // counts 12 bytes.
    EXPECT_EQ(into.format.element_size, 11u);
}

TEST(H5Dataset, IndependentlyWrittenDatasetsDescribeThemselves) {
    H5File f(FixturePath("h5py_datasets.h5"), ReadOnly);

    // The three text bytes end at offset 3, and the 16-bit number starts at the next even offset,
    // 4. Its end at 6 is followed by two unused bytes, as a row takes 8.
    H5Dataset* table = f.OpenDataset("table_text_int");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->format.type, DataType::Table);
    EXPECT_EQ(table->format.element_size, 8u);
    EXPECT_EQ(table->format.count, 2u);
    EXPECT_EQ(table->format.fields, (std::vector<TableField>{{"name", DataType::FixedString, 3, 0},
                                                             {"value", DataType::Int16, 2, 4}}));
    std::vector<uint8_t> rows(table->format.count * table->format.element_size);
    DataView into;
    into.data = rows.data();
    into.format = table->format;
    ASSERT_TRUE(table->ReadData(into));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rows[0]), 3), "abc");
    int16_t value = 0;
    // Row 1 starts at byte 8 and `value` lies 4 bytes into it, so the number is at byte 12.
    // Copying it out avoids reading an int16_t through a pointer to bytes.
    std::memcpy(&value, &rows[8 + 4], 2);
    EXPECT_EQ(value, -3);

    H5Dataset* mixed = f.OpenDataset("table_byte_double");
    ASSERT_NE(mixed, nullptr);
    // The double is aligned to 8, so seven unused bytes follow the one-byte flag and a row takes
    // 16.
    EXPECT_EQ(mixed->format.element_size, 16u);
    EXPECT_EQ(mixed->format.fields,
              (std::vector<TableField>{{"flag", DataType::UInt8, 1, 0}, {"score", DataType::Double, 8, 8}}));

    // These data sets can be opened although their shape or type has no counterpart in DataFormat;
    // an empty format tells the caller so.
    for (const char* name : {"rank3", "enum", "half"}) {
        H5Dataset* none = f.OpenDataset(name);
        ASSERT_NE(none, nullptr) << name;
        EXPECT_EQ(none->format, DataFormat{}) << name;
    }
    // A member no in-memory kind can hold: the data set cannot be opened.
    EXPECT_EQ(f.OpenDataset("odd_member"), nullptr);

    H5Dataset* matrix = f.OpenDataset("matrix");
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(matrix->format.rows, 2u);
    EXPECT_EQ(matrix->format.columns, 3u);

    // An array of texts is FixedString with a count, whereas the single texts in the loop below
    // are reported as String.
    H5Dataset* texts = f.OpenDataset("fixed_texts");
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(texts->format.type, DataType::FixedString);
    EXPECT_EQ(texts->format.count, 3u);

    // One text is stored with variable length and one with fixed length, and both must read the
    // same way, without padding.
    for (const auto& [name, want] :
         {std::pair{"vlen_text", "hello vlen"}, std::pair{"fixed_text", "fixed"}}) {
        H5Dataset* dataset = f.OpenDataset(name);
        ASSERT_NE(dataset, nullptr) << name;
        EXPECT_EQ(dataset->format.type, DataType::String) << name;
        std::string text;
        DataView view;
        view.SetString(text);
        ASSERT_TRUE(dataset->ReadData(view)) << name;
        EXPECT_EQ(text, want);
    }
}

TEST(H5Dataset, RefusalsAndMisuse) {
    TempDir dir;
    const std::string path = dir.File("misuse.h5");
    std::vector<int32_t> values{1, 2, 3};
    {
        H5File f(path, CreateTruncate);
        DataView view(values);
        ASSERT_NE(f.CreateDataset("d", view), nullptr);
        // One element instead of three, so a replaced data set would be noticed by the reads of
        // "d" below.
        std::vector<int32_t> other{9};
        DataView replacement(other);
        EXPECT_EQ(f.CreateDataset("d", replacement), nullptr);  // exists, left unchanged
        // The parent group does not exist, and CreateDataset does not make it: the result is a
        // null pointer and no exception.
        EXPECT_EQ(f.CreateDataset("missing/d", view), nullptr);
    }
    H5File f(path, ReadOnly);
    DataView view(values);
    // Writing to a file opened read-only is treated as misuse and throws, unlike the null results
    // above for a name that is taken or a missing parent.
    ExpectThrowsWith([&] { f.CreateDataset("new", view); }, "Cannot create dataset in read-only mode.");
    H5Dataset* dataset = f.OpenDataset("d");
    ASSERT_NE(dataset, nullptr);
    EXPECT_EQ(f.OpenDataset("nope"), nullptr);
    // Four elements against the three stored: the formats differ, so the read is refused before
    // anything is filled in.
    std::vector<int32_t> longer(4);
    DataView wrong(longer);
    ExpectThrowsWith([&] { dataset->ReadData(wrong); }, "Data to be read does not match format of dataset.");
    std::vector<int32_t> back(3);
    DataView right(back);
    ASSERT_TRUE(dataset->ReadData(right));
    EXPECT_EQ(back, values);
    // The pointer is still used after Close, and the closed object answers with an exception
    // instead of reading.
    dataset->Close();
    ExpectThrowsWith([&] { dataset->ReadData(right); }, "Cannot read data from an invalid or closed object.");
    f.Close();
    ExpectThrowsWith([&] { f.OpenDataset("d"); }, "Cannot open dataset in invalid group or file object.");
    ExpectThrowsWith([&] { f.CreateDataset("d", view); },
                     "Cannot create dataset in invalid or closed object.");
}

// A chunk write the file system refuses names the system's reason, which is
// what the user must act on (a full disk); a limit on the file's size refuses
// writes the same way without a disk to fill.
TEST(H5Dataset, AFailedChunkWriteNamesTheSystemsReason) {
    std::vector<int16_t> samples(400000);
    // The noise keeps deflate from shrinking the 800000 bytes below the limit set further down; a
    // regular pattern might fit and the write would succeed. The unsigned arithmetic wraps at 32
    // bits by design, and the upper half is used because the low bits of such a generator repeat
    // quickly.
    std::uint32_t state = 12345;
    for (int16_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(state >> 16);
    }
    TempDir dir;
    H5File f(dir.File("limited.h5"), CreateTruncate);
    CompressedDataView view(samples);
    view.Compress(4096, 1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write fails with EFBIG, which is the error this test is about.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Lowering the soft limit alone allows it to be raised again afterwards. At 8192 bytes per
    // chunk, 64 KiB has room for about eight of the 98 chunks.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The message is kept and compared after the limit and the signal handler are restored, so
    // that a failed check cannot leave the process with the small limit. The file is then also
    // closed under the old limit.
    std::string message;
    try {
        f.CreateDataset("Signal", view);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(message,
              std::string("Could not write compressed chunk to dataset: ") + std::strerror(EFBIG) + ".");
}

TEST(DataTableLayout, PackingRule) {
    DataTableLayout layout;
    // Each field starts at the next multiple of its natural alignment: the text fills bytes 0 to
    // 2, the short moves up to 4, the byte follows at 6, the double moves up to 8 and the last
    // short starts at 16. A size of 0 for a number means the size of its type.
    AddDataTableField(layout, "text", DataType::FixedString, 3);
    AddDataTableField(layout, "short", DataType::Int16, 0);
    AddDataTableField(layout, "byte", DataType::UInt8, 1);
    AddDataTableField(layout, "real", DataType::Double, 0);
    AddDataTableField(layout, "short", DataType::UInt16, 2);
    EXPECT_EQ(layout.fields, (std::vector<TableField>{{"text", DataType::FixedString, 3, 0},
                                                      {"short", DataType::Int16, 2, 4},
                                                      {"byte", DataType::UInt8, 1, 6},
                                                      {"real", DataType::Double, 8, 8},
                                                      {"short", DataType::UInt16, 2, 16}}));
    // The row ends where its last field ends, 16 + 2 = 18, and is not padded to a multiple of 8.
    EXPECT_EQ(layout.row_size, 18u);
    // Two fields share the name "short"; both stay in `fields`, and the index points to the later
    // one.
    EXPECT_EQ(layout.index.at("short"), 4u);

    for (DataType bad : {DataType::String, DataType::Table, DataType::None, static_cast<DataType>(14)}) {
        ExpectThrowsWith([&] { AddDataTableField(layout, "x", bad, 1); },
                         "Invalid data type for data table field.");
    }
    // The size 0 that is filled in for numbers has no meaning for text, whose length cannot be
    // derived from its type.
    ExpectThrowsWith([&] { AddDataTableField(layout, "x", DataType::FixedString, 0); },
                     "Must specify a size for string fields.");
    ExpectThrowsWith([&] { AddDataTableField(layout, "x", DataType::Int32, 8); },
                     "Specified type size does not match actual type size.");
}

TEST(H5Dataset, TableWrittenFromAViewReadsBack) {
    TempDir dir;
    H5File f(dir.File("table.h5"), CreateTruncate);
    DataTableLayout layout;
    AddDataTableField(layout, "base", DataType::FixedString, 1);
    AddDataTableField(layout, "move", DataType::Int32, 0);
    // The struct has to match the offsets computed by AddDataTableField: one text byte at 0, then
    // the 32-bit number aligned to 4. `base` is four bytes long to cover the gap.
    struct Row {
        char base[4];
        int32_t move;
    };
    std::vector<Row> rows{{"A", 1}, {"C", 0}, {"G", 2}};
    DataView view;
    view.data = rows.data();
    view.format.type = DataType::Table;
    view.format.element_size = sizeof(Row);
    view.format.count = rows.size();
    view.format.fields = layout.fields;
    H5Dataset* dataset = f.CreateDataset("events", view);
    ASSERT_NE(dataset, nullptr);
    EXPECT_EQ(dataset->format, view.format);
    std::vector<Row> back(rows.size());
    // The copy takes over the whole format with its fields, so that it matches the data set. Its
    // pointer must then be redirected, or the read would write into `rows`.
    DataView into = view;
    into.data = back.data();
    ASSERT_TRUE(dataset->ReadData(into));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The table holds one byte of `base`; the other three lie outside its fields, so they are
        // not compared.
        EXPECT_EQ(back[i].base[0], rows[i].base[0]);
        EXPECT_EQ(back[i].move, rows[i].move);
    }
}

}  // namespace

namespace {

// A one-dimensional 5000-sample int16 data set in chunks of 1024, written by
// HDF5 itself with the given filters and file type; `raw_chunk` (when not
// empty) replaces the stored bytes of the first chunk, with `mask` as its
// filter mask.
void WriteSignalWithHdf5(const std::string& path, const std::vector<int16_t>& samples, bool shuffle,
                         hid_t file_type, const std::vector<uint8_t>& raw_chunk = {}, uint32_t mask = 0) {
    // The function locks the mutex itself and must be called without it; it is released on return,
    // before the caller opens the file through the wrapper.
    std::lock_guard<std::mutex> lock(H5Mutex);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t count = samples.size();
    const hsize_t chunk = 1024;
    const hid_t space = H5Screate_simple(1, &count, nullptr);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 1, &chunk);
    // HDF5 applies filters in the order in which they are added, so shuffle has to come before
    // deflate to rearrange the bytes that are compressed.
    if (shuffle) {
        H5Pset_shuffle(create);
    }
    H5Pset_deflate(create, 1);
    const hid_t dataset = H5Dcreate2(file, "Signal", file_type, space, H5P_DEFAULT, create, H5P_DEFAULT);
    // The memory type is the machine's own int16, and HDF5 converts to `file_type`, which is how
    // the big-endian case gets its swapped bytes.
    H5Dwrite(dataset, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples.data());
    if (!raw_chunk.empty()) {
        const hsize_t offset = 0;
        // Writes the bytes past the filters and replaces the chunk at offset 0. A set bit in the
        // mask marks a filter as not applied: with deflate alone, mask 1 says the chunk is not
        // compressed, and mask 0 claims that the bytes are a deflate stream.
        H5Dwrite_chunk(dataset, H5P_DEFAULT, mask, &offset, raw_chunk.size(), raw_chunk.data());
    }
    H5Dclose(dataset);
    H5Pclose(create);
    H5Sclose(space);
    H5Fclose(file);
}

}  // namespace

// Signals are inflated outside the HDF5 lock where the layout allows it;
// every layout must still read back exactly what HDF5 itself wrote, and a
// corrupt chunk must fail the read rather than give wrong samples.
// The stored chunks of a deflated signal inflate to what HDF5 wrote; a
// corrupt chunk is fetched as it is and fails only when inflated.
TEST(H5Dataset, StoredChunksAreFetchedAsTheyAreAndInflateLater) {
    std::vector<int16_t> samples(5000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(i % 300);
    }
    for (const bool corrupt : {false, true}) {
        TempDir dir;
        const std::string path = dir.File("signal.h5");
        // The 300 repeated bytes do not form a deflate stream, but they are stored with mask 0 as
        // if they did.
        WriteSignalWithHdf5(path, samples, false, H5T_STD_I16LE,
                            corrupt ? std::vector<uint8_t>(300, 0x5a) : std::vector<uint8_t>{}, 0);
        H5File f(path, ReadOnly);
        H5Dataset* dataset = f.OpenDataset("Signal");
        ASSERT_NE(dataset, nullptr);
        // The filling with -7, which does not occur in the samples, makes it visible below that
        // ReadStoredChunks leaves the target untouched.
        std::vector<int16_t> back(dataset->format.count, -7);
        DataView into(back);
        StoredChunks chunks;
        ASSERT_TRUE(dataset->ReadStoredChunks(into, chunks)) << corrupt;
        EXPECT_EQ(chunks.stored.size(), 5u);
        EXPECT_EQ(back, std::vector<int16_t>(samples.size(), -7)) << corrupt;
        // The size is given in bytes, 5000 * 2 = 10000. A false result stands for a chunk that
        // does not inflate; the target's contents are not checked in that case.
        EXPECT_EQ(InflateChunks(chunks, reinterpret_cast<uint8_t*>(back.data()), back.size() * 2), !corrupt);
        if (!corrupt) {
            EXPECT_EQ(back, samples);
        }
    }
}

// A chunk the file does not hold reads as HDF5's fill value, zeros no one
// could tell from a signal: whatever the layout, such a data set is refused
// with a text that names it, never read.
TEST(H5Dataset, AChunkTheFileDoesNotHoldFailsTheRead) {
    struct Case {
        const char* name;
        bool chunked;
        bool deflate;
    };
    for (const Case c :
         {Case{"deflated", true, true}, Case{"chunked", true, false}, Case{"contiguous", false, false}}) {
        TempDir dir;
        const std::string path = dir.File("partial.h5");
        {
            std::lock_guard<std::mutex> lock(H5Mutex);
            const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
            const hsize_t count = 5000;
            const hsize_t chunk = 1024;
            const hid_t space = H5Screate_simple(1, &count, nullptr);
            const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
            // Without a chunk size HDF5 uses its default, contiguous layout.
            if (c.chunked) {
                H5Pset_chunk(create, 1, &chunk);
            }
            if (c.deflate) {
                H5Pset_deflate(create, 1);
            }
            const hid_t dataset =
                H5Dcreate2(file, "Signal", H5T_STD_I16LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
            // The contiguous data set gets no write at all. By default HDF5 sets aside its space
            // with the first write, so the file then holds the description of the data set but no
            // storage for it.
            if (c.chunked) {
                // The first chunk only; the other four are never written.
                const std::vector<int16_t> first(chunk, 5);
                const hid_t memory = H5Screate_simple(1, &chunk, nullptr);
                const hsize_t start = 0;
                // Selects the first 1024 of the 5000 elements in the file. The separate memory
                // space is needed because `first` is just one chunk long.
                H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &chunk, nullptr);
                H5Dwrite(dataset, H5T_NATIVE_INT16, memory, space, H5P_DEFAULT, first.data());
                H5Sclose(memory);
            }
            H5Dclose(dataset);
            H5Pclose(create);
            H5Sclose(space);
            H5Fclose(file);
        }
        H5File f(path, ReadOnly);
        H5Dataset* dataset = f.OpenDataset("Signal");
        ASSERT_NE(dataset, nullptr) << c.name;
        std::vector<int16_t> back(dataset->format.count);
        DataView into(back);
        try {
            // The refusal has to be an exception. A plain false, as a corrupt chunk gives, would
            // also end in the failure on the next line.
            dataset->ReadData(into);
            ADD_FAILURE() << c.name << ": read without a word";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("'/Signal'"), std::string::npos)
                << c.name << ": " << e.what();
            // The reason depends on the layout: chunked data sets complain about a chunk, the
            // contiguous one about missing data.
            EXPECT_NE(std::string(e.what()).find(c.chunked ? "chunk" : "missing"), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(H5Dataset, SignalsWrittenByHdf5ReadBackWhateverTheirFilters) {
    std::vector<int16_t> samples(5000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    }
    // The first 1024 samples as plain bytes, which is what the first chunk holds when no filter
    // was applied. The bytes are copied as they lie in memory, so this case relies on a
    // little-endian machine to match its file type.
    std::vector<uint8_t> plain_first(2048);
    std::memcpy(plain_first.data(), samples.data(), plain_first.size());
    const std::vector<uint8_t> garbage(300, 0x5a);
    struct Case {
        const char* name;
        bool shuffle;
        hid_t file_type;
        std::vector<uint8_t> raw_chunk;
        uint32_t mask;
        bool readable;
    };
    // The first three cases vary what HDF5 writes by itself; the last two replace the first chunk.
    // Mask 1 makes the plain bytes valid, while mask 0 on the garbage promises compressed data
    // that is not there.
    const std::vector<Case> cases = {
        {"deflate, partial edge chunk", false, H5T_STD_I16LE, {}, 0, true},
        {"shuffle and deflate", true, H5T_STD_I16LE, {}, 0, true},
        {"big-endian file type", false, H5T_STD_I16BE, {}, 0, true},
        {"chunk stored unfiltered", false, H5T_STD_I16LE, plain_first, 1, true},
        {"corrupt chunk", false, H5T_STD_I16LE, garbage, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("signal.h5");
        WriteSignalWithHdf5(path, samples, c.shuffle, c.file_type, c.raw_chunk, c.mask);
        H5File f(path, ReadOnly);
        H5Dataset* dataset = f.OpenDataset("Signal");
        ASSERT_NE(dataset, nullptr) << c.name;
        std::vector<int16_t> back(dataset->format.count);
        ASSERT_EQ(back.size(), samples.size()) << c.name;
        DataView into(back);
        bool read = false;
        {
            // HDF5's own read reports a corrupt chunk on its error stack.
            std::unique_lock<std::mutex> lock(H5Mutex);
            H5E_auto2_t saved = nullptr;
            void* data = nullptr;
            H5Eget_auto2(H5E_DEFAULT, &saved, &data);
            // Turns off automatic printing so that the expected failure does not clutter the test
            // output. The saved handler is put back below, since the setting would otherwise
            // outlast this case.
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
            lock.unlock();
            read = dataset->ReadData(into);
            lock.lock();
            H5Eset_auto2(H5E_DEFAULT, saved, data);
            H5Eclear2(H5E_DEFAULT);
        }
        // A corrupt chunk gives false and no exception, unlike a chunk that the file does not
        // hold.
        EXPECT_EQ(read, c.readable) << c.name;
        if (c.readable) {
            EXPECT_EQ(back, samples) << c.name;
        }
    }
}
