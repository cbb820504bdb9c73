// Adding source files to the task list: one file through the open-file dialog, every fitting
// file of a folder tree through the folder dialog, and files or folders dropped on the window or
// named on the command line.
//
// Files are probed and prepared on every core (TPreparePool) and join the list on the GUI thread
// in the order they were given, in short slices, so the window keeps painting and answering while
// thousands of files come in; Escape cancels, and the status bar counts the files added so far.
// Every file is prepared against the profile, option panel and output folder of the moment the
// command ran.
//
// Threads: the controller lives on the GUI thread; the pool's workers only prepare files (see
// taskpool.h) and post the next step to the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/component.h"
#include "shell/conversion.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskfolder.h"
#include "tasks/taskpool.h"

namespace qv {

class TTaskListModel;
class TUiStates;
class TPrompts;

class TAddFilesController : public QObject {
  Q_OBJECT

 public:
  TAddFilesController(TCustomFFmpegEngine& engine, TTaskListModel& model, TUiStates& states,
                      TPrompts& prompts, QObject* parent = nullptr);
  ~TAddFilesController() override;

  // The target of a new task now; nullopt while no profile is selected.
  std::function<std::optional<TTaskTarget>()> CurrentTarget;
  // Where the media libraries are loaded from (TAppPaths::LibraryDir()).
  std::string LibraryFolder;
  // Whether a batch runs: adding is possible then too (the rows join it), and the end of an add
  // gives the batch's state back (RestoreBatchState) instead of the list's.
  std::function<bool()> BatchRunning;
  std::function<void()> RestoreBatchState;
  // Asked once per add when files of it are in the list already: add them again (true) or
  // leave them out (false, told in the status line).
  std::function<bool(int duplicates, const QString& first)> AddDuplicates;

  void AddFile();  // Act_AddFile
  void AddDir();   // Act_AddDir
  // Files and folders (dropped, or named on the command line). While adding is not possible
  // (a batch runs) they wait and are added as soon as it is.
  void AddPaths(const QStringList& paths);

  bool Busy() const { return adding_; }
  // The last add ended with a note in the status line (files left out or not added).
  bool LastAddNote() const { return noted_; }
  void Cancel();
  // Processes the queue to its end at once (tests and benchmarks).
  void Finish();

 signals:
  // Rows came into the list (a slice of an add; their Ids). The list is saved as it goes and a
  // running batch takes them in.
  void RowsAdded(const std::vector<uint64_t>& ids);
  // Adding ended (done or cancelled) with this many tasks added. Files that could not be added
  // were told to the user once by then: the status bar, and for a folder or several files a box.
  void Finished(int added);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool loadLibraries();
  bool checkTarget();
  void enqueue(std::vector<std::string> files, bool several);
  void tellSkipped();
  void step();
  void scheduleStep();
  int joinReady();
  void done();
  void addWaitingPaths();

  TCustomFFmpegEngine& engine_;
  EngineTaskHost host_;
  TTaskListModel& model_;
  TUiStates& states_;
  TPrompts& prompts_;
  bool adding_ = false;
  std::vector<std::string> files_;       // of the add under way, until its pool takes them
  std::unique_ptr<TPreparePool> pool_;   // prepares the files of the add under way
  std::optional<TTaskTarget> target_;  // of the add under way
  int added_ = 0;
  int duplicatesLeftOut_ = 0;
  bool noted_ = false;
  // Files of the add under way that were not added, with the reason; told once at its end.
  std::vector<std::pair<std::string, std::string>> skipped_;
  bool tellInBox_ = false;  // a folder or several files: a box at the end as well
  QStringList waiting_;  // paths that came while adding was not possible
};

}  // namespace qv
