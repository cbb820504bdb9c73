// The rules of task preparation that need no engine: frame size texts, the name tables for
// formats and encoders, the rules of special extensions, letterbox and pillarbox padding, and the
// output file name.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace qv {

// Frame size texts are width "x" height with a lower-case x. SizeWidth, SizeHeight and SizeRatio
// throw EConvertError for a text that is not two decimal numbers around an "x" (SizeRatio also
// for a height of 0).
int32_t SizeWidth(const std::string& size);
int32_t SizeHeight(const std::string& size);
std::string MakeSize(int32_t width, int32_t height);
float SizeRatio(const std::string& size);

// Profile "Format" text to the container format the engine is given ("" lets the engine choose
// by the output file name).
std::string MapFileFormat(const std::string& format);

struct TVideoEncoderChoice {
  std::string Codec;
  std::string Preset;  // empty when the encoder takes none
};
// Profile "vcodec" value to the engine's video encoder.
TVideoEncoderChoice MapVideoCodec(const std::string& vcodec);
// Profile "acodec" value to the engine's audio encoder ("" for the format's default).
std::string MapAudioCodec(const std::string& acodec);

// What the extension rules may change. Disc targets: 1 vcd, 2 svcd, 3 dvd; norm 0 auto,
// default norm 1 pal.
struct TExtensionTarget {
  std::string Extension;  // "." + ExtName on entry; the output name's ending on return
  int32_t AudioSampleRate = 0;
  std::string VideoCodec;
  std::string AudioCodec;
  std::string FrameSize;
  bool DisableVideo = false;
  int32_t TargetType = 0;  // 0: no disc target
  int32_t TargetNorm = 0;
  int32_t TargetNormDefault = 0;
};
// Applies the first rule whose extension matches: ".flv"/".swf", ".ogg", ".ipod", ".mkv", ".wma",
// then the disc extensions.
void ApplyExtensionRules(TExtensionTarget& target);

// Fitting the source picture into the profile's frame size: when the aspect ratios differ by
// more than 0.1, the picture is scaled to fit and the rest is filled with black bars.
struct TPadding {
  std::string FrameSize;  // size of the scaled picture
  int32_t Top = 0, Bottom = 0, Left = 0, Right = 0;
  bool Applied = false;
};
// `frameSize` is the target size; the source size comes from the prober (-1 x -1 without video).
// A source height of 0 gives no padding. Throws EConvertError for a bad `frameSize`.
TPadding ComputePadding(int32_t sourceWidth, int32_t sourceHeight, const std::string& frameSize);

// Output path for `sourcePath`: in the folder `outputFolderText` (trimmed; the same-folder marker
// means beside the source), named after the source with "_(new)" and `extension` added, or with
// "_(new_N)" for the first N = 1, 2, ... whose name is free. A name is taken when something of
// that name exists on disk (`exists`) or when it is in `takenByTasks`, the output names already
// given to tasks of the list.
std::string ChooseOutputName(const std::string& outputFolderText, const std::string& sourcePath,
                             const std::string& extension,
                             const std::set<std::string>& takenByTasks,
                             const std::function<bool(const std::string&)>& exists);
// The same with the file system as `exists`.
std::string ChooseOutputName(const std::string& outputFolderText, const std::string& sourcePath,
                             const std::string& extension,
                             const std::set<std::string>& takenByTasks);

}  // namespace qv
