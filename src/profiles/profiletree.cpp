/*
 * Builds and queries the two-level profile tree and the start-up steps around it. AddProfile does
 * its catalogue look-ups first, then stores the profile in profiles_ and hangs it under a group
 * node, which is either found by GroupName or appended. It adds a profile node only when the
 * catalogue lists the file's base name. Icon indices come from the names given to SetIconNames,
 * which only stores them, so nodes added earlier keep their old indices. LoadProfiles and
 * LoadProfileIcons walk folders through FindFiles, logging and leaving out what fails.
 */
#include "profiles/profiletree.h"

#include <cstdlib>
#include <exception>

#include "platform/daylog.h"
#include "platform/findfiles.h"
#include "profiles/profilereader.h"
#include "profiles/textrules.h"

namespace qv {

void TProfileTree::SetIconNames(std::vector<std::string> lowerCaseNames) {
  iconNames_ = std::move(lowerCaseNames);
}

// Only the query is lowered; the stored names must already be lower-case. Returns -1 when the name
// is absent or no names were set.
int TProfileTree::iconIndex(const std::string& imageName) const {
  std::string lower = LowerAscii(imageName);
  for (size_t i = 0; i < iconNames_.size(); ++i)
    if (iconNames_[i] == lower) return static_cast<int>(i);
  return -1;
}

void TProfileTree::ReadProfileFile(const std::string& path, const TProfileCatalogue& catalogue) {
  AddProfile(qv::ReadProfileFile(path), catalogue);
}

void TProfileTree::AddProfile(std::unique_ptr<TProfile> profile,
                              const TProfileCatalogue& catalogue) {
  // Every catalogue look-up that can fail is made before the tree changes, so a failing file
  // leaves no empty group node behind.
  TProfileNode* group = nullptr;
  // Exact, case-sensitive match on GroupName; the first group with that text wins.
  for (TProfileNode& g : groups_)
    if (g.Text == profile->GroupName) {
      group = &g;
      break;
    }
  std::optional<std::string> groupImage;
  // An existing group keeps the image it got when it was created.
  if (!group) groupImage = catalogue.GroupImage(profile->GroupName);
  std::optional<std::string> profileImage =
      catalogue.ProfileImage(ProfileBaseName(profile->FilePath));

  // The object stays where it is when the unique_ptr moves into profiles_, so nodes may keep
  // pointing at it until Clear.
  const TProfile* data = profile.get();
  profiles_.push_back(std::move(profile));
  if (!group) {
    TProfileNode node;
    node.Text = data->GroupName;
    node.Data = data;
    if (groupImage) {
      node.ImageName = *groupImage;
      node.ImageIndex = iconIndex(*groupImage);
    }
    groups_.push_back(std::move(node));
    // The loop's pointer is used only when nothing was pushed, so a reallocation of groups_ never
    // reaches it.
    group = &groups_.back();
  }
  // An unlisted profile stays in profiles_ without a node, while its new group node remains.
  if (profileImage) {
    TProfileNode node;
    node.Text = data->Name + " - " + data->Desc;
    node.Data = data;
    node.ImageName = *profileImage;
    node.ImageIndex = iconIndex(*profileImage);
    group->Children.push_back(std::move(node));
  }
}

// The refs point into groups_ and Children, so AddProfile or Clear can leave them dangling.
std::vector<TProfileNodeRef> TProfileTree::Nodes() const {
  std::vector<TProfileNodeRef> nodes;
  for (const TProfileNode& g : groups_) {
    nodes.push_back({0, &g});
    for (const TProfileNode& p : g.Children) nodes.push_back({1, &p});
  }
  return nodes;
}

const TProfileNode* TProfileTree::FindNode(const std::string& text) const {
  for (const TProfileNodeRef& ref : Nodes())
    if (ref.Node->Text == text) return ref.Node;
  return nullptr;
}

const TProfileNode* TProfileTree::FindNodeByKey(const std::string& key) const {
  // An empty key never matches, even a profile whose ProfileKey is empty.
  if (key.empty()) return nullptr;
  for (const TProfileNode& g : groups_)
    for (const TProfileNode& p : g.Children)
      if (p.Data && ProfileKey(*p.Data) == key) return &p;
  return nullptr;
}

void TProfileTree::Clear() {
  groups_.clear();
  // iconNames_ survives, so a reload reuses the same icon indices.
  profiles_.clear();
}

std::vector<std::string> LoadProfiles(TProfileTree& tree, const std::string& profileFolder,
                                      const TProfileCatalogue& catalogue) {
  std::vector<std::string> skipped;
  FindFiles(
      profileFolder, "*.pf", kAnyFileAttributes,
      [&](const std::string& path, bool&) {
        std::unique_ptr<TProfile> profile;
        try {
          profile = qv::ReadProfileFile(path);
        } catch (const EProfileError& e) {
          // One damaged file costs its own profile, not the whole tree.
          skipped.push_back(e.what());
          try {
            // WriteLog can throw EInOutError itself.
            WriteLog("***Profile file skipped: " + skipped.back());
          } catch (const EInOutError&) {
            // The log reports its own failures; the walk goes on.
          }
          return;
        }
        // Catalogue errors still end the walk: without a usable catalogue no node is right.
        tree.AddProfile(std::move(profile), catalogue);
      },
      true);
  return skipped;
}

std::string ProfileTreeListing(const TProfileTree& tree) {
  std::string text;
  for (const TProfileNodeRef& ref : tree.Nodes())
    text += std::string(ref.Level * 2, ' ') + ref.Node->Text + "\n";
  return text;
}

std::vector<std::string> LoadProfileIcons(const std::string& iconFolder,
                                          const ProfileIconLoader& loadPicture) {
  std::vector<std::string> names;
  FindFiles(
      iconFolder, "*.bmp", kAnyFileAttributes,
      [&](const std::string& path, bool&) {
        try {
          if (loadPicture) loadPicture(path);
        } catch (const std::exception& e) {
          WriteLog("***Load Profile Icons Fail: " + path + " : " + e.what());
          return;
        }
        // With no '/', npos + 1 wraps to 0 and the whole path is kept; "icons/Foo.BMP" becomes
        // "foo.bmp".
        names.push_back(LowerAscii(path.substr(path.find_last_of('/') + 1)));
      },
      false);
  return names;
}

std::string ProfileFolderFor(TProfileLanguage language) {
  return language == TProfileLanguage::Chinese ? "data/Profiles/Chinese" : "data/Profiles/English";
}

TProfileLanguage SystemProfileLanguage() {
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty is passed over like an unset one.
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (!locale) return TProfileLanguage::English;
  std::string language(locale);
  // "zh_CN.UTF-8" gives "zh", while "C" gives "c" and so English.
  language = language.substr(0, language.find_first_of("_.@"));
  return LowerAscii(language) == "zh" ? TProfileLanguage::Chinese : TProfileLanguage::English;
}

std::string ChooseProfileFolder() { return ProfileFolderFor(SystemProfileLanguage()); }

}  // namespace qv
