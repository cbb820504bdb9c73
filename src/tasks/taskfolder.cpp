/*
 * Chooses the files of a folder tree that a profile group takes. GroupMasks picks one of three
 * ";"-ended mask lists, and SplitMasks cuts it into masks. FolderFiles walks the tree once, puts
 * each file with the first mask its name fits, then joins those groups in mask order.
 */
#include "tasks/taskfolder.h"

#include "platform/findfiles.h"
#include "profiles/profile.h"

namespace qv {

const char kVideoMasks[] =
    "*.AVI;*.AVM;*.ASF;*.WMV;*.AVS;*.FLV;*.MKV;*.MOV;*.3GP;*.MP4;*.MPG;*.MPEG;*.DAT;*.OGM;*.VOB;"
    "*.RM;*.RMVB;*.TS;*.TP;*.IFO;*.NSV;";
const char kAudioMasks[] =
    "*.MP3;*.AAC;*.WAV;*.WMA;*.CDA;*.FLAC;*.M4A;*.MID;*.MKA;*.MP2;*.MPA;*.MPC;*.APE;*.OFR;*.OGG;"
    "*.RA;*.WV;*.TTA;*.AC3;*.DTS;";
const char kPictureMasks[] = "*.BMP;*.GIF;*.JPEG;*.JPG;*.PNG;";

std::vector<std::string> SplitMasks(const char* list) {
  std::vector<std::string> masks;
  std::string s(list);
  // Only pieces followed by ";" count, and empty pieces are skipped: "*.BMP;;*.GIF" gives no masks
  // past the last ";", while "*.BMP;;*.GIF;" gives two.
  for (size_t start = 0, end; (end = s.find(';', start)) != std::string::npos; start = end + 1)
    if (end > start) masks.push_back(s.substr(start, end - start));
  return masks;
}

std::vector<std::string> GroupMasks(const std::string& groupName) {
  if (IsVideoGroup(groupName)) return SplitMasks(kVideoMasks);
  if (IsAudioGroup(groupName)) return SplitMasks(kAudioMasks);
  if (IsPictureGroup(groupName)) return SplitMasks(kPictureMasks);
  return {};
}

std::vector<std::string> FolderFiles(const std::string& folder,
                                     const std::vector<std::string>& masks) {
  // Trailing slashes are cut, but a lone "/" is kept so that the root still names a folder.
  std::string start = folder;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  // One walk of the tree (a folder of 10,000 files was walked once per mask before), each file
  // put with the first mask it fits; the walk's order is kept within each mask.
  std::vector<std::vector<std::string>> byMask(masks.size());
  FindFiles(start, "*", kAnyFileAttributes,
            [&](const std::string& path, bool&) {
              const size_t slash = path.find_last_of('/');
              // Masks are matched against the file name alone, never against its folder.
              const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
              for (size_t m = 0; m < masks.size(); ++m)
                if (MatchesMask(name, masks[m])) {
                  byMask[m].push_back(path);
                  break;
                }
            },
            true);
  std::vector<std::string> files;
  for (std::vector<std::string>& some : byMask)
    for (std::string& f : some) files.push_back(std::move(f));
  return files;
}

}  // namespace qv
