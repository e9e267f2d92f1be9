#include "common/Folders.h"

#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace Common {

void CreateFolders(const std::string& folder, const std::string& role) {
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(folder, error);
    if (boost::filesystem::is_directory(status)) {
        return;
    }
    if (error && status.type() == boost::filesystem::status_error) {
        // A name that cannot be followed (a loop of links, no access above
        // it) says why itself.
        throw std::runtime_error("Could not create the " + role + " \"" + folder + "\": " + error.message() +
                                 ".");
    }
    error.clear();
    boost::filesystem::create_directories(folder, error);
    if (error || !boost::filesystem::is_directory(folder)) {
        const std::string why = error ? error.message() : "it exists and is no folder";
        throw std::runtime_error("Could not create the " + role + " \"" + folder + "\": " + why + ".");
    }
}

bool IsWithin(const boost::filesystem::path& path, const boost::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            // A trailing separator of the root yields a final "." element.
            return *r == "." && std::next(r) == root.end();
        }
    }
    return true;
}

}  // namespace Common
