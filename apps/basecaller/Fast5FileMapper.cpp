#include "apps/basecaller/Fast5FileMapper.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <utility>

#include <boost/filesystem.hpp>

#include "apps/basecaller/Basecaller.h"
#include "common/Folders.h"

namespace fs = boost::filesystem;

namespace Quarro {

namespace {

// Byte-for-byte copy, for when the system refuses the fast in-kernel copy
// (another file system, or one that does not offer it).
void CopyByReadingAndWriting(const fs::path& from, const fs::path& to) {
    std::ifstream in(from.string(), std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("Could not open " + from.string() + " for reading: " + std::strerror(errno));
    }
    std::ofstream out(to.string(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        throw std::runtime_error("Could not open " + to.string() + " for writing: " + std::strerror(errno));
    }
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !out.write(buffer.data(), got)) {
            break;
        }
    }
    if (in.bad() || !in.eof()) {
        throw std::runtime_error("Could not read " + from.string() + ": " + std::strerror(errno));
    }
    out.close();
    if (!out) {
        throw std::runtime_error("Could not write " + to.string() + ": " + std::strerror(errno));
    }
}

bool IsCopyRefused(const boost::system::error_code& code) {
    const int value = code.value();
    return value == EXDEV || value == ENOSYS || value == EOPNOTSUPP || value == EINVAL || value == EPERM;
}

}  // namespace

void CopyFast5File(const fs::path& from, const fs::path& to) {
    try {
        fs::copy_file(from, to, fs::copy_options::none);
    } catch (const fs::filesystem_error& e) {
        if (!IsCopyRefused(e.code())) {
            throw std::runtime_error("Could not copy " + from.string() + " to " + to.string() +
                                     " for its fast5 output: " + e.code().message() + ".");
        }
        boost::system::error_code ignored;
        fs::remove(to, ignored);
        CopyByReadingAndWriting(from, to);
    }
}

namespace {

using Refused = DataSource::FileDataHandler1D::FileMapper::Refused;

[[noreturn]] void RefuseOutside(const std::string& inputFile, const fs::path& outputFolder) {
    throw Refused("its fast5 output (" + inputFile + ") would lie outside " + outputFolder.string() + ".");
}

// The path with "." and "name/.." taken out as written, without following
// links: "reads/../reads/a.fast5" is "reads/a.fast5". Only ".." that lead
// above the start of a relative path stay.
fs::path Normal(const fs::path& path) {
    std::vector<fs::path> kept;
    for (const fs::path& element : path) {
        if (element == "." || element.empty()) {
            continue;
        }
        const bool named = !kept.empty() && kept.back() != ".." && !kept.back().has_root_directory() &&
                           !kept.back().has_root_name();
        if (element == ".." && named) {
            kept.pop_back();
        } else if (element == ".." && !kept.empty() && kept.back().has_root_directory()) {
            // Above the root is the root.
        } else {
            kept.push_back(element);
        }
    }
    fs::path normal;
    for (const fs::path& element : kept) {
        normal /= element;
    }
    return normal;
}

}  // namespace

Fast5FileMapper::Fast5FileMapper(std::string inputPath, std::string outputFolder)
    : inputPath(std::move(inputPath)), outputFolder(std::move(outputFolder)) {
    software_name = "OVK Quarro basecalling software.";
    software_version = GetVersionString();
    moves = true;
    trace = true;
    mod_base = true;
}

std::string Fast5FileMapper::MapPath(const std::string& inputFile) {
    if (outputFolder.empty()) {
        return inputFile;
    }
    // The copy is made of the file the reads come from: the one the system
    // resolves the name to.
    boost::system::error_code error;
    const fs::path real = fs::canonical(inputFile, error);
    if (error) {
        throw Refused("it cannot be resolved: " + error.message() + ".");
    }
    // Names are compared as written once normalised: names from standard
    // input often take a way round ("run/../run/a.fast5"). A name that goes
    // through a linked folder and then ".." leads elsewhere than its text
    // says; its copy mirrors where the file really lies.
    fs::path input = inputPath.empty() ? fs::path() : Normal(inputPath);
    fs::path file = Normal(inputFile);
    const fs::path named = fs::canonical(file, error);
    if (error || named != real) {
        file = real;
        if (!inputPath.empty()) {
            input = fs::canonical(inputPath, error);
            if (error) {
                throw Refused("the input path " + inputPath + " cannot be resolved: " + error.message() +
                              ".");
            }
        }
    }
    auto f = file.begin();
    for (auto i = input.begin(); i != input.end(); ++i) {
        if (f == file.end() || *f != *i) {
            throw Refused("its path does not lie below the input path " + inputPath + ".");
        }
        ++f;
    }

    // The rest of the file name goes below the output folder. Roots (names
    // read from standard input are often absolute) are dropped, and a ".."
    // left after normalising is refused, so the copy can only land inside
    // the output folder; the folder's own name is never a target.
    const fs::path folder(outputFolder);
    fs::path output = folder;
    bool kept = false;
    for (; f != file.end(); ++f) {
        if (*f == "..") {
            RefuseOutside(inputFile, folder);
        }
        if (*f == "." || *f == "/" || f->has_root_name()) {
            continue;
        }
        output /= *f;
        kept = true;
    }
    if (!kept) {
        RefuseOutside(inputFile, folder);
    }
    // Two input files never share one copy: the second would replace the
    // first after its reads were written.
    if (const auto taken = copies.emplace(output.string(), real.string()); !taken.second) {
        throw Refused("its fast5 output " + output.string() + " is the copy of input file " +
                      taken.first->second + " already.");
    }

    // Links inside the output folder must not lead the copy elsewhere either:
    // the folders are checked as they really are before any is created below
    // them, and again before the copy.
    Common::CreateFolders(folder.string(), "fast5 output folder");
    const fs::path realFolder = fs::canonical(folder);
    const fs::path parent = output.parent_path();
    if (!Common::IsWithin(fs::weakly_canonical(parent), realFolder)) {
        RefuseOutside(inputFile, folder);
    }
    if (!fs::exists(parent)) {
        Common::CreateFolders(parent.string(), "fast5 output folder");
    }
    const fs::path target = parent / output.filename();
    if (!Common::IsWithin(fs::canonical(parent), realFolder)) {
        RefuseOutside(inputFile, folder);
    }
    if (fs::exists(fs::symlink_status(target))) {
        fs::remove(target);
    }
    CopyFast5File(real, target);
    return output.string();
}

}  // namespace Quarro
