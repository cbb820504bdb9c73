// The window program: one copy per user, the main window, and SIGTERM/SIGINT closing it as the
// Exit command does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QSocketNotifier>
#include <memory>

#include "platform/heaptuning.h"
#include "platform/paths.h"
#include "profiles/profiletree.h"
#include "shell/mainwindow.h"
#include "shell/onlineservices.h"
#include "shell/palettestyle.h"
#include "shell/qtdispatcher.h"
#include "shell/singleinstance.h"
#include "shell/taskcommands.h"
#include "shell/translations.h"
#include "shell/uiservices.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminateSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT are turned into a byte on a pipe that the event loop watches.
bool installSignalPipe() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onTerminateSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  qv::TuneHeapForMediaFiles();
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(window);
  qv::InitProcessLocale();
  QApplication::setApplicationName(qv::shell::ApplicationTitle());
  // No display name: the platform would append it to every caption ("设置 — ..."), and the
  // dialogs and boxes carry their own captions.
  QApplication::setDesktopFileName(QStringLiteral("quorvia"));
  QApplication::setQuitOnLastWindowClosed(false);

  // Files and folders named on the command line ("Open with" passes them) are added to the list.
  QStringList paths;
  for (const QString& arg : QApplication::arguments().mid(1))
    if (!arg.isEmpty()) paths << QFileInfo(arg).absoluteFilePath();

  // A copy that is already running is brought forward and given the files, each name as the
  // bytes this copy was given; this one ends without showing anything.
  QByteArray lines = qv::shell::InstanceCommandLine(QLatin1String(qv::shell::kInstanceActivate));
  for (int i = 1; i < argc; ++i) {
    QByteArray path(argv[i]);
    if (path.isEmpty()) continue;
    if (!path.startsWith('/')) path.prepend(QFile::encodeName(QDir::currentPath()) + '/');
    lines += qv::shell::InstanceAddPathLine(path);
  }
  if (qv::shell::TSingleInstance::SendToRunningCopy(lines)) return 0;
  qv::shell::TSingleInstance instance;
  instance.Listen();  // without the socket this copy still runs, as the only one

  qv::shell::QtDispatcher dispatcher(&app);
  qv::SetMainDispatcher(&dispatcher);

  const std::string profileFolder = qv::ChooseProfileFolder();
  const bool english = qv::shell::IsEnglishProfileFolder(profileFolder);
  qv::shell::InstallTranslations(QString::fromStdString(qv::ProgramPaths().TranslationsDir()),
                                 english);
  // The toolkit's own texts (buttons of boxes, file and folder dialogs) in the window's language.
  if (!english) qv::shell::InstallToolkitTranslations(qv::shell::MessageLocaleName());
  QFile style(QStringLiteral(":/quorvia/window.qss"));
  if (style.open(QIODevice::ReadOnly))
    qv::shell::InstallPaletteStyleSheet(app, QString::fromUtf8(style.readAll()));

  int rc = 0;
  {
    qv::shell::TFrmMain window({{}, profileFolder});
    // The conversation with the vendor's server; QV_OFFLINE=1 leaves it out (tests that run the
    // program must not reach beyond the machine).
    std::unique_ptr<qv::shell::TOnlineServices> online;
    if (qgetenv("QV_OFFLINE").isEmpty()) online = std::make_unique<qv::shell::TOnlineServices>(window);
    QObject::connect(&window, &qv::shell::TFrmMain::Closed, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&instance, &qv::shell::TSingleInstance::CommandReceived, &window,
                     &qv::shell::TFrmMain::InstanceCommand);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (installSignalPipe()) {
      signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
      QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
        }
        // As Exit, without a question, and nothing waits for an answer any more: an open
        // dialog is closed, and no box comes between the signal and the end.
        qv::shell::BeginShutdown();
        QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
      });
    }
    window.show();
    if (!paths.isEmpty() && window.Commands)
      QTimer::singleShot(0, window.Commands, [&window, paths] { window.Commands->AddPaths(paths); });
    rc = app.exec();
  }
  qv::SetMainDispatcher(nullptr);
  return rc;
}
