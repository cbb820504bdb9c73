#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "cli/convertreport.h"
#include "engine/component.h"
#include "media/dispatcher.h"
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
#include "tasks/taskfolder.h"
#include "tasks/taskpool.h"
#include "tasks/taskrules.h"

namespace qv::cli {

namespace {

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}


// What of --audio/--subtitles could not be done, per file, said on stderr; "--audio all" into
// a container of one track is said once.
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

// True when every file prepared so far lacks the track chosen (said on stderr).
bool noFileHasTheChoice() {
  const ChoiceOutcome& c = choiceOutcome;
  if (c.files == 0 || (c.missingAudio != c.files && c.missingSubtitle != c.files)) return false;
  std::fprintf(stderr, "quorvia-cli convert: no file has the %s chosen\n",
               c.missingAudio == c.files ? "audio track" : "subtitle");
  return true;
}

// A value of --audio or --subtitles that is no choice, named.
bool badChoice(const std::string& option, const std::string& value) {
  std::fprintf(stderr, "quorvia-cli convert: %s \"%s\" is no choice of tracks (%s)\n",
               option.c_str(), value.c_str(),
               option == "--audio" ? "all, default or a track number from 1"
                                   : "keep, none, forced or burn:N with N from 1");
  return false;
}

enum class TIfExists { Rename, Skip, Overwrite };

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
  TIfExists ifExists = TIfExists::Rename;
  bool json = false;
  std::string filesFrom;  // "-" for stdin
  bool nulSeparated = false;
  std::vector<std::string> files;  // files and folders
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
    } else if (arg == "--if-exists" && hasValue &&
               (args[i + 1] == "rename" || args[i + 1] == "skip" || args[i + 1] == "overwrite")) {
      const std::string& v = args[++i];
      a.ifExists = v == "skip"        ? TIfExists::Skip
                   : v == "overwrite" ? TIfExists::Overwrite
                                      : TIfExists::Rename;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--files-from" && hasValue && a.filesFrom.empty() && !args[i + 1].empty()) {
      a.filesFrom = args[++i];
    } else if (arg == "--null") {
      a.nulSeparated = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "quorvia-cli convert: unknown or incomplete option \"%s\"\n",
                   arg.c_str());
      return false;
    } else {
      a.files.push_back(arg);
    }
  }
  if (a.nulSeparated && a.filesFrom.empty()) {
    std::fprintf(stderr, "quorvia-cli convert: --null needs --files-from\n");
    return false;
  }
  return haveProfile && (!a.files.empty() || !a.filesFrom.empty());
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sources in order: the arguments, then the names of --files-from, read as they are needed
// (a producer on a pipe may still be writing them). A folder stands for the files of its tree
// that the profile group's masks fit.
class TSources {
 public:
  TSources(const ConvertArgs& a, std::vector<std::string> masks)
      : args_(a.files), separator_(a.nulSeparated ? '\0' : '\n'), masks_(std::move(masks)) {}
  ~TSources() {
    if (from_ && from_ != stdin) std::fclose(from_);
  }
  TSources(const TSources&) = delete;
  TSources& operator=(const TSources&) = delete;

