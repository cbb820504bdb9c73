// The questions and messages the task commands put to the user, and the file and folder
// dialogs. The window uses message boxes and the system's dialogs; tests give scripted answers.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace qv {

class TPrompts {
 public:
  virtual ~TPrompts() = default;
  // A warning with OK and Cancel; true for OK.
  virtual bool Confirm(const QString& text) = 0;
  // A warning with OK, the application title as caption.
  virtual void Warn(const QString& text) = 0;
  // An information box with OK and the given caption.
  virtual void Inform(const QString& caption, const QString& text) = 0;
  // One existing file, the filter given; empty on Cancel.
  virtual QString OpenFile(const QString& filter) = 0;
  // A folder; empty on Cancel.
  virtual QString OpenFolder() = 0;
};

// Message boxes and file dialogs over `parent`.
class TDialogPrompts : public TPrompts {
 public:
  explicit TDialogPrompts(QWidget* parent) : parent_(parent) {}
  bool Confirm(const QString& text) override;
  void Warn(const QString& text) override;
  void Inform(const QString& caption, const QString& text) override;
  QString OpenFile(const QString& filter) override;
  QString OpenFolder() override;

 private:
  QWidget* parent_;
};

// The application title used as caption of the boxes.
QString ApplicationTitle();

}  // namespace qv
