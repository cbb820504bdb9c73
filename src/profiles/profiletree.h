// The two-level profile tree (groups, then profiles) and the start-up steps that build it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "profiles/catalogue.h"
#include "profiles/profile.h"

namespace qv {

// One node. Groups carry their profiles in Children; profile nodes have none.
struct TProfileNode {
  std::string Text;                // group: GroupName; profile: Name + " - " + Desc
  const TProfile* Data = nullptr;  // group: the profile that created it; profile: its own
  std::string ImageName;           // icon file name as the catalogue gives it; empty when none
  int ImageIndex = -1;             // position of the lower-cased ImageName among the icon names
  std::vector<TProfileNode> Children;
};

// A node with its level (0 group, 1 profile), as met in the tree's absolute order.
struct TProfileNodeRef {
  int Level;
  const TProfileNode* Node;
};

// Owns every profile it has read and the nodes that point to them. Used on one thread (start-up
// builds it; the window and the command-line tool read it afterwards).
class TProfileTree {
 public:
  // Lower-case icon file names; the position of a name is the icon index of its nodes. Set
  // before profiles are added.
  void SetIconNames(std::vector<std::string> lowerCaseNames);
  const std::vector<std::string>& IconNames() const { return iconNames_; }

  // Reads one profile file and places it: under the group node of its GroupName (a new group
  // node at the end when there is none yet), as a profile node only when the catalogue lists
  // its base name. Throws EProfileError; then the tree is as it was before the call.
  void ReadProfileFile(const std::string& path, const TProfileCatalogue& catalogue);
  // Places a profile read elsewhere; same rules and guarantee.
  void AddProfile(std::unique_ptr<TProfile> profile, const TProfileCatalogue& catalogue);

  const std::vector<TProfileNode>& Groups() const { return groups_; }
  // Every node in absolute order: each group followed by its profiles.
  std::vector<TProfileNodeRef> Nodes() const;
  // The first node, in absolute order, whose text equals `text` exactly; null when none.
  const TProfileNode* FindNode(const std::string& text) const;
  // The profile node (level 1) whose profile has ProfileKey `key`; null when none.
  const TProfileNode* FindNodeByKey(const std::string& key) const;
  // Every profile read, in reading order, also those without a node.
  const std::vector<std::unique_ptr<TProfile>>& Profiles() const { return profiles_; }

  void Clear();

 private:
  int iconIndex(const std::string& imageName) const;

  std::vector<std::string> iconNames_;
  std::vector<std::unique_ptr<TProfile>> profiles_;
  std::vector<TProfileNode> groups_;
};

// Walks `profileFolder` and its sub-folders breadth-first for "*.pf" files and reads each into
// `tree`. A file that cannot be read (not well-formed, an attribute missing, a number that is
// none) is left out with the day-log line "***Profile file skipped: " + the reason, which names
// the file and the byte; the walk goes on. Returns those reasons. A catalogue entry that fails
// (no "id", no "image") ends the walk: its EProfileError propagates, and what was placed before
// stays in the tree.
std::vector<std::string> LoadProfiles(TProfileTree& tree, const std::string& profileFolder,
                                      const TProfileCatalogue& catalogue);

// The tree as text: a line per group node with its text, and under it a line per profile node,
// indented by two blanks, with its text.
std::string ProfileTreeListing(const TProfileTree& tree);

// Called for every icon picture file; loads it into the caller's image list or throws.
using ProfileIconLoader = std::function<void(const std::string& path)>;

// Walks "*.bmp" directly in `iconFolder` and returns the lower-cased file names of the icons
// that loaded, in the order the pictures were handed to `loadPicture` (null: every file counts
// as loaded). A picture that fails is logged ("***Load Profile Icons Fail: " + path + " : " +
// error) and left out.
std::vector<std::string> LoadProfileIcons(const std::string& iconFolder,
                                          const ProfileIconLoader& loadPicture);

// The profile folder below the program folder, by language.
enum class TProfileLanguage { Chinese, English };
std::string ProfileFolderFor(TProfileLanguage language);  // "data/Profiles/Chinese" ...
// Chinese when the language of the user's message locale (LC_ALL, else LC_MESSAGES, else LANG)
// is "zh", whatever the territory; English otherwise.
TProfileLanguage SystemProfileLanguage();
std::string ChooseProfileFolder();

}  // namespace qv
