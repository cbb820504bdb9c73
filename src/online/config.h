// Where the online services talk to: the vendor's addresses with their built-in defaults, each
// replaceable by a key of section [System] in config.ini.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qv {

// Read access to section [System] of the settings file. The file is read afresh at every call.
class TSystemSettings {
 public:
  virtual ~TSystemSettings() = default;
  // The trimmed value of key, nullopt when the key (or the file) is absent.
  virtual std::optional<std::string> ReadSystem(const std::string& key) const = 0;
};

// Settings held in memory (tests, and a window that has no settings file).
class TMemorySystemSettings : public TSystemSettings {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> ReadSystem(const std::string& key) const override;
};

// The vendor's web server.
inline constexpr char kVendorServer[] = "http://www.quorviasoft.com";

// Keys of [System] and their built-in values.
inline constexpr char kKeyHelpCenter[] = "HelpCenter";
inline constexpr char kKeyManifestURL[] = "updateURL";
inline constexpr char kKeyStatisticsURL[] = "StatisticsURL";
inline constexpr char kKeyReachabilityURL[] = "ReachabilityURL";
inline constexpr char kKeyUpgradeInfoURL[] = "UpgradeInfoURL";
// Hexadecimal Ed25519 public key that upgrades must be signed with; the built-in key unless set.
inline constexpr char kKeyUpgradePublicKey[] = "UpgradePublicKey";

inline constexpr char kDefaultHelpCenter[] =
    "http://www.quorviasoft.com/index.php?option=com_content&view=article&id=54&Itemid=66";
inline constexpr char kDefaultManifestURL[] = "http://www.quorviasoft.com/update/update.xml";
inline constexpr char kDefaultStatisticsURL[] = "http://www.quorviasoft.com/xmlrpc/";
inline constexpr char kDefaultReachabilityURL[] = "http://www.quorviasoft.com/";
inline constexpr char kDefaultUpgradeInfoURL[] =
    "http://www.quorviasoft.com/upgrade/quorvia/upgrade.inf";

// The value of key when present in the settings (even when empty), else its built-in value.
std::string SystemSetting(const TSystemSettings& settings, const std::string& key);

// The built-in value of a key of the table above ("" for other keys).
std::string DefaultSystemSetting(const std::string& key);

}  // namespace qv
