/*
 * Settings lookup for the online keys: a value from the settings object wins, and each key
 * otherwise falls back to a fixed built-in value.
 */
#include "online/config.h"

namespace qv {

std::optional<std::string> TMemorySystemSettings::ReadSystem(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Keys outside the five known ones give an empty string.
std::string DefaultSystemSetting(const std::string& key) {
  if (key == kKeyHelpCenter) return kDefaultHelpCenter;
  if (key == kKeyManifestURL) return kDefaultManifestURL;
  if (key == kKeyStatisticsURL) return kDefaultStatisticsURL;
  if (key == kKeyReachabilityURL) return kDefaultReachabilityURL;
  if (key == kKeyUpgradeInfoURL) return kDefaultUpgradeInfoURL;
  return {};
}

std::string SystemSetting(const TSystemSettings& settings, const std::string& key) {
  // A key that is present but empty still overrides the default; only an absent key (nullopt)
  // falls through.
  if (auto value = settings.ReadSystem(key)) return *value;
  return DefaultSystemSetting(key);
}

}  // namespace qv
