#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/commands.h"
#include "engine/component.h"
#include "media/fflogger.h"
#include "platform/daylog.h"
#include "platform/paths.h"
#include "profiles/catalogue.h"
#include "profiles/optionpanel.h"
#include "profiles/profiletree.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbatch.h"
#include "tasks/taskbuild.h"
#include "tasks/streamchoice.h"
#include "tasks/taskchoices.h"

namespace qv::cli {

namespace {

const char kUsage[] =
    "usage: quorvia-cli convert --profile \"NODE TEXT\" [--lang zh|en] [--resolution V]\n"
    "         [--video-quality V] [--audio-quality V] [--output DIR | --same-folder]\n"
    "         [--audio all|default|N] [--subtitles keep|none|forced|burn:N]\n"
    "         [--audio-lang LANGS] [--subtitle-lang LANGS] FILES...\n"
    "  NODE TEXT is a line of 'quorvia-cli profiles' without its indent (a group stands for its\n"
    "  first profile), or a profile's name alone when no other profile has it. The option values are the shown texts or the values of the profile's\n"
    "  choice lists, or values of your own. Outputs go to DIR, beside each source with\n"
    "  --same-folder, or to the current folder. --audio and --subtitles choose the tracks (N\n"
    "  counted from 1); without them the profile's container and group decide. LANGS are\n"
    "  preferred languages in order (\"zh,en\"): they choose the one track a profile keeps and\n"
    "  put the tracks in their order.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}


// ---- the choice of tracks on stderr (issue 26) ----------------------------------------------
// What of --audio/--subtitles could not be done, per file; "--audio all" into a container of
// one track is said once.
struct ChoiceOutcome {
  int files = 0, missingAudio = 0, missingSubtitle = 0;
  bool allIntoOneSaid = false;
};
ChoiceOutcome choiceOutcome;

void reportChoice(const std::string& source, const TStreamPlan& plan) {
  ++choiceOutcome.files;
  choiceOutcome.missingAudio += plan.MissingAudio;
  choiceOutcome.missingSubtitle += plan.MissingSubtitle;
  for (const std::string& note : plan.ChoiceNotes) {
    const std::string text = note.rfind("***", 0) == 0 ? note.substr(3) : note;
    if (plan.AllIntoOne && text.find("holds one audio track") != std::string::npos) {
      if (choiceOutcome.allIntoOneSaid) continue;
      choiceOutcome.allIntoOneSaid = true;
      std::fprintf(stderr, "--audio all: %s\n", text.c_str());
      continue;
    }
    std::fprintf(stderr, "%s: %s\n", source.c_str(), text.c_str());
  }
}

// A value of --audio or --subtitles that is no choice, named.
bool badChoice(const std::string& option, const std::string& value) {
  std::fprintf(stderr, "quorvia-cli convert: %s \"%s\" is no choice of tracks (%s)\n",
               option.c_str(), value.c_str(),
               option == "--audio" ? "all, default or a track number from 1"
                                   : "keep, none, forced or burn:N with N from 1");
  return false;
}
// ---- end of the choice of tracks ---------------------------------------------------------------

struct ConvertArgs {
  std::string profileText;
  TProfileLanguage language = SystemProfileLanguage();
  const std::string* resolution = nullptr;
  const std::string* videoQuality = nullptr;
  const std::string* audioQuality = nullptr;
  std::string outputFolder;
  bool sameFolder = false;
  TStreamChoice streams;
  TLanguageOrder languages;  // --audio-lang, --subtitle-lang
  std::vector<std::string> files;
};

// False on a usage error (message printed).
bool parseArgs(const Args& args, ConvertArgs& a) {
  bool haveProfile = false, haveOutput = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--") {
      a.files.insert(a.files.end(), args.begin() + ptrdiff_t(i) + 1, args.end());
      break;
    }
    if (arg == "--profile" && hasValue) {
      a.profileText = args[++i];
      haveProfile = true;
    } else if (arg == "--lang" && hasValue && (args[i + 1] == "zh" || args[i + 1] == "en")) {
      a.language = args[++i] == "zh" ? TProfileLanguage::Chinese : TProfileLanguage::English;
    } else if (arg == "--resolution" && hasValue) {
      a.resolution = &args[++i];
    } else if (arg == "--video-quality" && hasValue) {
      a.videoQuality = &args[++i];
    } else if (arg == "--audio-quality" && hasValue) {
      a.audioQuality = &args[++i];
    } else if (arg == "--output" && hasValue && !haveOutput) {
      a.outputFolder = args[++i];
      haveOutput = true;
    } else if (arg == "--audio" && hasValue && !args[i + 1].empty() &&
               TStreamChoice::ValidAudio(args[i + 1])) {
      a.streams.Audio = args[++i];
    } else if (arg == "--subtitles" && hasValue && !args[i + 1].empty() &&
               TStreamChoice::ValidSubtitles(args[i + 1])) {
      a.streams.Subtitles = args[++i];
    } else if ((arg == "--audio" || arg == "--subtitles") && hasValue) {
      return badChoice(arg, args[i + 1]);
    } else if ((arg == "--audio-lang" || arg == "--subtitle-lang") && hasValue) {
      std::string bad;
      if (!TLanguageOrder::Parse(args[++i], arg == "--audio-lang" ? a.languages.Audio
                                                                  : a.languages.Subtitles,
                                 bad)) {
        std::fprintf(stderr, "quorvia-cli convert: %s: \"%s\" is no language code\n",
                     arg.c_str(), bad.c_str());
        return false;
      }
    } else if (arg == "--same-folder" && !haveOutput) {
      a.sameFolder = true;
      haveOutput = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "quorvia-cli convert: unknown or incomplete option \"%s\"\n",
                   arg.c_str());
      return false;
    } else {
      a.files.push_back(arg);
    }
  }
  if (!haveProfile || a.files.empty()) return false;
  return true;
}

