/*
 * Implements the per-user instance socket. Command lines are built and parsed here. A later copy
 * sends them over a short-lived QLocalSocket. The running copy's QLocalServer splits the incoming
 * bytes into lines and emits one CommandReceived per line. SendToRunningCopy is static and needs
 * no instance, and both sides get the socket name from ServerName.
 */
#include "shell/singleinstance.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

namespace qv::shell {

namespace {
constexpr char kInstanceGuid[] = "{CAF49BBB-AF40-4FDE-8757-51D5AEB5BBBF}";
// 1 MiB limit on the bytes held for one connection that have not yet been split into lines; past
// it the connection is aborted.
constexpr qint64 kMaxMessage = 1 << 20;
}  // namespace

QByteArray InstanceCommandLine(const QString& word, const QString& argument) {
  QByteArray line = word.toUtf8();
  if (!argument.isEmpty()) {
    QString arg = argument;
    arg.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line += '\t' + arg.toUtf8();
  }
  return line + '\n';
}

// Base64 output holds no tab or line break, so any byte of the path survives the line format.
QByteArray InstanceAddPathLine(const QByteArray& path) {
  return QByteArray(kInstanceAddEncoded) + '\t' + path.toBase64() + '\n';
}

QString InstanceCommandPath(const QString& word, const QString& argument) {
  if (word == QLatin1String(kInstanceAdd)) return argument;
  if (word != QLatin1String(kInstanceAddEncoded)) return {};
  // AbortOnBase64DecodingErrors makes malformed input yield no value, so a garbled argument gives
  // an empty path rather than partial bytes.
  const auto decoded = QByteArray::fromBase64Encoding(argument.toLatin1().trimmed(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? QFile::decodeName(*decoded) : QString();
}

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {
  connect(&server_, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
}

TSingleInstance::~TSingleInstance() { server_.close(); }

QString TSingleInstance::ServerName() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists())
    return runtime + QStringLiteral("/quorvia-") + QLatin1String(kInstanceGuid);
  // Without a runtime folder the name carries the user id, so different users get different
  // sockets.
  return QStringLiteral("quorvia-%1-%2").arg(QLatin1String(kInstanceGuid)).arg(::getuid());
}

bool TSingleInstance::SendToRunningCopy(const QByteArray& lines, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(ServerName());
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(lines);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

bool TSingleInstance::Listen() {
  // A live copy answers on the name; then this one must not take it over (listening with access
  // options would replace the socket file).
  {
    QLocalSocket probe;
    probe.connectToServer(ServerName());
    if (probe.waitForConnected(500)) return false;
  }
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(ServerName())) return true;
  // Only an address already in use is worth retrying; any other listen error is final.
  if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
  // Nobody answered: the socket file was left by a copy that crashed.
  QLocalServer::removeServer(ServerName());
  return server_.listen(ServerName());
}

void TSingleInstance::onNewConnection() {
  // Drains every pending connection, since one newConnection signal may stand for several.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Each connection has its own buffer, kept alive by the lambda's copies, so a line split
    // across two reads is joined.
    auto buffer = std::make_shared<QByteArray>();
    auto handle = [this, socket, buffer] {
      *buffer += socket->readAll();
      if (buffer->size() > kMaxMessage) {
        socket->abort();
        return;
      }
      int nl;
      // Only complete lines are handled; e.g. "activate\nad" emits activate and keeps "ad" until
      // more data arrives.
      while ((nl = buffer->indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(buffer->left(nl));
        buffer->remove(0, nl + 1);
        const int tab = line.indexOf(QLatin1Char('\t'));
        const QString word = tab < 0 ? line : line.left(tab);
        // Only the word is trimmed; the argument passes unchanged, so a path keeps its blanks.
        emit CommandReceived(word.trimmed(), tab < 0 ? QString() : line.mid(tab + 1));
      }
    };
    connect(socket, &QLocalSocket::readyRead, this, handle);
    // Handles data that arrived before readyRead was connected.
    handle();
  }
}

}  // namespace qv::shell
