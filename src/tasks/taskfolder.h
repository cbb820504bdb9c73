// Which files of a folder tree a profile takes: the masks of its group, as the window's folder add
// and quorvia-cli convert walk a folder.
#pragma once

#include <string>
#include <vector>

namespace qv {

// The masks of the group lists, each ending in ";".
extern const char kVideoMasks[];
extern const char kAudioMasks[];
extern const char kPictureMasks[];

// The masks of a ";"-ended list, in order.
std::vector<std::string> SplitMasks(const char* list);

// The masks of a profile group in their order: the first of the video, audio and picture lists
// that holds the group; none when no list does.
std::vector<std::string> GroupMasks(const std::string& groupName);

// Every file under `folder` that one of the masks fits: all matches of the first mask in the
// whole tree (breadth-first), then those of the second, and so on. A file that two masks fit
// comes once. Names beginning with "." are skipped.
std::vector<std::string> FolderFiles(const std::string& folder,
                                     const std::vector<std::string>& masks);

}  // namespace qv
