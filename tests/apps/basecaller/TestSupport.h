/*
 * Gives tests a scratch folder that cleans up after itself, whole-file write and read helpers, a
 * tab splitter, and a C-style argument vector for option parsing. The folder and the argument
 * vector own what they hand out by path or pointer, so each must outlive its users.
 */
#pragma once
// Temporary folders and small files for the basecaller tests.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "ShellQuote.h"

namespace basecaller_test {

namespace fs = boost::filesystem;

using quarro_test::Quote;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / fs::unique_path("quarro-bc-%%%%-%%%%-%%%%")) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // failure is dropped.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str(const std::string& sub = "") const {
        return sub.empty() ? path_.string() : (path_ / sub).string();
    }

private:
    fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary);
    out << text;
}

// A file that can't be opened reads as an empty string, not as an error.
inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tab-separated fields of one line of a summary or truth table.
inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    // Empty fields between tabs are kept, but one after a final tab is not: "a\t\tb" gives three
    // fields, "a\tb\t" two.
    while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

// argv for Parameters::Parse, "prog" first.
class Args {
public:
    Args(std::initializer_list<std::string> args) : texts_{"prog"} {
        texts_.insert(texts_.end(), args.begin(), args.end());
        // Pointers are taken only once texts_ is complete, since growing the vector could move the
        // strings and leave them dangling.
        for (const auto& t : texts_) {
            pointers_.push_back(t.c_str());
        }
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    int argc() const { return static_cast<int>(pointers_.size()); }
    const char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

}  // namespace basecaller_test
