// The questions and messages the task commands put to the user, and the file and folder
// dialogs. The window uses message boxes and the system's dialogs; tests give scripted answers.
#pragma once

#include <QString>
#include <QStringList>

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

}  // namespace qv
