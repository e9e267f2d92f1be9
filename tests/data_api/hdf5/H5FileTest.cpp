/*
 * Checks the HDF5 wrapper against exact results and exact error texts, both on files it writes
 * itself and on a fixture made by another tool. Groups come out of CreateGroup and OpenGroup as
 * raw pointers that hang off their file; the tests never delete them and rely on the file's Close
 * or destructor to end the tree. Many tests write inside an inner scope and then reopen the same
 * path, so that what they read has been through the file. Misuse such as writing in read-only mode
 * is expected to throw, while a missing or existing name gives nullptr, false or no change.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/any.hpp>

#include "data_api/TestFiles.h"
#include "data_api/hdf5/H5Wrapper.h"

namespace {

using namespace DataAPI::H5Wrapper;
using DataApiTest::FixturePath;
using DataApiTest::TempDir;

// boost::any_cast needs the exact stored type, so each use checks the type as well as the value:
// an int asked for as long throws boost::bad_any_cast instead of converting. That exception leaves
// the test body and fails the test.
template <typename T>
T As(const DataAPI::AttributeMap& map, const std::string& name) {
    const auto it = map.find(name);
    if (it == map.end()) {
        throw std::runtime_error("missing attribute " + name);
    }
    return boost::any_cast<T>(it->second);
}

// The whole text must match, not a part of it. FAIL() returns from this helper alone, so a missing
// exception marks the test as failed while its later lines still run. Exceptions not derived from
// std::runtime_error pass through and fail the test as uncaught.
void ExpectThrowsWith(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        FAIL() << "expected: " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST(H5File, ModesAndTheirErrors) {
    TempDir dir;
    const std::string path = dir.File("modes.h5");
    // The system's reason where the system refuses the file; none where only
    // HDF5 does.
    const std::string text = dir.File("text.h5");
    DataApiTest::WriteFileBytes(text, "not an HDF5 file\n");
    // The first entry relies on path not existing yet, so these refusals must run before the
    // CreateExclusive block below creates it.
    std::vector<std::pair<std::string, std::string>> refused = {
        {path, ": No such file or directory"},
        {text, ""},
    };
    if (::geteuid() != 0) {  // permissions do not bind root
        const std::string locked = dir.File("locked.h5");
        DataApiTest::WriteFileBytes(locked, "");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        refused.emplace_back(locked, ": Permission denied");
    }
    for (const auto& [file, reason] : refused) {
        ExpectThrowsWith([&] { H5File f(file, ReadOnly); },
                         "Could not open file \"" + file + "\"" + reason + ".");
        ExpectThrowsWith([&] { H5File f(file, ReadWrite); },
                         "Could not open file \"" + file + "\"" + reason + ".");
    }
    // path is still missing here, yet the expected text is about the mode: the mode is judged
    // before a missing file is reported.
    for (int bad : {0, 5}) {
        ExpectThrowsWith([&] { H5File f(path, static_cast<AccessMode>(bad)); },
                         "Unknown value of mode parameter for H5File constructor.");
    }
    {
        // Once a file is created its mode reads ReadWrite, not the creation mode that was passed,
        // and a group created in it takes on the same mode. The scope's end closes the file before
        // the path is used again.
        H5File created(path, CreateExclusive);
        EXPECT_EQ(created.mode, ReadWrite);
        H5Group* group = created.CreateGroup("g");
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->mode, ReadWrite);
    }
    // The block above left a valid file at path, so here it is the existing file that makes
    // creation fail.
    ExpectThrowsWith([&] { H5File f(path, CreateExclusive); }, "Could not create file \"" + path + "\".");
    {
        // Truncation succeeds on the same existing file and drops its content, hence "g" is gone.
        H5File truncated(path, CreateTruncate);
        EXPECT_FALSE(truncated.Exists("g"));
    }
    H5File reopened(path, ReadOnly);
    EXPECT_EQ(reopened.mode, ReadOnly);
    EXPECT_TRUE(reopened.Exists("."));
}

TEST(H5File, ReadOnlyRefusesEveryWrite) {
    TempDir dir;
    const std::string path = dir.File("ro.h5");
    {
        H5File f(path, CreateTruncate);
        f.CreateGroup("child");
    }
    // The writing handle is destroyed at the end of the scope above, so this file and its child
    // start out read-only.
    H5File f(path, ReadOnly);
    H5Group* child = f.OpenGroup("child");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->mode, ReadOnly);
    // The file is itself a group, so the root and a child run through the same checks. The cast
    // gives both list elements one type; without it the braced list could not be deduced.
    for (H5Group* group : {static_cast<H5Group*>(&f), child}) {
        ExpectThrowsWith(
            [&] {
                group->SetAttributes({{"a", 1}});
            },
            "Cannot set attributes in read-only mode.");
        ExpectThrowsWith([&] { group->AddAttribute("a", 1); }, "Cannot add attribute in read-only mode.");
        ExpectThrowsWith([&] { group->CreateGroup("new"); }, "Cannot create group in read-only mode.");
    }
}

TEST(H5File, ClosedObjectsRefuseWithTheirTexts) {
    TempDir dir;
    H5File f(dir.File("closed.h5"), CreateTruncate);
    H5Group* group = f.CreateGroup("g");
    ASSERT_NE(group, nullptr);
    // Close ends the HDF5 side but leaves the C++ object in place, so the pointer can still be
    // asked for its mode and for the refusals below.
    group->Close();
    group->Close();  // a second close does nothing
    EXPECT_EQ(group->mode, Closed);
    // Exists answers false on a closed group where the other calls throw, even for ".", which is
    // true on an open one.
    EXPECT_FALSE(group->Exists("."));
    ExpectThrowsWith([&] { group->GetAttributes(); }, "Cannot get attributes for invalid or closed object.");
    // Even an empty map is refused, so the state of the object counts and not whether there is
    // anything to write.
    ExpectThrowsWith([&] { group->SetAttributes({}); },
                     "Cannot set attributes for invalid or closed object.");
    ExpectThrowsWith([&] { group->AddAttribute("a", 1); },
                     "Cannot add attribute to invalid or closed object.");
    ExpectThrowsWith([&] { group->ListGroups(); }, "Cannot list groups for invalid group or file object.");
    ExpectThrowsWith([&] { group->ListDatasets(); },
                     "Cannot list datasets for invalid group or file object.");
    ExpectThrowsWith([&] { group->OpenGroup("x"); }, "Cannot open group for invalid group or file object.");
    ExpectThrowsWith([&] { group->CreateGroup("x"); },
                     "Cannot create group for invalid group or file object.");
}

TEST(H5Attributes, EveryKindRoundTripsAndExistingNamesAreKept) {
    TempDir dir;
    const std::string path = dir.File("attrs.h5");
    {
        H5File f(path, CreateTruncate);
        // The casts decide which type boost::any holds and thus which kind is stored; a plain -3
        // would be an int. The unsigned values exceed their signed counterparts, such as 200 over
        // 127 and 60000 over 32767, so a mix-up of signedness would show.
        DataAPI::AttributeMap values{
            {"i8", static_cast<signed char>(-3)},
            {"u8", static_cast<unsigned char>(200)},
            {"i16", static_cast<short>(-300)},
            {"u16", static_cast<unsigned short>(60000)},
            {"i32", -70000},
            {"u32", 4000000000u},
            {"i64", -5000000000L},
            {"u64", 18000000000000000000UL},
            {"f32", 0.25f},
            {"f64", 1e300},
            {"text", std::string("hello")},
            {"empty", std::string()},
            {"flag", true},
        };
        H5Group* group = f.CreateGroup("g", values);
        ASSERT_NE(group, nullptr);
        // An existing name keeps its old value, silently.
        group->AddAttribute("i32", 1);
        // In one call "text" is kept as it was while "added" is stored. With the 13 names from
        // above that makes the 14 counted after reopening.
        group->SetAttributes({{"text", std::string("other")}, {"added", 2.5}});
    }
    H5File f(path, ReadOnly);
    const DataAPI::AttributeMap read = f.OpenGroup("g")->GetAttributes();
    EXPECT_EQ(read.size(), 14u);
    EXPECT_EQ(As<signed char>(read, "i8"), -3);
    EXPECT_EQ(As<unsigned char>(read, "u8"), 200);
    EXPECT_EQ(As<short>(read, "i16"), -300);
    EXPECT_EQ(As<unsigned short>(read, "u16"), 60000);
    EXPECT_EQ(As<int>(read, "i32"), -70000);
    EXPECT_EQ(As<unsigned int>(read, "u32"), 4000000000u);
    EXPECT_EQ(As<long>(read, "i64"), -5000000000L);
    EXPECT_EQ(As<unsigned long>(read, "u64"), 18000000000000000000UL);
    EXPECT_EQ(As<float>(read, "f32"), 0.25f);
    EXPECT_EQ(As<double>(read, "f64"), 1e300);
    EXPECT_EQ(As<std::string>(read, "text"), "hello");
    EXPECT_EQ(As<std::string>(read, "empty"), "");
    EXPECT_EQ(As<double>(read, "added"), 2.5);
    // A bool does not make the write fail. It comes back as this text under its own name, so it
    // still counts among the 14.
    EXPECT_EQ(As<std::string>(read, "flag"), "Warning. Attribute type not supported.");
}

// The fixture comes from another writer, so an error shared by the wrapper's own writing and
// reading cannot cancel out here as it could in a round trip.
TEST(H5Attributes, IndependentlyWrittenKindsAndWarnings) {
    H5File f(FixturePath("h5py_attributes.h5"), ReadOnly);
    H5Group* group = f.OpenGroup("attrs");
    ASSERT_NE(group, nullptr);
    const DataAPI::AttributeMap read = group->GetAttributes();
    // All 17 are checked below. Kinds that cannot be converted keep their name and carry a warning
    // text as value, so a caller sees them instead of losing them.
    EXPECT_EQ(read.size(), 17u);
    EXPECT_EQ(As<signed char>(read, "i8"), -5);
    EXPECT_EQ(As<unsigned char>(read, "u8"), 250);
    EXPECT_EQ(As<short>(read, "i16"), -12345);
    EXPECT_EQ(As<unsigned short>(read, "u16"), 54321);
    EXPECT_EQ(As<int>(read, "i32"), -2000000000);
    EXPECT_EQ(As<unsigned int>(read, "u32"), 4000000000u);
    EXPECT_EQ(As<long>(read, "i64"), -9000000000000000000L);
    EXPECT_EQ(As<unsigned long>(read, "u64"), 18000000000000000000UL);
    EXPECT_EQ(As<float>(read, "f32"), 1.5f);
    EXPECT_EQ(As<double>(read, "f64"), -2.25);
    // Fixed-length and variable-length strings are stored differently in HDF5, but both arrive as
    // std::string without padding.
    EXPECT_EQ(As<std::string>(read, "fixed"), "abc");
    EXPECT_EQ(As<std::string>(read, "vlen"), "variable length text");
    EXPECT_EQ(As<std::string>(read, "f16"), "Warning, floating-point size of 2 not supported.");
    EXPECT_EQ(As<std::string>(read, "enum"), "Warning, attribute is of unsupported type.");
    EXPECT_EQ(As<std::string>(read, "compound"), "Warning, attribute is of unsupported type.");
    // Arrays written by other tools: the first element, read without overrun.
    EXPECT_EQ(As<int>(read, "array"), 7);
    EXPECT_EQ(As<std::string>(read, "vlen_array"), "first");
}

TEST(H5Group, ListingsSkipDanglingLinks) {
    H5File f(FixturePath("h5py_attributes.h5"), ReadOnly);
    H5Group* tree = f.OpenGroup("tree");
    ASSERT_NE(tree, nullptr);
    // Comparing whole lists fixes the order too, and shows that a data set stays out of the group
    // list and a group out of the data set list.
    EXPECT_EQ(tree->ListGroups(), (std::list<std::string>{"g1", "g2"}));
    EXPECT_EQ(tree->ListDatasets(), (std::list<std::string>{"d1"}));
    EXPECT_EQ(tree->OpenGroup("missing"), nullptr);
    // The last link is not followed; a path through a data set, a dangling
    // link or a missing group is not there.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"g1", true},          {"./g1", true},
        {"g1/.", true},        {"/tree//g1", true},
        {".", true},           {"/", true},
        {"dangling", true},    {"", false},
        {"missing", false},    {"missing/deeper", false},
        {"dangling/x", false}, {"d1/x", false},
        {"g1/..", false},
    };
    // Paths start at tree unless they begin with a slash: "/tree//g1" starts at the root, and its
    // doubled slash counts as one. "g1/.." is absent because HDF5 gives ".." no meaning as a
    // parent.
    for (const auto& [path, there] : paths) {
        EXPECT_EQ(tree->Exists(path), there) << path;
    }
    EXPECT_TRUE(f.Exists("tree/d1"));
}

// HDF5 keeps a failed call's error stack per thread, and a thread that ends
// with one leaves its texts allocated. Every refusal below is a failed HDF5
// call; none may leave a stack behind on the thread that made it.
TEST(H5Group, FailedCallsLeaveNoErrorStackOnTheirThread) {
    TempDir dir;
    const std::string path = dir.File("failures.h5");
    {
        H5File f(path, CreateTruncate);
        // Prepares the name clashes for the steps below: "g" for creating an existing group, "a"
        // for adding an existing attribute.
        ASSERT_NE(f.CreateGroup("g", {{"a", 1}}), nullptr);
    }
    // Filled by the worker and read here after join(), so it needs no lock of its own.
    std::vector<std::string> left;
    std::thread worker([&] {
        H5File f(path, ReadWrite);
        H5File fixture(FixturePath("h5py_attributes.h5"), ReadOnly);
        const std::vector<std::pair<std::string, std::function<void()>>> failures = {
            {"open a missing file",
             [&] { EXPECT_THROW(H5File(dir.File("none.h5"), ReadOnly), std::runtime_error); }},
            {"probe a missing group", [&] { EXPECT_FALSE(f.Exists("missing")); }},
            {"probe through a dangling link", [&] { EXPECT_FALSE(fixture.Exists("tree/dangling/x")); }},
            {"open a missing group", [&] { EXPECT_EQ(f.OpenGroup("missing"), nullptr); }},
            {"open a missing data set", [&] { EXPECT_EQ(f.OpenDataset("missing"), nullptr); }},
            {"create an existing group", [&] { EXPECT_EQ(f.CreateGroup("g"), nullptr); }},
            {"add an existing attribute", [&] { f.OpenGroup("g")->AddAttribute("a", 2); }},
            {"list a dangling link", [&] { fixture.OpenGroup("tree")->ListGroups(); }},
        };
        for (const auto& [what, fail] : failures) {
            fail();
            // H5Eget_num goes to HDF5 directly, past the wrapper, so the test takes H5Mutex
            // itself. The lock lasts for one round and is released before the next step runs.
            std::lock_guard<std::mutex> lock(H5Mutex);
            // H5E_DEFAULT means the stack of the calling thread, so the question must be put on
            // the worker. It is put after each step because a later HDF5 call may clear the stack
            // and hide what an earlier one left.
            if (H5Eget_num(H5E_DEFAULT) != 0) {
                left.push_back(what);
            }
        }
    });
    worker.join();
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Failures surface through results and exceptions only: HDF5's printing of
// error stacks is off on every thread, not only on one that opened a file.
TEST(H5Group, FailuresOnAnotherThreadPrintNothing) {
    TempDir dir;
    H5File f(dir.File("quiet.h5"), CreateTruncate);
    // The capture begins before the thread starts and is read after it has been joined, so all the
    // thread prints falls inside it.
    testing::internal::CaptureStderr();
    std::thread([&] {
        EXPECT_EQ(f.OpenGroup("missing"), nullptr);
        EXPECT_EQ(f.OpenDataset("missing"), nullptr);
    }).join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(H5Group, CreateGroupRefusalsGiveNull) {
    TempDir dir;
    H5File f(dir.File("groups.h5"), CreateTruncate);
    // Missing groups along the path are not created on the way; the same path succeeds at the end,
    // once "a" exists.
    EXPECT_EQ(f.CreateGroup("a/b"), nullptr);  // missing parent
    ASSERT_NE(f.CreateGroup("a"), nullptr);
    EXPECT_EQ(f.CreateGroup("a"), nullptr);  // exists
    EXPECT_NE(f.CreateGroup("a/b"), nullptr);
}

TEST(H5File, CloseClosesTheWholeTreeAndReleasesTheFile) {
    TempDir dir;
    const std::string path = dir.File("tree.h5");
    H5File f(path, CreateTruncate);
    H5Group* a = f.CreateGroup("a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->CreateGroup("b"), nullptr);
    // "b" has now been handed out twice, by CreateGroup on a and by OpenGroup on the file. One is
    // closed by hand, the other is left for the file to close.
    H5Group* early = f.OpenGroup("a/b");
    ASSERT_NE(early, nullptr);
    early->Close();  // closed early: closed only once
    f.Close();
    EXPECT_EQ(f.mode, Closed);
    // Closing the file also empties its list of children, so the second Close has no group left to
    // close again.
    EXPECT_TRUE(f.children.empty());
    f.Close();
    // Every identifier is released, so the file can be opened afresh.
    H5File again(path, ReadWrite);
    // Closing this way keeps the data: both nested groups are found in the reopened file.
    EXPECT_TRUE(again.Exists("a/b"));
}

}  // namespace
