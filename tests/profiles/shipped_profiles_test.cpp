// The profile sets shipped with the program: every file reads, every profile and group has its
// node and icon, and quorvia-cli lists the same tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/findfiles.h"
#include "profiles/catalogue.h"
#include "profiles/profiletree.h"

namespace qv {
// Lets gtest print the language parameter by name in failure messages.
void PrintTo(TProfileLanguage language, std::ostream* os) {
  *os << (language == TProfileLanguage::Chinese ? "Chinese" : "English");
}
}  // namespace qv

namespace {

// Reads QV_APP_DIR and appends "/". It is empty when unset, which makes the shipped-profile test
// skip.
std::string appDir() {
  const char* dir = std::getenv("QV_APP_DIR");
  return dir ? std::string(dir) + "/" : std::string();
}

// Runs quorvia-cli from the app folder with stderr merged into stdout and collects all output.
// status comes from pclose. If popen fails, the output is empty and status is left unchanged.
std::string runCli(const std::string& args, int& status) {
  std::string out;
  FILE* p = ::popen((appDir() + "quorvia-cli " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

class ShippedProfiles : public ::testing::TestWithParam<qv::TProfileLanguage> {};

}  // namespace

TEST_P(ShippedProfiles, EveryFileReadsAndEveryNodeHasItsIcon) {
  const std::string folder = appDir() + qv::ProfileFolderFor(GetParam());
  if (appDir().empty() || !std::filesystem::exists(folder + "/pficon.con"))
    GTEST_SKIP() << "no shipped profiles in " << folder;

  std::vector<std::string> files;
  // The last argument makes the search recursive, so .pf files in every subfolder are counted.
  qv::FindFiles(
      folder, "*.pf", qv::kAnyFileAttributes,
      [&](const std::string& path, bool&) { files.push_back(path); }, true);
  ASSERT_FALSE(files.empty());

  qv::TProfileTree tree;
  tree.SetIconNames(qv::LoadProfileIcons(appDir() + "images/profile_icons", nullptr));
  qv::TProfileCatalogue catalogue;
  ASSERT_NO_THROW(catalogue.Load(folder + "/pficon.con"));
  ASSERT_NO_THROW(qv::LoadProfiles(tree, folder, catalogue));

  // Every .pf file on disk must be read into a profile.
  ASSERT_EQ(tree.Profiles().size(), files.size());
  size_t profileNodes = 0;
  for (const qv::TProfileNode& group : tree.Groups()) {
    EXPECT_FALSE(group.Children.empty()) << group.Text;
    // Each group must be one of the video, audio or picture kinds, or its profiles would read no
    // Parameter children.
    EXPECT_TRUE(qv::IsVideoGroup(group.Text) || qv::IsAudioGroup(group.Text) ||
                qv::IsPictureGroup(group.Text))
        << group.Text;
    EXPECT_GE(group.ImageIndex, 0) << group.Text << ": " << group.ImageName;
    for (const qv::TProfileNode& p : group.Children) {
      EXPECT_GE(p.ImageIndex, 0) << p.Text << ": " << p.ImageName;
      EXPECT_EQ(p.Data->GroupName, group.Text);
      ++profileNodes;
    }
  }
  // Profile nodes exist only for catalogue entries, so a shortfall means files the catalogue does
  // not list.
  EXPECT_EQ(profileNodes, files.size()) << "profiles the catalogue does not list";

  if (std::filesystem::exists(appDir() + "quorvia-cli")) {
    int status = -1;
    std::string lang = GetParam() == qv::TProfileLanguage::Chinese ? "zh" : "en";
    // The CLI's listing for that language must equal the one built from the same tree here.
    EXPECT_EQ(runCli("profiles --lang " + lang, status), qv::ProfileTreeListing(tree));
    EXPECT_EQ(status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, ShippedProfiles,
                         ::testing::Values(qv::TProfileLanguage::English,
                                           qv::TProfileLanguage::Chinese),
                         [](const auto& info) {
                           return info.param == qv::TProfileLanguage::Chinese ? "Chinese"
                                                                              : "English";
                         });
