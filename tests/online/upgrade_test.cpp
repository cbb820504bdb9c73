// The upgrade against the HTTP peer: info files, signatures made by the test's own key pair,
// the replacement of a copy of a program, and what each failure tells the user.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "online/upgrade.h"
#include "online_fixture.h"

namespace qv::test {
namespace {

struct RecordingUpgradeUi : TUpgradeUi {
  bool answer = true;
  int asked = 0;
  std::vector<TUpgradeState> told;
  bool AskUpgrade(const TUpgradeInfo&, const std::string& current) override {
    ++asked;
    EXPECT_EQ(current, "1.0.0.0");
    return answer;
  }
  void Tell(const TUpgradeOutcome& outcome) override { told.push_back(outcome.state); }
};

// sodium_bin2hex writes a terminating NUL, so the buffer holds 2n+1 chars and the NUL is dropped
// afterwards; a 64-byte signature becomes 128 hex digits.
std::string Hex(const unsigned char* p, size_t n) {
  std::string hex(2 * n + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), p, n);
  hex.pop_back();
  return hex;
}

class UpgradeTest : public OnlineTest {
 protected:
  // Each test makes a fresh Ed25519 key pair and stores the public half in the settings as hex, so
  // signatures from Sign verify against it. The program under upgrade is an executable file named
  // quorvia in the app folder holding "old program".
  UpgradeTest() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(publicKey_, secretKey_);
    settings.values[kKeyUpgradePublicKey] = Hex(publicKey_, sizeof publicKey_);
    settings.values[kKeyUpgradeInfoURL] = http.Url("/upgrade.inf");
    program = app + "quorvia";
    WriteFile(program, "old program");
    ::chmod(program.c_str(), 0755);
  }

  // Uses libsodium's multi-part signing over a message made of a prefix derived from the version,
  // followed by the content. The prefix is the script one when script is true, so a signature
  // binds both version and file and a program signature does not pass as a script signature. The
  // parsed version is dereferenced, so version must be valid text.
  std::string Sign(const std::string& version, const std::string& content,
                   bool script = false) const {
    crypto_sign_state st;
    crypto_sign_init(&st);
    const TVersionParts v = *ParseVersionText(version);
    std::string message = (script ? UpgradeScriptSignedPrefix(v) : UpgradeSignedPrefix(v)) + content;
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_final_create(&st, sig, nullptr, secretKey_);
    return Hex(sig, sizeof sig);
  }

  // Serves the program file and an info file for it.
  void Publish(const std::string& version, const std::string& content, const std::string& signature,
               const std::string& programPath = "/files/quorvia") {
    // The program file goes under files/quorvia, and the info file names it by URL; programPath
    // lets a case point the info file elsewhere.
    Serve("files/quorvia", content);
    Serve("upgrade.inf", "; newest program\n[Upgrade]\nVersion=" + version + "\nProgram=" +
                             http.Url(programPath) + "\nSignature=" + signature +
                             "\nDescription=Faster\n");
  }

  TUpgradeOutcome Check(bool manual = true) {
    TUpgrader upgrader(context, ui, program, {1, 0, 0, 0});
    return upgrader.CheckNow(manual);
  }

  // Lists only regular files at the top of the app folder, so the data subfolder is ignored and
  // any leftover download or backup shows up by name.
  std::set<std::string> AppFiles() const {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(app))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }

  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
  std::string program;
  RecordingUpgradeUi ui;
};

