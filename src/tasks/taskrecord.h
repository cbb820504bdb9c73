// The task record of one row of the task list.
#pragma once

#include <cstdint>
#include <string>

#include "tasks/streamchoice.h"

namespace qv {

// A copy of the job's output settings plus what the list needs about its task. Texts are UTF-8;
// bit rates are bit/s, -1 when the profile does not set them.
struct TAdvProfile {
  std::string FileFormat;
  std::string VideoCodec;
  std::string VideoPreset;
  std::string VideoTag;
  std::string FrameSize;
  int32_t VideoBitrate = -1;
  std::string FrameRate;
  std::string FrameAspectRatio;
  std::string AudioCodec;
  int32_t AudioBitrate = -1;
  int32_t AudioSampleRate = -1;
  int32_t AudioChannels = -1;
  int32_t AudioVolume = -1;
  std::string OutputFile;
  std::string InputFile;
  std::string InputSizeText;
  std::string FileInfo;
  int32_t JobIndex = -1;
  std::string ProfileName;
  TStreamChoice Streams;          // the user's choice of tracks for this task
  TOutputStreams OutputStreams;  // what the output carries (properties text, row tooltip)
};

}  // namespace qv
