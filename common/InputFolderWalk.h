#pragma once
// The walk of a program's input folder for the files it reads.

#include <functional>

#include <boost/filesystem/path.hpp>

namespace Common {

// Calls `found`, in listing order, with every regular file (or link to one)
// of `folder` whose name `wanted` takes; with `recursive`, with those of
// every folder below it too. Linked folders are followed, but no folder is
// walked twice, so a link back up ends there. An entry that cannot be
// examined (a link loop, a folder without access) costs that entry alone,
// with a warning when its name is one `wanted` takes; a dangling link is
// passed over. Failing to open `folder` itself throws
// boost::filesystem::filesystem_error.
void WalkInputFolder(const boost::filesystem::path& folder, bool recursive,
                     const std::function<bool(const boost::filesystem::path&)>& wanted,
                     const std::function<void(const boost::filesystem::path&)>& found);

}  // namespace Common