// A correctly signed newer version is asked about once, installed and told as installed. The old
// content stays in quorvia.bak, and the new program keeps mode 0755 with a new inode. Only those
// two names remain, and RemoveUpgradeBackup deletes the .bak.
TEST_F(UpgradeTest, GoodSignatureReplacesTheProgramAndKeepsABackup) {
  Publish("1.0.1.0", "new program", Sign("1.0.1.0", "new program"));
  struct stat before {};
  ::stat(program.c_str(), &before);
  EXPECT_EQ(Check().state, TUpgradeState::installed);
  EXPECT_EQ(ui.asked, 1);
  EXPECT_EQ(ui.told, std::vector<TUpgradeState>{TUpgradeState::installed});
  EXPECT_EQ(ReadFile(program), "new program");
  EXPECT_EQ(ReadFile(program + ".bak"), "old program");
  struct stat after {};
  ::stat(program.c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
  EXPECT_EQ(AppFiles(), (std::set<std::string>{"quorvia", "quorvia.bak"}));

  RemoveUpgradeBackup(program);  // the new program has started
  EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"});
}

// All three signatures come from the right key but do not match what is served: another file's
// content, the right file under another version, and one changed hex digit. Each must be told as
// badSignature, leave the old program in place and leave no downloaded file.
TEST_F(UpgradeTest, BadSignaturesLeaveTheProgramUntouched) {
  unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(otherPk, otherSk);
  struct Case {
    const char* what;
    std::string version;  // in the info file
    std::string signature;
  };
  std::string good = Sign("1.0.1.0", "new program");
  std::string flipped = good;
  // Character 10 is swapped for a different hex digit, so the signature differs in a single digit.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  const Case cases[] = {
      {"signed for another file", "1.0.1.0", Sign("1.0.1.0", "other program")},
      {"signed as another version", "1.0.2.0", good},
      {"one bit changed", "1.0.1.0", flipped},
  };
  for (const Case& c : cases) {
    ui.told.clear();
    Publish(c.version, "new program", c.signature);
    TUpgradeOutcome outcome = Check();
    EXPECT_EQ(outcome.state, TUpgradeState::badSignature) << c.what;
    EXPECT_EQ(ui.told, std::vector<TUpgradeState>{TUpgradeState::badSignature}) << c.what;
    EXPECT_EQ(ReadFile(program), "old program") << c.what;
    EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"}) << c.what << ": downloaded file deleted";
  }

  // Signed with a key that is not ours; and a key setting that is no key at all.
  Publish("1.0.1.0", "new program", good);
  // The good signature must fail against another valid key, against a setting that is not hex, and
  // against the built-in key once the setting is removed.
  settings.values[kKeyUpgradePublicKey] = Hex(otherPk, sizeof otherPk);
  EXPECT_EQ(Check().state, TUpgradeState::badSignature);
  settings.values[kKeyUpgradePublicKey] = "not a key";
  EXPECT_EQ(Check().state, TUpgradeState::badSignature);
  // Without the setting the built-in key is used, which the test's key pair is not.
  settings.values.erase(kKeyUpgradePublicKey);
  EXPECT_EQ(Check().state, TUpgradeState::badSignature);
  EXPECT_EQ(ReadFile(program), "old program");
  EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"});
}

