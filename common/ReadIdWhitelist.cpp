#include "common/ReadIdWhitelist.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/Utilities.h"

namespace Common {

std::unordered_set<std::string> getReadIdWhitelist(const std::string& path) {
    const std::string error = "Could not load readIdWhitelist file: '" + path + "'";
    // An unreadable list must not turn into an empty set: the empty set
    // switches filtering off and every read would be called.
    boost::system::error_code status;
    if (!boost::filesystem::exists(path, status)) {
        throw std::runtime_error(error + ": it does not exist.");
    }
    // A device or a pipe (/dev/zero) would be read without end.
    if (!boost::filesystem::is_regular_file(path, status)) {
        throw std::runtime_error(error + ": it is not a regular file.");
    }
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error(error + ": " + std::strerror(errno) + ".");
    }
    std::unordered_set<std::string> ids;
    std::string line;
    while (std::getline(file, line)) {
        ids.insert(RemoveWhitespace(line));
    }
    if (file.bad()) {
        throw std::runtime_error(error);
    }
    return ids;
}

}  // namespace Common
