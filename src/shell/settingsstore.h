// The settings keys the task commands and dialogs read and write, over whatever keeps
// config.ini (the window gives its INI file; tests give a file of their own).
#pragma once

#include <functional>
#include <string>

namespace qv {

struct TSettingsAccess {
  // Section, key, default -> the trimmed value, or the default when absent.
  std::function<std::string(const std::string&, const std::string&, const std::string&)> Read;
  // Section, key, value. Throws when the system refuses the write.
  std::function<void(const std::string&, const std::string&, const std::string&)> Write;
};

}  // namespace qv