// Each case serves or removes the info file and picks an info path whose prefix selects how the
// peer answers, as the case text says. The check must return the expected state, tell the UI
// exactly that state once, and leave the program folder as it was.
TEST_F(UpgradeTest, EachSituationIsToldOnAManualCheck) {
  std::string sig = Sign("1.0.1.0", "new program");
  struct Case {
    const char* what;
    std::string info;  // "" = not served
    std::string infoUrl;
    TUpgradeState expected;
  };
  auto info = [&](const std::string& version, const std::string& programUrl) {
    return "[Upgrade]\nVersion=" + version + "\nProgram=" + programUrl + "\nSignature=" + sig + "\n";
  };
  // This refused address is used after the loop for the hostUnreachable case.
  std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Serve("files/quorvia", "new program");
  const Case cases[] = {
      {"same version", info("1.0.0.0", http.Url("/files/quorvia")), "/upgrade.inf", TUpgradeState::noUpdate},
      {"older version", info("0.9.9.9", http.Url("/files/quorvia")), "/upgrade.inf", TUpgradeState::noUpdate},
      {"no info file", "", "/upgrade.inf", TUpgradeState::infoMissing},
      {"password", "", "/401/upgrade.inf", TUpgradeState::passwordRequest},
      {"info cut short", info("1.0.1.0", http.Url("/files/quorvia")), "/truncated/upgrade.inf",
       TUpgradeState::connectionLost},
      {"server never answers", "", "/hang/upgrade.inf", TUpgradeState::connectionLost},
      {"date as version mark", info("11/23/2009", http.Url("/files/quorvia")), "/upgrade.inf",
       TUpgradeState::badInfo},
      {"not an info file", "<html>gone</html>", "/upgrade.inf", TUpgradeState::badInfo},
      {"program missing", info("1.0.1.0", http.Url("/404/quorvia")), "/upgrade.inf", TUpgradeState::fileMissing},
      {"program cut short", info("1.0.1.0", http.Url("/truncated/files/quorvia")), "/upgrade.inf",
       TUpgradeState::connectionLost},
      {"program too large", info("1.0.1.0", http.Url("/oversized/1073741824/quorvia")), "/upgrade.inf",
       TUpgradeState::tooLarge},
      {"program too large, size not announced", info("1.0.1.0", http.Url("/endless/quorvia")),
       "/upgrade.inf", TUpgradeState::tooLarge},
      {"info file too large", "", "/oversized/2097152/upgrade.inf", TUpgradeState::tooLarge},
  };
  // The previous info file is removed first, so a case with empty info finds no file left from the
  // case before.
  for (const Case& c : cases) {
    std::filesystem::remove(http.Folder() + "upgrade.inf");
    if (!c.info.empty()) Serve("upgrade.inf", c.info);
    settings.values[kKeyUpgradeInfoURL] = http.Url(c.infoUrl);
    ui.told.clear();
    EXPECT_EQ(Check().state, c.expected) << c.what;
    EXPECT_EQ(ui.told, std::vector<TUpgradeState>{c.expected}) << c.what;
    EXPECT_EQ(ReadFile(program), "old program") << c.what;
    EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"}) << c.what;
  }
  // A refused connection to the info address is hostUnreachable, unlike the "server never answers"
  // case in the table, which is connectionLost.
  settings.values[kKeyUpgradeInfoURL] = closed + "/upgrade.inf";
  ui.told.clear();
  EXPECT_EQ(Check().state, TUpgradeState::hostUnreachable);
  EXPECT_EQ(ui.told, std::vector<TUpgradeState>{TUpgradeState::hostUnreachable});
}

// A program file whose announced size is over the limit is refused before any of it is written
// into the program folder.
TEST_F(UpgradeTest, AnnouncedSizeOverTheLimitIsRefusedBeforeWriting) {
  // The program limits here cap downloads at 1 MB, and the path announces 2097152 bytes. The
  // result must be tooLarge with zero bytes received, and no target file may appear in the app
  // folder.
  THttpRequest request;
  request.url = http.Url("/oversized/2097152/quorvia");
  request.limits = context.programLimits;  // 1 MB here
  THttpResult r = HttpDownload(request, app + ".quorvia.upgrade");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.tooLarge);
  EXPECT_EQ(r.bytesReceived, 0u);
  EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"});
}

// An upgrade that brings a script: taken whole when both signatures are right (the script and
// its signature in the update folder for the hand-over at exit), not at all otherwise.
TEST_F(UpgradeTest, ScriptComesOnlyWithItsOwnSignature) {
  // Both wrong script signatures come from the right key: one signs the script's content as a
  // program file, the other signs other content as a script. Either must block the program too and
  // leave data/config empty. With the right one, the program is replaced and update.sh and
  // update.sh.sig are kept there.
  const std::string config = app + "data/config/";
  const std::string script = "echo finishing\n";
  // The program signature in this info file is always correct, so only the script signature
  // changes between calls.
  auto publish = [&](const std::string& scriptSignature) {
    Serve("files/update.sh", script);
    Serve("files/quorvia", "new program");
    Serve("upgrade.inf", "[Upgrade]\nVersion=1.0.1.0\nProgram=" + http.Url("/files/quorvia") +
                             "\nSignature=" + Sign("1.0.1.0", "new program") + "\nScript=" +
                             http.Url("/files/update.sh") + "\nScriptSignature=" + scriptSignature +
                             "\n");
  };
  auto configFiles = [&] {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(config)) names.insert(e.path().filename());
    return names;
  };
  // A script signed as a program file, or for another script, is not taken; nor is the program.
  for (const std::string& wrong :
       {Sign("1.0.1.0", script), Sign("1.0.1.0", "echo other\n", true)}) {
    publish(wrong);
    EXPECT_EQ(Check().state, TUpgradeState::badSignature);
    EXPECT_EQ(ReadFile(program), "old program");
    EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"});
    EXPECT_TRUE(configFiles().empty());
  }

  publish(Sign("1.0.1.0", script, true));
  EXPECT_EQ(Check().state, TUpgradeState::installed);
  EXPECT_EQ(ReadFile(program), "new program");
  EXPECT_EQ(configFiles(), (std::set<std::string>{"update.sh", "update.sh.sig"}));
  EXPECT_EQ(ReadFile(config + "update.sh"), script);
  TUpgradeSignature signature{};
  ASSERT_TRUE(ParseUpgradeSignature(Sign("1.0.1.0", script, true), signature));
  EXPECT_EQ(ReadFile(config + "update.sh.sig"), UpdateSignatureText({1, 0, 1, 0}, signature));
}

