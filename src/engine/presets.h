// Built-in encoder presets and the encoder names of earlier library generations.
#pragma once

#include <string>

struct AVCodec;

namespace qv {

struct TOptionsPreset {
  const char* Name;
  const char* Options;  // name=value lines
};

constexpr int kBuiltinPresetCount = 16;
extern const TOptionsPreset kBuiltinPresets[kBuiltinPresetCount];

// The built-in preset of that name (any case), or null.
const TOptionsPreset* FindBuiltinPreset(const std::string& name);

// The successor of a codec name that today's libraries no longer have under that name
// ("libfaac" -> "aac"), or the name itself when it is not a retired one.
std::string SuccessorCodecName(const std::string& name);

// Finds an encoder (or decoder) by name: first under the name itself, then under the successor
// of a retired name, then as the default coder of the codec that bears the name ("mp3", "h264").
// Null when none of these exist. Needs avcodec bound.
const AVCodec* FindCodecByName(const std::string& name, bool encoder);

}  // namespace qv
