/*
 * Works out the folder a rebuilt task would write into, and compares a task record with the
 * window's current choices. TaskMatchesChoices uses TaskOutputFolder for its last test, so both
 * read the folder text the same way.
 */
#include "tasks/taskchoices.h"

#include "profiles/textrules.h"

namespace qv {

const char kSameFolderAsInput[] = "<和输入目录一致>";

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string TaskOutputFolder(const std::string& outputFolderText, const std::string& inputFile) {
  std::string folder = Trim(outputFolderText);
  // The marker entry yields the input's own folder: "/v/a.mkv" gives "/v/", and an input without a
  // slash gives an empty folder.
  if (folder == kSameFolderAsInput) return folderOf(inputFile);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool TaskMatchesChoices(const TAdvProfile& task, const TTaskChoices& c) {
  if (task.ProfileName != Trim(c.ProfileText)) return false;
  if (c.Used.Resolution && task.FrameSize != c.Resolution) return false;
  auto sameBitrate = [](int32_t taskBitrate, const std::string& value, auto convert) {
    if (value.empty()) return false;
    try {
      return convert(value) == taskBitrate;
    } catch (const EConvertError&) {
      return false;
    }
  };
  if (c.Used.VideoQuality && !sameBitrate(task.VideoBitrate, c.VideoQuality, VideoQualityToBitrate))
    return false;
  if (c.Used.AudioQuality && !sameBitrate(task.AudioBitrate, c.AudioQuality, AudioQualityToBitrate))
    return false;
  // Only the folder, with its trailing slash, is compared, so the output file's own name never
  // decides the match.
  return folderOf(task.OutputFile) == TaskOutputFolder(c.OutputFolderText, task.InputFile);
}

}  // namespace qv
