#include <cstdio>
#include <exception>

#include "cli/commands.h"
#include "platform/paths.h"
#include "profiles/catalogue.h"
#include "profiles/profiletree.h"

namespace qv::cli {

// profiles [--lang zh|en]: the profile tree as the window builds it at start-up.
int cmdProfiles(const Args& args) {
  TProfileLanguage language = SystemProfileLanguage();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size() &&
        (args[i + 1] == "zh" || args[i + 1] == "en")) {
      language = args[++i] == "zh" ? TProfileLanguage::Chinese : TProfileLanguage::English;
      continue;
    }
    std::fprintf(stderr, "usage: quorvia-cli profiles [--lang zh|en]\n");
    return 2;
  }

  const TAppPaths& paths = ProgramPaths();
  const std::string folder = paths.ShippedDir + ProfileFolderFor(language);
  TProfileTree tree;
  int status = 0;
  try {
    tree.SetIconNames(LoadProfileIcons(paths.ProfileIconsDir(), nullptr));
    TProfileCatalogue catalogue;
    catalogue.Load(folder + "/pficon.con");
    LoadProfiles(tree, folder, catalogue);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // What was read before a failure is listed, as the window keeps it.
  std::fputs(ProfileTreeListing(tree).c_str(), stdout);
  return status;
}

}  // namespace qv::cli