  // False with the reason when the list file cannot be opened.
  bool OpenList(const std::string& name, std::string& why) {
    if (name.empty()) return true;
    from_ = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!from_) why = name + ": " + std::strerror(errno);
    return from_ != nullptr;
  }

  // The next source; false at the end.
  bool Next(std::string& path) {
    while (ready_.empty()) {
      std::string name;
      if (argAt_ < args_.size()) {
        name = args_[argAt_++];
      } else if (!readName(name)) {
        return false;
      }
      if (name.empty()) continue;
      if (isFolder(name)) {
        for (std::string& f : FolderFiles(absolutePath(name), masks_)) ready_.push_back(std::move(f));
      } else {
        ready_.push_back(std::move(name));
      }
    }
    path = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  bool readName(std::string& name) {
    if (!from_) return false;
    name.clear();
    int c;
    while ((c = std::getc(from_)) != EOF && c != separator_) name += char(c);
    if (c == EOF && name.empty()) {
      if (from_ != stdin) std::fclose(from_);
      from_ = nullptr;
      return false;
    }
    if (separator_ == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    return true;
  }

  std::vector<std::string> args_;
  size_t argAt_ = 0;
  std::FILE* from_ = nullptr;
  int separator_;
  std::vector<std::string> masks_;
  std::deque<std::string> ready_;
};

// The length column "HH:MM:SS" in milliseconds (-1 when it is "N/A").
int64_t lengthMs(const std::string& length) {
  int h = 0, m = 0, sec = 0;
  if (std::sscanf(length.c_str(), "%d:%d:%d", &h, &m, &sec) != 3) return -1;
  return (int64_t(h) * 3600 + m * 60 + sec) * 1000;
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

}  // namespace

// convert --profile "NODE TEXT" ... [FILES|FOLDERS...]: prepares every source as the window does
// when it is added and converts them with the batch runner. The batch starts as soon as there
// is a row for every core; the other sources are prepared while it runs (between its events) and
// go into the next batch when it ends, so the first outputs come long before a large set is
// prepared. Rows that ended leave the list. Exit 0 when every source was converted (or skipped),
// 1 when any failed or could not be added, 2 usage, 3 when every source was converted but some
// with errors (most packets could not be decoded), 128+N stopped by signal N.
int cmdConvert(const Args& args) {
  ConvertArgs a;
  if (!parseArgs(args, a)) return UsageError("convert");

  // From here on a signal stops the command cleanly, whatever it is doing.
  InstallStopSignals("convert");
  const TAppPaths& paths = ProgramPaths();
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
  const std::string folder = paths.ShippedDir + ProfileFolderFor(a.language);
  try {
    tree.SetIconNames(LoadProfileIcons(paths.ProfileIconsDir(), nullptr));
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
    return kExitUsage;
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
      return kExitUsage;
    }
    panel.OutputFolderText = out;
  }
  auto sources = std::make_shared<TSources>(a, GroupMasks(profile.GroupName));
  if (std::string why; !sources->OpenList(a.filesFrom, why)) {
    std::fprintf(stderr, "quorvia-cli convert: --files-from %s\n", why.c_str());
    return kExitUsage;
  }

  TFFmpegEngine engine;
  if (!engine.LoadLibraries(paths.LibraryDir())) {
    TaskLog("***Load AVLib Fail: " + engine.LastError());
    std::fprintf(stderr, "%s\n", engine.LastError().c_str());
    return 1;
  }
  EngineTaskHost host(engine);
  TTaskList list;
  SetStreamChoiceReport(&reportChoice);
  SetPreferredLanguages(a.languages);
  TConvertReport report(a.json, a.language == TProfileLanguage::English,
                        ::isatty(STDOUT_FILENO) == 1);
  std::unordered_map<uint64_t, int> numbers;  // row Id -> its number in the lines
  std::set<std::string> namesOfThisRun;       // every output name given out so far
  int total = 0, converted = 0, failed = 0, skipped = 0;

  // The sources are read (a producer on a pipe may still be writing them) and folders walked on
  // a thread of their own, prepared on every core by the pool, and join the list here, on the
  // main thread, in their order.
  // Rows in the list ahead of the running jobs only feed the batch: preparing a file takes about
  // a millisecond, a job a hundred times that, so a few dozen keep every job busy, while
  // thousands joined at the start took the cores from the first jobs (the first output came
  // three times as late). The pool keeps a few hundred results ready besides.
  constexpr size_t kMaxRowsAhead = 64;
  constexpr size_t kPreparedAhead = 512;
  auto pool = std::make_shared<TPreparePool>(profile, node->Text, panel, 0, kPreparedAhead);
  // The main thread's join of what the pool has ready; posted by the pool's workers and by the
  // batch's handlers, it runs at the main thread's serving points. Gone with this command: a
  // post that comes later finds nothing to run.
  auto joinReady = std::make_shared<std::function<void()>>();
  const std::weak_ptr<std::function<void()>> weakJoin = joinReady;
  auto postJoin = [weakJoin] {
    if (Dispatcher* d = MainDispatcher())
      d->post([weakJoin] {
        if (auto join = weakJoin.lock()) (*join)();
      });
  };
  pool->OnReady = postJoin;
  auto readerDone = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([sources, pool, readerDone] {
    std::string file;
    while (!StopSignalled() && sources->Next(file)) pool->Add(absolutePath(file), file);
    pool->EndOfFiles();
    readerDone->store(true);
  });

  // One prepared source into the list (main thread).
  auto joinOne = [&](TPreparedFile& prepared, std::vector<uint64_t>& joined) {
    const std::string& file = prepared.Label;  // as given
    const std::string& source = prepared.File;
    int row = -1;
    std::string whyNot;
    try {
      row = JoinPreparedFile(host, list, prepared, &whyNot);
    } catch (const std::exception& e) {
      // A profile that cannot be read or a panel value that is no number: the window shows it.
      TaskLog("***" + file + ": " + e.what());
      whyNot = e.what();
    }
    if (row < 0) {
      ++total;
      ++failed;
      report.Refused(file, whyNot.empty() ? "see the day log" : whyNot);
      return;
    }
    TTaskRow& r = list.Row(size_t(row));
    if (a.ifExists != TIfExists::Rename) {
      // The name the row gets when nothing is on disk: its output of an earlier run.
      const std::string& chosen = r.Task.OutputFile;
      // Taken: the names of this run and those of the other rows (looked up, never copied: a
      // run of thousands of files gives out thousands of names).
      const size_t close = chosen.rfind(')');
      const std::set<std::string>& inList = list.OutputNames();
      const std::string intended = ChooseOutputName(
          panel.OutputFolderText, source,
          close == std::string::npos ? "" : chosen.substr(close + 1), {},
          [&](const std::string& name) {
            return namesOfThisRun.count(name) != 0 || (name != chosen && inList.count(name) != 0);
          });
      if (a.ifExists == TIfExists::Skip && ::access(intended.c_str(), F_OK) == 0) {
        namesOfThisRun.insert(intended);
        RemoveTask(list, host, size_t(row));
        ++skipped;
        report.Skipped(source, intended);
        return;
      }
      if (a.ifExists == TIfExists::Overwrite) {
        list.SetOutputFile(size_t(row), intended);
        r.Recipe.Output.FileName = intended;
      }
    }
    ++total;
    numbers[r.Id] = total;
    namesOfThisRun.insert(r.Task.OutputFile);
    report.Prepared(total, source, r.Caption, r.Length + "  " + r.InputSize + "  " + r.ProfileText,
                    r.Task.OutputFile, lengthMs(r.Length));
    joined.push_back(r.Id);
  };
  auto numberOf = [&](size_t row) {
    auto it = numbers.find(list.Row(row).Id);
    return it == numbers.end() ? 0 : it->second;
  };

  // The batch runner decides how many jobs run at once (cores and memory) and starts the rest
  // as others end.
  TBatchHandlers handlers;
  size_t endedInList = 0;  // rows of the list that finished or failed since the last sweep
  // Rows that ended leave the list, many at a time (a running batch finds its rows by Id).
  auto sweepEndedRows = [&] {
    list.RemoveRows([](const TTaskRow& r) {
      return r.Task.JobIndex < 0 && (r.State == kStateFinished || r.State == kStateFailed);
    });
    endedInList = 0;
  };
  handlers.Progress = [&](size_t row, const TTaskProgress& values) {
    const TTaskRow& r = list.Row(row);
    report.Progress(numberOf(row), r.State, r.Remaining, values.CurrentDuration,
                    values.TotalOutputDuration);
  };
  // The handlers never change the list themselves (the runner holds its rows meanwhile): a row
  // that ended makes room for more, joined at the next serving point.
  handlers.RowChanged = [&](size_t row) {
    const TTaskRow& r = list.Row(row);
    if (r.State != kStateFinished) return;
    ++converted;
    ++endedInList;
    namesOfThisRun.insert(r.Task.OutputFile);
    report.Finished(numberOf(row), r.Task.OutputFile, r.Failure);  // the name it was renamed to
    postJoin();
  };
  handlers.Failed = [&](int row, const std::string& message) {
    if (row < 0) return;
    ++failed;
    ++endedInList;
    report.Failed(numberOf(size_t(row)), message);
    postJoin();
  };
  handlers.RowStarted = [&](size_t row) { report.Started(numberOf(row)); };
  handlers.RowStopped = [&](size_t row) { report.Stopped(numberOf(row)); };
  // A row whose source changed since it was added is prepared again before its job.
  handlers.PrepareRow = [&](TTaskRow& row, std::string& why) {
    return PrepareRowAgain(row, profile, engine.Prober(), list.OutputNames(), &why);
  };
  TTaskBatch batch(engine, list, handlers);
  batch.SetReplaceOutputs(a.ifExists == TIfExists::Overwrite);

  // Never more than kMaxRowsAhead rows ahead of the running ones: what is not taken waits in the
  // pool, whose workers rest meanwhile.
  constexpr size_t kTakeAtOnce = 64;
  constexpr size_t kSweepAfter = 128;
  *joinReady = [&] {
    if (endedInList >= kSweepAfter) sweepEndedRows();
    while (!StopSignalled()) {
      const size_t waiting = list.Count() - std::min(list.Count(), endedInList);
      if (waiting >= kMaxRowsAhead) return;  // a row that ends joins more
      const size_t asked = std::min(kTakeAtOnce, kMaxRowsAhead - waiting);
      std::vector<TPreparedFile> ready = pool->Take(asked);
      std::vector<uint64_t> joined;
      for (TPreparedFile& prepared : ready) joinOne(prepared, joined);
      // The batch starts as soon as the first rows are there; later ones join it.
      if (!joined.empty() && batch.Running()) batch.AddRows(joined);
      if (ready.size() < asked) return;  // the pool tells when more is ready
    }
  };

  const size_t firstRows = size_t(std::max(CurrentMachineResources().Cores, int32_t(1)));
  bool stopped = false;
  bool someWithErrors = false;
  int exitStatus = -1;
  for (;;) {
    // A row for every core, or every source prepared.
    WaitServing([&] {
      (*joinReady)();
      return StopSignalled() || list.Count() >= firstRows || pool->Finished();
    });
    if (StopSignalled()) {
      stopped = true;
      break;
    }
    if (list.Empty()) {
      if (pool->Finished()) break;
      continue;
    }
    // A track that no file has is a wrong choice, not a conversion to make without it: when
    // every file is prepared before the first job, nothing is converted.
    if (pool->Finished() && converted + failed == 0 && noFileHasTheChoice()) {
      exitStatus = kExitUsage;
      break;
    }
    if (!batch.Start()) break;
    const TBatchEnd end = batch.Wait(&StopSignalFlag());
    if (end.SomeWithErrors) someWithErrors = true;
    // Rows that ended leave the list; stopped rows stay waiting.
    sweepEndedRows();
    if (end.Stopped) {
      stopped = true;
      break;
    }
  }
  // Nothing more is prepared; a reader still waiting for names is left behind (it holds what it
  // uses) and ends with the process.
  pool->Cancel();
  *joinReady = [] {};
  if (readerDone->load()) reader.join();
  else reader.detach();
  if (exitStatus == kExitUsage) {
    SetStreamChoiceReport(nullptr);
    ClearTasks(list, host);
    return kExitUsage;
  }
  // Prepared rows that never ran have no file of their own: nothing is left behind.
  if (stopped)
    for (size_t i = 0; i < list.Count(); ++i) report.Stopped(numberOf(i));
  ClearTasks(list, host);
  SetStreamChoiceReport(nullptr);
  report.End(converted, total, failed, skipped, stopped);
  if (stopped) return StoppedExitStatus();
  if (noFileHasTheChoice()) return kExitUsage;
  if (failed != 0 || converted != total) return 1;
  return someWithErrors ? kExitFinishedWithErrors : 0;
}

}  // namespace qv::cli
