// The profile catalogue "pficon.con": the icon of every group and profile, and the list of
// profiles that are shown at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
struct xml_parse_result;
}  // namespace pugi

namespace qv {

// Entries keep their attributes as found; an attribute is only required when the entry is
// looked at, so an entry without "id" fails the first look-up that reaches it and one without
// "image" fails only when it matches.
class TProfileCatalogue {
 public:
  // Throws EProfileError when the file cannot be loaded or is not well-formed XML. Missing
  // "groups" or "profiles" lists read as empty.
  void Load(const std::string& path);
  void LoadText(std::string_view xml, const std::string& name);

  // The "image" of the first "groups" entry whose "id" equals `groupName` (case-sensitive);
  // nullopt when none matches. Throws EProfileError for an entry without the attribute needed.
  std::optional<std::string> GroupImage(const std::string& groupName) const;
  // The same in the "profiles" list, by the base name of a profile file.
  std::optional<std::string> ProfileImage(const std::string& baseName) const;

 private:
  struct Entry {
    std::optional<std::string> id;
    std::optional<std::string> image;
  };
  void readDocument(const pugi::xml_document& doc, const pugi::xml_parse_result& parsed,
                    const std::string& name);
  std::optional<std::string> find(const std::vector<Entry>& list, const char* listName,
                                  const std::string& id) const;

  std::string name_;  // the file, for messages
  std::vector<Entry> groups_;
  std::vector<Entry> profiles_;
};

}  // namespace qv
