// Rules of the option panel: the three choice combos (resolution, video quality, audio quality)
// filled from a profile, the value a combo stands for, and which options a profile takes from
// the panel. Whether a task already matches the panel is the queue's (tasks/taskchoices.h).
#pragma once

#include <string>
#include <vector>

#include "profiles/profile.h"

namespace qv {

struct TOptionEntry {
  std::string Shown;
  std::string Value;
};

// The contents of one editable choice combo.
struct TOptionCombo {
  std::vector<TOptionEntry> Entries;
  int ItemIndex = -1;  // selected entry, -1 for none
  std::string Text;    // the combo's text (the selected entry's shown text, or what was typed)
};

// Splits the comma-separated shown list and value list into entries (blanks are kept; a value's
// remark after " (" is cut; missing values are empty) and selects the first entry whose value
// equals `current` exactly. An empty shown list gives an empty combo.
TOptionCombo FillOptionCombo(const std::string& shownList, const std::string& valueList,
                             const std::string& current);

// The value behind `text`: the value of the first entry whose shown text equals it without
// regard to letter case, when that value is not empty; otherwise `text` itself.
std::string ComboValue(const std::vector<TOptionEntry>& entries, const std::string& text);
inline std::string ComboValue(const TOptionCombo& combo) {
  return ComboValue(combo.Entries, combo.Text);
}

struct TOptionPanel {
  TOptionCombo Resolution;
  TOptionCombo VideoQuality;
  TOptionCombo AudioQuality;
};

// The panel as a profile fills it; the video quality's current value is VideoQuality as a decimal
// integer ("-1" when the profile has none). A picture profile offers its picture sizes in the
// resolution combo (they are the output's frame size).
TOptionPanel FillOptionPanel(const TProfile& profile);

// Which of the panel's options task preparation takes from the panel for a profile: the frame
// size for every profile that writes a picture (all but the audio groups), the video bit rate
// when the profile sets one ("b"), the audio bit rate when it sets one ("ab").
struct TOptionUse {
  bool Resolution = true;
  bool VideoQuality = true;
  bool AudioQuality = true;
};
TOptionUse OptionsUsed(const TProfile& profile);

// The audio quality value "same as source": the tracks are copied as they are where the
// container holds their codec. Offered by Matroska, MP4 and MOV profiles of the video groups
// that are no device's.
extern const char kSameAsSourceAudio[];  // "copy"

// Task preparation's conversions of the quality combos: kbit/s text to bit/s. Throw
// EConvertError for a text that is not a number (or is out of range).
int32_t VideoQualityToBitrate(const std::string& value);  // decimal integer x 1000
int32_t AudioQualityToBitrate(const std::string& value);  // decimal number x 1000, rounded

}  // namespace qv
