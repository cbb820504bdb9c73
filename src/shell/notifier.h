// The desktop notification at the end of a batch: a message of the desktop's notification
// service (org.freedesktop.Notifications on the session bus), or, where there is none, the tray
// icon's message. GUI thread.
#pragma once

#include <QString>

class QSystemTrayIcon;

namespace qv {

// Shows `title` and `text` as a desktop notification; without a notification service on the
// session bus, as the tray icon's message when there is a tray icon. False when neither could
// show it.
bool NotifyDesktop(const QString& title, const QString& text, QSystemTrayIcon* trayFallback);

}  // namespace qv
