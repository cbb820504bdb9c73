// The folder walk used for adding folders, reading profile files and collecting icons.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Receives the full path of a matching file. Clearing `continueWalk` (true on entry) ends the
// whole walk at once.
using FindFilesCallback = std::function<void(const std::string& path, bool& continueWalk)>;

// Attribute filter meaning "any file, hidden and system ones included"; the only value callers
// pass. It is accepted for the callers' sake and otherwise not consulted.
constexpr int kAnyFileAttributes = 63;

// Reports every regular file of `folder` (no trailing "/") whose name matches `mask`.
//
// Not recursive: the files of `folder` only. Recursive: breadth-first, so every file of a folder
// is reported before any file of its sub-folders, and sub-folders are visited level by level.
// Names beginning with "." are skipped, files and folders alike. Within one folder entries are
// taken in name order, compared without regard to ASCII letter case. Folders are never reported
// as files; symbolic links count as what they point to, and a folder reached a second time
// through a link is not walked again. A folder that cannot be read is passed over.
//
// The mask is matched without regard to ASCII letter case; "*" matches any run of characters,
// "?" any one character, and "*.*" (like "*") matches every name.
void FindFiles(const std::string& folder, const std::string& mask, int attributeFilter,
               const FindFilesCallback& callback, bool recursive);

// The mask rule of FindFiles, exposed for the callers' checks and tests.
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace qv
