#pragma once
// Where the fast5 copy of an input file goes: under the output folder
// ("workspace" in the save path), mirroring the input file's place below the
// input path. Mapping a file also makes the copy, which the fast5 writer
// then adds the basecall results to.

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "data_source/FileDataHandler1D.h"

namespace Quarro {

// Copies `from` to a new file `to`; where the system refuses its fast copy
// (e.g. across file systems) the bytes are read and written instead.
void CopyFast5File(const boost::filesystem::path& from, const boost::filesystem::path& to);

class Fast5FileMapper : public DataSource::FileDataHandler1D::FileMapper {
public:
    // An empty output folder maps every file to itself and copies nothing.
    Fast5FileMapper(std::string inputPath, std::string outputFolder);

    // The output file of `inputFile`, freshly copied from the file the name
    // resolves to (an earlier run's copy is replaced). Both paths are
    // normalised as written first; a name whose normal form resolves to
    // another file (a linked folder followed by "..") is mapped by the
    // resolved path instead. Throws Refused for a file outside the input
    // path, one whose copy would land outside the output folder or on the
    // copy of another input file of this mapper, and the file system's
    // errors.
    std::string MapPath(const std::string& inputFile) override;

private:
    std::string inputPath;
    std::string outputFolder;
    // Output file -> the resolved input file it is the copy of.
    std::map<std::string, std::string> copies;
};

}  // namespace Quarro
