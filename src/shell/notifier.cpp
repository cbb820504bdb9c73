/*
 * Sends a desktop notification, first as a Notify call to the session bus's notification service
 * when that name is registered, otherwise as the tray icon's balloon message; the result says
 * whether either path took the message.
 */
#include "shell/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace qv {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr int kShownMs = 10000;
}  // namespace

bool NotifyDesktop(const QString& title, const QString& text, QSystemTrayIcon* trayFallback) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  // A missing bus or a failed name query counts as no service, so the tray fallback is tried.
  if (names && names->isServiceRegistered(QString::fromLatin1(kService)).value()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/Notifications"),
        QString::fromLatin1(kService), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    call << QStringLiteral("quorvia") << 0u << QStringLiteral("quorvia") << title << text
         << QStringList() << QVariantMap() << kShownMs;
    // send only queues the call and does not await Notify's reply, so true means queued, not
    // shown; a failed send falls through to the tray.
    if (bus.send(call)) return true;
  }
  if (trayFallback && trayFallback->isVisible() && QSystemTrayIcon::supportsMessages()) {
    trayFallback->showMessage(title, text, QSystemTrayIcon::Information, kShownMs);
    return true;
  }
  return false;
}

}  // namespace qv
