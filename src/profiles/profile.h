// One profile: a conversion target read from a profile file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv {

// A profile file or the catalogue cannot be read: not well-formed, a required attribute missing,
// or a number that is none. The message names the file and the item.
class EProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Texts are UTF-8; the three integers start at -1 ("not given"), every text starts empty.
struct TProfile {
  std::string GroupName;
  std::string FilePath;
  std::string Name;
  std::string Desc;
  std::string SName;
  std::string Format;
  std::string ExtName;
  std::string VCodec;
  std::string Resolution, ResolutionDisplay, ResolutionValues;
  int32_t VideoQuality = -1;  // kbit/s
  std::string VideoQualityDisplay, VideoQualityValues;
  std::string FrameRate, FrameRateDisplay, FrameRateValues;
  std::string Aspect, AspectDisplay, AspectValues;
  std::string ACodec;
  std::string AudioQuality, AudioQualityDisplay, AudioQualityValues;  // kbit/s
  int32_t SampleRate = -1;                                            // Hz
  std::string SampleRateDisplay, SampleRateValues;
  int32_t Channels = -1;
  std::string ChannelsDisplay, ChannelsValues;
  std::string Volume, VolumeDisplay, VolumeValues;
  std::string PictureSize, PictureSizeDisplay, PictureSizeValues;
  std::string PictureCodec;
  std::string Pt, PtDisplay, PtValues;
  std::string Pi, PiDisplay, PiValues;
};

// The group lists a profile's GroupName is looked up in (GroupName + "|" as a contiguous part).
// The three tests are independent: a name may pass more than one.
bool IsVideoGroup(const std::string& groupName);
bool IsAudioGroup(const std::string& groupName);
bool IsPictureGroup(const std::string& groupName);

// A key for the profile that is the same in every language's profile set: the path of its file
// below the set's folder ("05_hd/mp4_h264_720p.pf"), as both sets carry the same file names.
// Made of the file's group folder and file name; empty for a profile without a file.
std::string ProfileKey(const TProfile& profile);

}  // namespace qv
