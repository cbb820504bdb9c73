/*
 * Builds the notification-area icon and its context menu from the shared task actions, skipping
 * any null action, and wires icon clicks to Restore and Act_Minimize to Minimize. The menu has no
 * parent, so the destructor deletes it, while the icon is a child of the controller. hidden_ is
 * set when Minimize hides the window and cleared by Restore.
 */
#include "shell/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include "shell/uistates.h"

namespace qv {

TTrayController::TTrayController(QWidget* window, const TTaskActions& a, QObject* parent)
    : QObject(parent), window_(window), menu_(new QMenu), icon_(new QSystemTrayIcon(this)) {
  auto add = [this](QAction* action) {
    if (action) menu_->addAction(action);
  };
  add(a.Show);
  menu_->addSeparator();
  add(a.Start);
  add(a.Pause);
  add(a.Stop);
  menu_->addSeparator();
  add(a.About);
  menu_->addSeparator();
  add(a.Exit);
  icon_->setContextMenu(menu_);
  icon_->setToolTip(QStringLiteral("Quorvia Video Converter"));
  if (window) icon_->setIcon(window->windowIcon());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) Restore();
  });
  if (a.Minimize) connect(a.Minimize, &QAction::triggered, this, &TTrayController::Minimize);
  // Without a notification area the icon stays hidden; Minimize then minimises the window instead.
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

TTrayController::~TTrayController() { delete menu_; }

void TTrayController::Minimize() {
  // window_ is a QPointer, so it reads null once the window has been destroyed.
  if (!window_) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Hidden without a notification area, the window could never be brought back.
    window_->showMinimized();
    return;
  }
  icon_->show();
  window_->hide();
  hidden_ = true;
  icon_->showMessage(QCoreApplication::translate("TrayIcon", "提示"),
                     QCoreApplication::translate("TrayIcon", "程序在后台运行！"),
                     QSystemTrayIcon::Information, 10000);
}

void TTrayController::Restore() {
  if (!window_) return;
  hidden_ = false;
  // A RestoreWindow set by the owner replaces the default show, raise and activate steps.
  if (RestoreWindow) {
    RestoreWindow();
    return;
  }
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

}  // namespace qv
