#pragma once
// A temporary data path for server tests: the bundled model with its
// configuration under two names ("m.cfg", "m2.cfg") and the barcoding
// data, plus a log folder.

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecaller/TestSupport.h"

namespace server_test {

namespace fs = boost::filesystem;

class ServerTestData {
public:
    ServerTestData();

    fs::path DataPath() const { return dir_.path() / "data"; }
    fs::path LogPath() const { return dir_.path() / "logs"; }
    fs::path Root() const { return dir_.path(); }
    std::string Config(const std::string& name) const { return (DataPath() / (name + ".cfg")).string(); }
    // The options every started server gets: automatic port, the log
    // folder, the data path and the configuration "m", one CPU thread.
    std::vector<std::string> ServerArgs(const std::vector<std::string>& extra = {}) const;

private:
    basecaller_test::TempDir dir_;
};

}  // namespace server_test
