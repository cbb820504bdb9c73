/*
 * Asks logind on the system bus to power the machine off, sending the call without waiting for its
 * reply, so a refusal goes unnoticed here.
 */
#include "shell/powercontrol.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

namespace qv {

void TLogindPowerControl::PowerOff() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
  call << true;  // interactive: the system may ask for authorisation
  QDBusConnection::systemBus().asyncCall(call);
}

}  // namespace qv
