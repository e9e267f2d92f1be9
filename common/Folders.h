#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Common {

// Creates `folder` and the folders above it that are missing. A failure
// throws std::runtime_error naming the folder by its role and saying why,
// in this program's words ("Could not create the save path "out": Permission
// denied."), instead of the file system library's own text.
void CreateFolders(const std::string& folder, const std::string& role);

// Whether `path` is `root` or lies below it, compared element by element as
// written (no file-system access: give both in the same, resolved form). A
// trailing separator of `root` is ignored.
bool IsWithin(const boost::filesystem::path& path, const boost::filesystem::path& root);

}  // namespace Common
