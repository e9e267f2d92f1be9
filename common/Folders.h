#pragma once

#include <string>

namespace Common {

// Creates `folder` and the folders above it that are missing. A failure
// throws std::runtime_error naming the folder by its role and saying why,
// in this program's words ("Could not create the save path "out": Permission
// denied."), instead of the file system library's own text.
void CreateFolders(const std::string& folder, const std::string& role);

}  // namespace Common