// The package manager owns an installed copy: a newer version is told with its page, and nothing
// is downloaded, replaced or left to run, on a manual or an automatic check.
TEST_F(UpgradeTest, InstalledCopyOnlyTellsOfTheNewVersion) {
  // The lookup answers only HOME, pointing it at a fresh temp folder. For an installed copy,
  // manual and automatic checks alike must report updateAvailable with the Page URL and never ask,
  // download, replace or keep a script.
  const std::string home = MakeTempSubdir("home");
  context.paths = InstalledPaths(app + "bin/", [&](const char* name) -> const char* {
    return std::string(name) == "HOME" ? home.c_str() : nullptr;
  });
  Serve("files/update.sh", "echo finishing\n");
  Serve("files/quorvia", "new program");
  Serve("upgrade.inf", "[Upgrade]\nVersion=1.0.1.0\nProgram=" + http.Url("/files/quorvia") +
                           "\nSignature=" + Sign("1.0.1.0", "new program") +
                           "\nPage=http://example.invalid/1.0.1\nScript=" +
                           http.Url("/files/update.sh") + "\nScriptSignature=" +
                           Sign("1.0.1.0", "echo finishing\n", true) + "\n");
  for (bool manual : {true, false}) {
    ui.told.clear();
    TUpgradeOutcome outcome = Check(manual);
    EXPECT_EQ(outcome.state, TUpgradeState::updateAvailable);
    EXPECT_EQ(UpgradePage(outcome.info), "http://example.invalid/1.0.1");
    EXPECT_EQ(ui.asked, 0) << "no question to upgrade";
    EXPECT_EQ(ui.told, std::vector<TUpgradeState>{TUpgradeState::updateAvailable});
  }
  EXPECT_EQ(ReadFile(program), "old program");
  EXPECT_EQ(AppFiles(), std::set<std::string>{"quorvia"});
  EXPECT_TRUE(std::filesystem::is_empty(app + "data/config"));
  EXPECT_FALSE(std::filesystem::exists(home + ".config")) << "no script kept anywhere";
}

// The info file gives the running version, so the automatic check ends at noUpdate. A 404 info
// path gives infoMissing, and neither state is told to the UI, though each logs one "***Upgrade
// check: " line. A newer version is still asked about, and a refusal leaves the old program.
TEST_F(UpgradeTest, AutomaticCheckIsQuietUnlessThereIsANewVersion) {
  Serve("upgrade.inf", "[Upgrade]\nVersion=1.0.0.0\nProgram=x\nSignature=" + std::string(128, '0') + "\n");
  EXPECT_EQ(Check(false).state, TUpgradeState::noUpdate);
  settings.values[kKeyUpgradeInfoURL] = http.Url("/404/upgrade.inf");
  EXPECT_EQ(Check(false).state, TUpgradeState::infoMissing);
  EXPECT_TRUE(ui.told.empty());
  EXPECT_EQ(log.Count("***Upgrade check: "), 2);

  settings.values[kKeyUpgradeInfoURL] = http.Url("/upgrade.inf");
  Publish("2.0.0.0", "new program", Sign("2.0.0.0", "new program"));
  ui.answer = false;
  EXPECT_EQ(Check(false).state, TUpgradeState::declined);
  EXPECT_EQ(ui.asked, 1);
  EXPECT_EQ(ReadFile(program), "old program");
}