// The profile node the window would end up with when the user picks `text`: a group stands for
// its first profile. A text that is no node's may be a profile's Name, when exactly one profile
// of the tree has it; `ambiguous` is set when several do.
const TProfileNode* findProfileNode(const TProfileTree& tree, const std::string& text,
                                    bool& ambiguous) {
  ambiguous = false;
  const TProfileNode* node = tree.FindNode(text);
  if (!node) {
    for (const TProfileNode& group : tree.Groups())
      for (const TProfileNode& child : group.Children)
        if (child.Data && child.Data->Name == text) {
          if (node) {
            ambiguous = true;
            return nullptr;
          }
          node = &child;
        }
    return node;
  }
  for (const TProfileNode& group : tree.Groups())
    if (&group == node) return group.Children.empty() ? nullptr : &group.Children.front();
  return node;
}

// The value of a panel combo after the user typed or picked `text` (none: the profile's default).
std::string comboValue(TOptionCombo combo, const std::string* text) {
  if (text) combo.Text = *text;
  return ComboValue(combo);
}

// The status texts of the window's status bar at the end of a batch.
const char kStatusDone[] = "转换完成";
const char kStatusStopped[] = "已终止";

// A row as "[n] name: state remaining"; a row stopped before it finished shows "已终止" and
// the state it had reached.
void printRow(const TTaskList& list, size_t i, bool stopped = false) {
  const TTaskRow& r = list.Row(i);
  if (stopped)
    std::printf("[%zu] %s: %s (%s)\n", i + 1, r.Caption.c_str(), kStatusStopped, r.State.c_str());
  else
    std::printf("[%zu] %s: %s %s\n", i + 1, r.Caption.c_str(), r.State.c_str(),
                r.Remaining.c_str());
  std::fflush(stdout);
}

}  // namespace

