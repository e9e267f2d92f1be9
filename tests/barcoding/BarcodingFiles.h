#pragma once
// A temporary barcoding folder for the loader tests: files written from text,
// an arrangement file put together from its sections.

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace quarro_test {

class BarcodingFolder {
public:
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = folder.File(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // An arrangement file naming `fasta` in its loading options, which get the
    // extra lines `options`, followed by `sections`.
    std::string WriteArrangements(const std::string& name, const std::string& sections,
                                  const std::string& options = "",
                                  const std::string& fasta = "barcodes.fasta") const {
        return Write(name,
                     "[loading_options]\nbarcodes_filename = " + fasta + "\n" + options + "\n" + sections);
    }

    std::string Path() const { return folder.Str(); }
    std::string File(const std::string& name) const { return folder.File(name); }

private:
    TempFolder folder;
};

// The text of the std::exception that `action` throws; fails the test when
// it throws nothing.
template <class Action>
std::string ErrorText(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

}  // namespace quarro_test
