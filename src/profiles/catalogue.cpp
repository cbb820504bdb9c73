/*
 * Reads the profile catalogue XML into two lists of optional id/image pairs and answers image
 * look-ups by id. Load and LoadText parse into a local pugixml document and hand it to
 * readDocument. readDocument throws on a parse failure and otherwise replaces the name and both
 * lists. Attributes are checked only later by find, at look-up time.
 */
#include "profiles/catalogue.h"

#include <pugixml.hpp>

#include "profiles/profile.h"

namespace qv {

namespace {

template <typename Entry>
void readList(const pugi::xml_node& list, std::vector<Entry>& out) {
  // Clearing first makes a new load replace, rather than extend, the previous list.
  out.clear();
  for (pugi::xml_node n : list.children()) {
    // Comments, text and processing instructions are skipped; every element counts whatever its
    // name.
    if (n.type() != pugi::node_element) continue;
    Entry e;
    // An absent attribute leaves the optional empty, so an empty value "" is kept apart from a
    // missing one.
    if (pugi::xml_attribute id = n.attribute("id")) e.id = id.value();
    if (pugi::xml_attribute image = n.attribute("image")) e.image = image.value();
    out.push_back(std::move(e));
  }
}

}  // namespace

void TProfileCatalogue::Load(const std::string& path) {
  pugi::xml_document doc;
  readDocument(doc, doc.load_file(path.c_str()), path);
}

void TProfileCatalogue::LoadText(std::string_view xml, const std::string& name) {
  pugi::xml_document doc;
  readDocument(doc, doc.load_buffer(xml.data(), xml.size()), name);
}

void TProfileCatalogue::readDocument(const pugi::xml_document& doc,
                                     const pugi::xml_parse_result& parsed,
                                     const std::string& name) {
  // A failed parse throws before anything is changed, so the previous catalogue stays loaded.
  if (!parsed)
    throw EProfileError("Profile catalogue \"" + name + "\" cannot be read: " +
                        parsed.description() + " (at byte " + std::to_string(parsed.offset) + ")");
  name_ = name;
  // A missing root or list is a null node whose children are empty, so that list reads as empty.
  readList(doc.document_element().child("groups"), groups_);
  readList(doc.document_element().child("profiles"), profiles_);
}

std::optional<std::string> TProfileCatalogue::find(const std::vector<Entry>& list,
                                                   const char* listName,
                                                   const std::string& id) const {
  // Entries are checked in order up to the first match, so an entry without "id" after it is never
  // reported; messages count entries from 1.
  for (size_t i = 0; i < list.size(); ++i) {
    const Entry& e = list[i];
    if (!e.id)
      throw EProfileError("Profile catalogue \"" + name_ + "\": entry " + std::to_string(i + 1) +
                          " of \"" + listName + "\" has no attribute \"id\"");
    if (*e.id != id) continue;
    if (!e.image)
      throw EProfileError("Profile catalogue \"" + name_ + "\": entry \"" + id + "\" of \"" +
                          listName + "\" has no attribute \"image\"");
    return e.image;
  }
  return std::nullopt;
}

std::optional<std::string> TProfileCatalogue::GroupImage(const std::string& groupName) const {
  return find(groups_, "groups", groupName);
}

std::optional<std::string> TProfileCatalogue::ProfileImage(const std::string& baseName) const {
  return find(profiles_, "profiles", baseName);
}

}  // namespace qv
