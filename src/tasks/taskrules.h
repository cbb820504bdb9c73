// The rules of task preparation that need no engine: frame size texts, the name tables for
// formats and encoders, the rules of special extensions, letterbox and pillarbox padding, and the
// output file name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Fitting the source picture into the frame. All shapes are display aspects (width over height
// as the picture is seen): the source's is its stored size times its sample aspect, the frame's is
// the profile's aspect, or its width over its height when its pixels are square. When the two
// differ by more than kShapeTolerance, the picture is scaled to fit and the rest is filled with
// black bars; the bars are counted in the frame's own pixels, so a frame of non-square pixels
// (a disc format) gets the picture in its true shape.
constexpr double kShapeTolerance = 0.01;
struct TPadding {
  std::string FrameSize;  // size of the scaled picture
  int32_t Top = 0, Bottom = 0, Left = 0, Right = 0;
  bool Applied = false;
  double PictureAspect = 0;  // display aspect of the scaled picture
};
// `frameSize` is the target size, `targetAspect` its display aspect (<= 0: square pixels),
// `align` the step every computed width and height keeps (2 for 4:2:0 pictures). A source aspect
// that is not positive (no picture) gives no padding. Throws EConvertError for a bad
// `frameSize`.
TPadding ComputePadding(double sourceAspect, const std::string& frameSize, double targetAspect,
                        int32_t align = 2);

// `v` to the nearest multiple of `align` (halves to even), at least `align`.
int32_t RoundToStep(double v, int32_t align);

// A display aspect text: "x:y" with positive integers, or a positive number. nullopt otherwise.
std::optional<double> ParseAspect(const std::string& text);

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
