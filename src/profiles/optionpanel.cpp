/*
 * Turns a profile's comma-separated display and value lists into the three option combos, maps a
 * combo's text back to its value, and converts quality texts into bit rates. FillOptionPanel
 * builds the panel from FillOptionCombo calls and may add the pass-through audio entry. ComboValue
 * and the two bit rate conversions serve task preparation, and OptionsUsed tells it which panel
 * options to take.
 */
#include "profiles/optionpanel.h"

#include <limits>

#include "profiles/textrules.h"

namespace qv {

namespace {

// Cuts from the first " (" on, e.g. "128 (default)" gives "128"; without one, find gives npos and
// the whole value is kept.
std::string cutRemark(const std::string& value) { return value.substr(0, value.find(" (")); }

int32_t toBitrate(double kbits, const std::string& text) {
  // The range check runs on the double so an out-of-range value throws instead of overflowing the
  // cast; the negated form also throws for NaN.
  double bits = kbits * 1000;
  if (!(bits >= std::numeric_limits<int32_t>::min() && bits <= std::numeric_limits<int32_t>::max()))
    throw EConvertError("'" + text + "' is out of range for a bit rate");
  return static_cast<int32_t>(RoundHalfEven(bits));
}

}  // namespace

TOptionCombo FillOptionCombo(const std::string& shownList, const std::string& valueList,
                             const std::string& current) {
  TOptionCombo combo;
  if (shownList.empty()) return combo;
  std::string d = shownList, v = valueList;
  // Each shown item takes the value at the same position, e.g. shown "A,B" and values "1,2" give
  // (A,1) and (B,2); the last shown item takes whatever remains of the value list.
  for (size_t dc; (dc = d.find(',')) != std::string::npos;) {
    size_t vc = v.find(',');
    std::string value = vc == std::string::npos ? std::string() : v.substr(0, vc);
    combo.Entries.push_back({d.substr(0, dc), cutRemark(value)});
    d.erase(0, dc + 1);
    if (vc != std::string::npos) v.erase(0, vc + 1);
  }
  combo.Entries.push_back({d, cutRemark(v)});
  // Exact, case-sensitive match; with none, ItemIndex stays -1 and Text empty.
  for (size_t i = 0; i < combo.Entries.size(); ++i) {
    if (combo.Entries[i].Value == current) {
      combo.ItemIndex = static_cast<int>(i);
      combo.Text = combo.Entries[i].Shown;
      break;
    }
  }
  return combo;
}

std::string ComboValue(const std::vector<TOptionEntry>& entries, const std::string& text) {
  // An entry with an empty value gives back the typed text itself, as does text matching no entry.
  for (const TOptionEntry& e : entries)
    if (SameTextAscii(e.Shown, text)) return e.Value.empty() ? text : e.Value;
  return text;
}

const char kSameAsSourceAudio[] = "copy";

TOptionPanel FillOptionPanel(const TProfile& p) {
  // A picture profile without a resolution list uses its picture size lists instead.
  const bool pictureSizes = p.ResolutionDisplay.empty() && IsPictureGroup(p.GroupName);
  // A profile without a video bit rate passes "-1", which selects an entry only if a value list
  // holds "-1".
  TOptionPanel panel{
      pictureSizes ? FillOptionCombo(p.PictureSizeDisplay, p.PictureSizeValues, p.PictureSize)
                   : FillOptionCombo(p.ResolutionDisplay, p.ResolutionValues, p.Resolution),
      FillOptionCombo(p.VideoQualityDisplay, p.VideoQualityValues, std::to_string(p.VideoQuality)),
      FillOptionCombo(p.AudioQualityDisplay, p.AudioQualityValues, p.AudioQuality)};
  // The source's sound as it is, where the container holds the codecs films carry.
  const bool passthrough = (p.Format == "matroska" || p.Format == "mp4" || p.Format == "mov") &&
                           (p.GroupName == "Common Video" || p.GroupName == "HD Video") &&
                           !panel.AudioQuality.Entries.empty();
  // Added after FillOptionCombo, so the entry does not change the combo's ItemIndex or Text.
  if (passthrough) {
    // The label follows the profile file's folder: a path containing "/Chinese/" gets the Chinese
    // label; the value is "copy" either way.
    const bool chinese = p.FilePath.find("/Chinese/") != std::string::npos;
    panel.AudioQuality.Entries.push_back(
        {chinese ? "与源相同" : "same as source", kSameAsSourceAudio});
  }
  return panel;
}

int32_t VideoQualityToBitrate(const std::string& value) {
  // e.g. "1500" gives 1500000 bit/s; anything above 2147483 kbit/s exceeds int32_t and throws.
  return toBitrate(StrToInt(value), value);
}

int32_t AudioQualityToBitrate(const std::string& value) {
  // A fractional kbit/s value is rounded to whole bits, e.g. "96.5" gives 96500.
  return toBitrate(StrToFloat(value), value);
}

TOptionUse OptionsUsed(const TProfile& p) {
  TOptionUse use;
  // The frame size is skipped only for a group that is an audio group and not also a video group.
  use.Resolution = !(IsAudioGroup(p.GroupName) && !IsVideoGroup(p.GroupName));
  // -1 is the "not given" start value, so a profile without a "b" parameter never takes the
  // panel's video quality.
  use.VideoQuality = p.VideoQuality != -1;
  // Lossless and pcm profiles never read "ab", so both texts stay empty and this is false for
  // them.
  use.AudioQuality = !p.AudioQuality.empty() || !p.AudioQualityDisplay.empty();
  return use;
}

}  // namespace qv
