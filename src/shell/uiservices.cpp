/*
 * The desktop implementation of TUiServices together with process-wide state: the default
 * services, an optional replacement, the window that owns error boxes, and the shutdown flag.
 * Every blocking box goes through showBox; after BeginShutdown it writes the text to stderr
 * instead of showing it. Errors flow from ApplicationErrorHandler to Ui().ShowError, and day-log
 * write failures are queued to the GUI thread and kept to one box at a time.
 */
#include "shell/uiservices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <stdexcept>

#include "platform/daylog.h"

namespace qv::shell {

namespace {

TUiServices gDesktop;
TUiServices* gServices = nullptr;
QPointer<QWidget> gErrorWindow;
bool gShuttingDown = false;

int showBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
            QMessageBox::StandardButtons buttons) {
  if (gShuttingDown) {
    std::fprintf(stderr, "quorvia: %s\n", text.toLocal8Bit().constData());
    // Cancel, so that Confirm's comparison with Ok yields false during shutdown.
    return QMessageBox::Cancel;
  }
  QMessageBox box(icon, caption, text, buttons, parent);
  // Texts carry file names and what servers send: shown as their characters, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(buttons & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::NoButton);
  // exec returns the standard button that was pressed, which Confirm compares with Ok.
  return box.exec();
}

}  // namespace

bool TUiServices::Confirm(QWidget* parent, const QString& text, bool warning) {
  return showBox(parent, warning ? QMessageBox::Warning : QMessageBox::Question,
                 ApplicationTitle(), text, QMessageBox::Ok | QMessageBox::Cancel) ==
         QMessageBox::Ok;
}

void TUiServices::ShowError(QWidget* parent, const QString& text) {
  showBox(parent, QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok);
}

void TUiServices::ShowWarning(QWidget* parent, const QString& text) {
  showBox(parent, QMessageBox::Warning, ApplicationTitle(), text, QMessageBox::Ok);
}

void TUiServices::ShowInformation(QWidget* parent, const QString& caption, const QString& text) {
  showBox(parent, QMessageBox::Information, caption, text, QMessageBox::Ok);
}

void TUiServices::Notify(QWidget* parent, const QString& text) {
  // During shutdown showBox prints the text to stderr instead of opening a box.
  if (gShuttingDown) {
    showBox(parent, QMessageBox::Warning, ApplicationTitle(), text, QMessageBox::Ok);
    return;
  }
  // Allocated on the heap with WA_DeleteOnClose, so it frees itself when the user closes it; being
  // non-modal, it lets the caller return at once.
  auto* box = new QMessageBox(QMessageBox::Warning, ApplicationTitle(), text, QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

QString TUiServices::ChooseFolder(QWidget* parent, const QString& startFolder) {
  if (gShuttingDown) return {};
  QFileDialog dialog(parent, QString(), startFolder);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  FitFileDialog(dialog);
  // A cancelled dialog or an empty selection gives an empty string, as does shutdown above.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

void FitFileDialog(QFileDialog& dialog) {
  // Only the toolkit's own dialog has these children; a desktop's dialog sizes itself.
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!view) return;
  const QScreen* screen = dialog.screen();
  // Falls back to 1024 by 768 when the dialog has no screen.
  const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const QFontMetrics metrics(dialog.font());
  // Name, size, kind and a full date ("2026/12/14 10:46") side by side, and the places list.
  const int wanted = metrics.horizontalAdvance(QStringLiteral("M")) * 80;
  // Grows to the wanted size but never shrinks below the current one; the 90 percent cap wins, so
  // a 1920 by 1080 area allows at most 1728 by 972.
  dialog.resize(std::min(std::max(dialog.width(), wanted), room.width() * 9 / 10),
                std::min(std::max(dialog.height(), metrics.height() * 26), room.height() * 9 / 10));
  QHeaderView* header = view->header();
  header->setStretchLastSection(false);
  // The name column takes the spare width; the other columns fit their content.
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < header->count(); ++column)
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  if (auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter")))
    splitter->setSizes({metrics.horizontalAdvance(QStringLiteral("M")) * 14, dialog.width()});
}

bool TUiServices::OpenLocation(const QUrl& url) { return QDesktopServices::openUrl(url); }

// Without a replacement set, the plain desktop services answer.
TUiServices& Ui() { return gServices ? *gServices : gDesktop; }
// Ownership stays with the caller; passing null returns to the desktop services.
void SetUiServices(TUiServices* services) { gServices = services; }

void BeginShutdown() {
  gShuttingDown = true;
  // A dialog open now returns from its exec() at once; what its caller shows next is not shown.
  for (int i = 0; i < 64; ++i) {  // dialogs opened from dialogs; bounded all the same
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) break;
    // reject makes the dialog's exec return Rejected; a modal widget that is not a dialog is only
    // hidden.
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    if (modal->isVisible()) modal->hide();
  }
}

bool ShuttingDown() { return gShuttingDown; }

QString ApplicationTitle() { return QStringLiteral("Quorvia Video Converter"); }

QString ErrorBoxText(const QString& message) {
  // Compares the last character's code with "."; for example, "Disk full" becomes "Disk full.",
  // while "Done." and "Done!" stay as they are.
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

void ApplicationErrorHandler(const QString& message) {
  // gErrorWindow is a QPointer, so a destroyed window gives a box without a parent.
  Ui().ShowError(gErrorWindow.data(), ErrorBoxText(message));
}

void SetErrorHandlerWindow(QWidget* window) { gErrorWindow = window; }

void ReportLogWriteFailure(const QString& message) {
  // Process-wide guard: failures that arrive while the modal box runs its event loop are dropped.
  static bool boxOpen = false;
  if (boxOpen) return;
  boxOpen = true;
  // Clears the guard on every exit, also when the handler throws.
  struct Reset {
    ~Reset() { boxOpen = false; }
  } reset;
  ApplicationErrorHandler(message);
}

void ReportDayLogFailures(bool on) {
  if (!on) {
    // A null handler stops the day log from reporting failures.
    DayLog().SetFailureHandler(nullptr);
    return;
  }
  // This may run on the writer's thread, so the report is queued to the application object.
  // Without an application instance, the failure is not reported.
  DayLog().SetFailureHandler([](const std::string& message) {
    // Not from inside the writer: the box waits for the event loop.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          app, [text = QString::fromStdString(message)] { ReportLogWriteFailure(text); },
          Qt::QueuedConnection);
  });
}

void ReportException(const std::exception_ptr& error) {
  try {
    // The exception is rethrown so that it can be sorted by its type.
    std::rethrow_exception(error);
  } catch (const ELogWriteError& e) {
    // The day log's failure report shows it already.
    if (!e.Reported()) ApplicationErrorHandler(QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    ApplicationErrorHandler(QString::fromUtf8(e.what()));
  } catch (...) {
    // Errors of any type that is not a std::exception get a generic text.
    ApplicationErrorHandler(QStringLiteral("Unknown error"));
  }
}

}  // namespace qv::shell
