// What the window asks of the desktop: message boxes, the folder dialog and opening a folder in
// the file manager. The window reaches them only through this interface, so that tests answer
// questions and record what would have been opened instead of blocking on a dialog.
#pragma once

#include <QString>
#include <QUrl>

class QFileDialog;
class QWidget;

namespace qv::shell {

class TUiServices {
 public:
  virtual ~TUiServices() = default;
  // A question with the buttons OK and Cancel; true for OK. `warning` shows the warning icon
  // instead of the question icon.
  virtual bool Confirm(QWidget* parent, const QString& text, bool warning = false);
  // Message boxes with the application title as caption.
  virtual void ShowError(QWidget* parent, const QString& text);
  virtual void ShowWarning(QWidget* parent, const QString& text);
  virtual void ShowInformation(QWidget* parent, const QString& caption, const QString& text);
  // A warning that waits for nothing: the box stays until the user closes it, the program goes
  // on meanwhile.
  virtual void Notify(QWidget* parent, const QString& text);
  // The folder dialog; an empty text when the user cancels.
  virtual QString ChooseFolder(QWidget* parent, const QString& startFolder);
  // Opens a folder, file or address with the desktop's handler. False when none took it.
  virtual bool OpenLocation(const QUrl& url);
};

// Sizes the toolkit's own file dialog (when the desktop gives none of its own) for the texts it
// shows: wide enough for a Chinese date column and the places list, within the screen.
void FitFileDialog(QFileDialog& dialog);

// The services in use; the plain desktop ones unless SetUiServices gave others.
TUiServices& Ui();
// Replaces the services (null: back to the desktop ones). The caller keeps ownership.
void SetUiServices(TUiServices* services);

// The program is ending (SIGTERM, SIGINT): from now on no box is shown and no question waits for
// an answer. Open dialogs are closed; a box's text goes to stderr instead, a question is answered
// with Cancel.
void BeginShutdown();
bool ShuttingDown();

// The application's title, also the caption of its message boxes.
QString ApplicationTitle();

// The application error handler: shows the message of an error that escaped a command or an
// event handler in an error box; the program goes on. A message whose last character sorts
// after "." (a letter, a digit, most other characters) gets a "." appended.
QString ErrorBoxText(const QString& message);
void ApplicationErrorHandler(const QString& message);
// The window the error boxes belong to (null: none).
void SetErrorHandlerWindow(QWidget* window);
// A line the day log could not write: shown through the error handler, one box at a time. A
// failure while such a box is open shows nothing more; the day log counts every lost line and
// writes the count when writing works again.
void ReportLogWriteFailure(const QString& message);
// Routes every failed day-log write (from any thread, whatever the writer does with the error)
// to ReportLogWriteFailure on the GUI thread; off: the log reports nothing by itself.
void ReportDayLogFailures(bool on);

// Runs `f`, handing any error that escapes it to ApplicationErrorHandler.
template <class F>
void Guarded(F&& f);

}  // namespace qv::shell

#include <exception>

namespace qv::shell {

void ReportException(const std::exception_ptr& error);

template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (...) {
    ReportException(std::current_exception());
  }
}

}  // namespace qv::shell
