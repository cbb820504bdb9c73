// The notification-area icon: its menu (restore, start, pause, stop, about, exit), hiding the
// window to it ("后台运行") and restoring the window from it. On a desktop without a
// notification area "后台运行" minimises the window instead, so it can always come back.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace qv {

struct TTaskActions;

class TTrayController : public QObject {
  Q_OBJECT

 public:
  TTrayController(QWidget* window, const TTaskActions& actions, QObject* parent = nullptr);
  ~TTrayController() override;

  // Brings the window back (Act_Show does the same); by default shown normally and raised.
  std::function<void()> RestoreWindow;

  // Act_Minimize.
  void Minimize();
  // Clicking the icon.
  void Restore();

  QSystemTrayIcon* Icon() const { return icon_; }
  QMenu* Menu() const { return menu_; }
  bool HiddenToTray() const { return hidden_; }

 private:
  QPointer<QWidget> window_;
  QMenu* menu_;
  QSystemTrayIcon* icon_;
  bool hidden_ = false;
};

}  // namespace qv