// A runner that lets the user ask again while the info file downloads.
struct AskAgainRunner : TTransferRunner {
  // Set after the upgrader is built, because the upgrader takes this runner through the context.
  TUpgrader* upgrader = nullptr;
  std::vector<TUpgradeState> nested;
  // When upgrader is set, a second manual check starts before the work runs, while the outer check
  // is still in progress; its state goes into nested.
  void RunAndWait(const std::function<void()>& work) override {
    if (upgrader) nested.push_back(upgrader->CheckNow(true).state);
    work();
  }
};

// The nested check returns busy and is not told to the UI, so only the outer noUpdate is told.
// Running() is false once the outer check has returned.
TEST_F(UpgradeTest, CheckWhileOneRunsIsIgnored) {
  Serve("upgrade.inf", "[Upgrade]\nVersion=1.0.0.0\nProgram=x\nSignature=" + std::string(128, '0') + "\n");
  AskAgainRunner runner2;
  context.runner = &runner2;
  TUpgrader upgrader(context, ui, program, {1, 0, 0, 0});
  runner2.upgrader = &upgrader;
  EXPECT_EQ(upgrader.CheckNow(true).state, TUpgradeState::noUpdate);
  EXPECT_EQ(runner2.nested, std::vector<TUpgradeState>{TUpgradeState::busy});
  EXPECT_EQ(ui.told, std::vector<TUpgradeState>{TUpgradeState::noUpdate});
  EXPECT_FALSE(upgrader.Running());
}

// Section and key names match regardless of case, spaces around keys and values and CRLF line ends
// are accepted, and comment lines and unknown keys are ignored. A wrong section, a three-part
// version, a missing Program or Signature, a short signature, a line without '=', or a Script
// without ScriptSignature is rejected with a reason in why.
TEST(UpgradeInfoTest, Format) {
  const std::string sig = "Signature=" + std::string(128, 'a') + "\n";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\n" + sig, true},
      {"# c\r\n[upgrade]\r\n version = 1.2.3.4 \r\nPROGRAM=http://h/p\r\n" + sig + "Other=x\r\n", true},
      {"[Other]\nVersion=1.2.3.4\nProgram=http://h/p\n" + sig, false},
      {"[Upgrade]\nVersion=1.2.3\nProgram=http://h/p\n" + sig, false},
      {"[Upgrade]\nVersion=1.2.3.4\n" + sig, false},
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\nSignature=abcd\n", false},
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\n", false},
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\ngarbage\n" + sig, false},
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\nScript=http://h/s\n" + sig, false},
      {"[Upgrade]\nVersion=1.2.3.4\nProgram=http://h/p\nScript=http://h/s\nScriptSignature=" +
           std::string(128, 'b') + "\nPage=http://h/r\n" + sig,
       true},
  };
  for (const Case& c : cases) {
    std::string why;
    auto info = ParseUpgradeInfo(c.text, &why);
    EXPECT_EQ(info.has_value(), c.ok) << c.text;
    EXPECT_EQ(why.empty(), c.ok) << c.text;
  }
  auto info = ParseUpgradeInfo(cases[1].text);
  ASSERT_TRUE(info);
  EXPECT_EQ(VersionText(info->version), "1.2.3.4");
  EXPECT_EQ(info->programUrl, "http://h/p");
  // Without a Page entry, UpgradePage falls back to kVendorServer followed by "/".
  EXPECT_EQ(UpgradePage(*info), std::string(kVendorServer) + "/") << "no page given";
  info = ParseUpgradeInfo(cases[9].text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->scriptUrl, "http://h/s");
  EXPECT_EQ(UpgradePage(*info), "http://h/r");
}

// No settings object or no setting gives the built-in key, a 64-hex-digit setting replaces it, and
// an empty setting yields no key at all.
TEST(UpgradeInfoTest, BuiltInKeyIsAKeyAndOnlyTheSettingReplacesIt) {
  auto builtIn = UpgradePublicKey(nullptr);
  ASSERT_TRUE(builtIn);
  TMemorySystemSettings settings;
  EXPECT_EQ(UpgradePublicKey(&settings), builtIn);
  settings.values[kKeyUpgradePublicKey] = std::string(64, '1');
  EXPECT_NE(UpgradePublicKey(&settings), builtIn);
  settings.values[kKeyUpgradePublicKey] = "";
  EXPECT_FALSE(UpgradePublicKey(&settings)) << "an empty setting is no key, not the built-in one";
}

}  // namespace
}  // namespace qv::test