// convert --profile "NODE TEXT" ... FILES...: prepares every file as the window does when it is
// added, converts the batch with all tasks at once and prints the rows as they change. Exit 0
// only when every task finished; 1 when a file could not be added or a task failed.
int cmdConvert(const Args& args) {
  ConvertArgs a;
  if (!parseArgs(args, a)) return usage();

  // From here on a signal stops the command cleanly, whatever it is doing.
  InstallStopSignals("convert");
  const std::string appDir = AppDir();
  try {
    OpenDayLog();
  } catch (const EInOutError& e) {
    std::fprintf(stderr, "day log: %s\n", e.what());
  }
  // Library and engine messages go to the day log as the window writes them, and the serious
  // ones to stderr as well.
  LoggerInstance().SetOnLog(
      [](const void*, uint32_t threadId, TLogLevel level, const std::string& message) {
        TaskLog(BridgeLogMessage(threadId, static_cast<int>(level), message));
        if (level <= llWarning) std::fprintf(stderr, "%s\n", message.c_str());
      });

  TProfileTree tree;
  const std::string folder = appDir + ProfileFolderFor(a.language);
  try {
    tree.SetIconNames(LoadProfileIcons(appDir + "images/profile_icons", nullptr));
    TProfileCatalogue catalogue;
    catalogue.Load(folder + "/pficon.con");
    LoadProfiles(tree, folder, catalogue);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // what was read before the failure is used
  }
  bool ambiguous = false;
  const TProfileNode* node = findProfileNode(tree, a.profileText, ambiguous);
  if (!node || !node->Data) {
    std::fprintf(stderr,
                 ambiguous ? "quorvia-cli convert: several profiles are named \"%s\"; give the "
                             "whole line of quorvia-cli profiles\n"
                           : "quorvia-cli convert: no profile \"%s\" (see quorvia-cli profiles)\n",
                 a.profileText.c_str());
    return 2;
  }
  const TProfile& profile = *node->Data;

  TTaskPanelValues panel;
  const TOptionPanel filled = FillOptionPanel(profile);
  panel.Resolution = comboValue(filled.Resolution, a.resolution);
  panel.VideoQuality = comboValue(filled.VideoQuality, a.videoQuality);
  panel.AudioQuality = comboValue(filled.AudioQuality, a.audioQuality);
  panel.Streams = a.streams;
  if (a.sameFolder) {
    panel.OutputFolderText = kSameFolderAsInput;
  } else {
    const std::string out = absolutePath(a.outputFolder.empty() ? "." : a.outputFolder);
    // A folder that is missing is made when the first job starts.
    struct stat st;
    if (::stat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "quorvia-cli convert: \"%s\" is not a folder\n", out.c_str());
      return 2;
    }
    panel.OutputFolderText = out;
  }

  TFFmpegEngine engine;
  if (!engine.LoadLibraries(appDir + "LibAV")) {
    TaskLog("***Load AVLib Fail: " + engine.LastError());
    std::fprintf(stderr, "%s\n", engine.LastError().c_str());
    return 1;
  }
  EngineTaskHost host(engine);
  TTaskList list;
  bool allAdded = true;
  SetStreamChoiceReport(&reportChoice);
  SetPreferredLanguages(a.languages);
  for (const std::string& file : a.files) {
    if (StopSignalled()) break;
    int row = -1;
    std::string whyNot;
    try {
      row = PrepareTask(host, engine.Prober(), list, profile, node->Text, panel,
                        absolutePath(file), &whyNot);
    } catch (const std::exception& e) {
      // A profile that cannot be read or a panel value that is no number: the window shows it.
      TaskLog("***" + file + ": " + e.what());
      whyNot = e.what();
    }
    if (row < 0) {
      allAdded = false;
      std::fprintf(stderr, "%s: not added: %s\n", file.c_str(),
                   whyNot.empty() ? "see the day log" : whyNot.c_str());
      continue;
    }
    const TTaskRow& r = list.Row(size_t(row));
    std::printf("%s  %s  %s  %s -> %s\n", r.Caption.c_str(), r.Length.c_str(), r.InputSize.c_str(),
                r.ProfileText.c_str(), r.Task.OutputFile.c_str());
  }
  // Stopped while the files were prepared: no task has run, so no output is left behind.
  if (StopSignalled()) {
    ClearTasks(list, host);
    std::printf("%s\n", kStatusStopped);
    return kExitStopped;
  }
  // A track that no file has is a wrong choice, not a conversion to make without it.
  SetStreamChoiceReport(nullptr);
  if (choiceOutcome.files > 0 && (choiceOutcome.missingAudio == choiceOutcome.files ||
                                  choiceOutcome.missingSubtitle == choiceOutcome.files)) {
    std::fprintf(stderr, "quorvia-cli convert: no file has the %s chosen; nothing converted\n",
                 choiceOutcome.missingAudio == choiceOutcome.files ? "audio track"
                                                                   : "subtitle");
    ClearTasks(list, host);
    return 2;
  }
  if (list.Empty()) return 1;
  std::printf("%s\n", list.StatusText().c_str());
  std::fflush(stdout);

  TBatchHandlers handlers;
  handlers.RowChanged = [&list](size_t row) { printRow(list, row); };
  handlers.Failed = [&list](int row, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", row >= 0 ? list.Row(size_t(row)).Caption.c_str() : "?",
                 message.c_str());
  };
  std::vector<bool> stopped(list.Count(), false);
  handlers.RowStopped = [&](size_t row) {
    if (row < stopped.size()) stopped[row] = true;
    printRow(list, row, true);
  };
  // A row whose source changed since it was added is prepared again before its job.
  handlers.PrepareRow = [&](TTaskRow& row, std::string& why) {
    return PrepareRowAgain(row, profile, engine.Prober(), list.OutputNames(), &why);
  };
  // The batch runner decides how many tasks run at once (cores and memory) and starts the rest
  // as others end.
  TTaskBatch batch(engine, list, handlers);
  batch.Start();
  const TBatchEnd end = batch.Wait(&StopSignalFlag());
  std::printf("%s\n", end.Stopped ? kStatusStopped : kStatusDone);
  for (size_t i = 0; i < list.Count(); ++i)
    printRow(list, i, stopped[i] || (end.Stopped && list.Row(i).State != kStateFinished));
  if (end.Stopped) return kExitStopped;
  return allAdded && end.AllFinished ? 0 : 1;
}

}  // namespace qv::cli
