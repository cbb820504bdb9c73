// Reading one profile file into a TProfile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "profiles/profile.h"

namespace qv {

// Reads the profile file at `path`. Throws EProfileError when the file cannot be loaded, is not
// well-formed XML, lacks an attribute its group requires, or carries a text that is not a
// decimal integer where one is required.
std::unique_ptr<TProfile> ReadProfileFile(const std::string& path);

// The same from a document already in memory; `path` becomes FilePath and names the file in
// messages.
std::unique_ptr<TProfile> ReadProfileText(std::string_view xml, const std::string& path);

// File name without folder and without its last extension ("a/b/x.y.pf" -> "x.y").
std::string ProfileBaseName(const std::string& path);

}  // namespace qv
