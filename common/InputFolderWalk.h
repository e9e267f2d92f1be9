#pragma once
// The walk of a program's input folder for the files it reads.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Common {

// What a walk passed over with a warning: folders it could not enter or
// list, and files it would have taken but could not examine.
struct InputFolderSkips {
    std::uint64_t folders = 0;
    std::uint64_t files = 0;
};

// Calls `found`, in listing order, with every regular file (or link to one)
// of `folder` whose name `wanted` takes; with `recursive`, with those of
// every folder below it too. Linked folders are followed, but no folder is
// walked twice, so a link back up ends there, and no folder whose canonical
// path is in `excluded` is entered (a program's own output folder). An entry
// that cannot be examined (a link loop, a name longer than the system
// allows) costs that entry alone, with a warning when its name is one
// `wanted` takes; a folder below `folder` that cannot be entered or listed
// (no access, too long a path) costs that folder alone, with a warning
// naming it; both are counted in the result. A dangling link is passed
// over. Failing to open `folder` itself throws
// boost::filesystem::filesystem_error.
InputFolderSkips WalkInputFolder(const boost::filesystem::path& folder, bool recursive,
                                 const std::function<bool(const boost::filesystem::path&)>& wanted,
                                 const std::function<void(const boost::filesystem::path&)>& found,
                                 const std::set<std::string>& excluded = {});

}  // namespace Common
