// The window's current choices as task preparation reads them, and whether a task of the list
// already matches them (so that the window need not offer to rebuild it).
//
// Plain functions of their arguments; no shared state.
#pragma once

#include <string>

#include "profiles/optionpanel.h"
#include "tasks/taskrecord.h"

namespace qv {

// The current choices of the window, as task preparation reads them.
struct TTaskChoices {
  std::string ProfileText;       // trimmed text of the profile tree combo
  std::string Resolution;        // value of the resolution combo
  std::string VideoQuality;      // value of the video quality combo (kbit/s)
  std::string AudioQuality;      // value of the audio quality combo (kbit/s)
  std::string OutputFolderText;  // text of the output folder combo
  TOptionUse Used;               // the options the selected profile takes from the panel
};

// Marker entry of the output folder list: write each output beside its source.
extern const char kSameFolderAsInput[];  // "<和输入目录一致>"

// Folder with trailing "/" that a task rebuilt now would write into.
std::string TaskOutputFolder(const std::string& outputFolderText, const std::string& inputFile);

// True when rebuilding `task` with `choices` would change nothing that the panel decides, so the
// window need not offer it: the same profile text, the frame size equal to the resolution value,
// each bit rate equal to its value converted to bit/s, and the same output folder. An empty or
// "Auto" resolution equals no frame size, and an empty bit rate value or one that is no number
// counts as a change. Options the profile does not take from the panel (choices.Used) are not
// compared.
bool TaskMatchesChoices(const TAdvProfile& task, const TTaskChoices& choices);

}  // namespace qv
