#include "shell/qtdispatcher.h"

#include <QMetaObject>
#include <QObject>

namespace qv::shell {

QtDispatcher::QtDispatcher(QObject* context) : context_(context) {}

// The queued serve may find nothing to do when a waiting main thread ran the calls already.
void QtDispatcher::queued() {
  QMetaObject::invokeMethod(context_, [this] { servePending(); }, Qt::QueuedConnection);
}

}  // namespace qv::shell
