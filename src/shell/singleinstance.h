// One running copy per user. The first copy listens on a local socket named after the program's
// instance GUID; a later copy sends it commands, one per line, and exits without showing
// anything. A line is a command word, optionally followed by a tab and an argument; the running
// copy ignores words it does not know, so later versions can add commands.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

// (Spelled out: the translation tools read classic namespace blocks.)
namespace qv {
namespace shell {

// Commands of the instance socket.
inline constexpr char kInstanceActivate[] = "activate";  // restore and raise the window
// Add a file or folder: the argument is its path as text (the form of earlier versions; a line
// break in the name cannot travel in it).
inline constexpr char kInstanceAdd[] = "add";
// Add a file or folder: the argument is its path's bytes in base64, so that every byte of the
// name arrives, line breaks and tabs included.
inline constexpr char kInstanceAddEncoded[] = "add64";

// One command line "word\targument" (or "word" when the argument is empty). Line breaks in the
// argument become blanks (a line is one command).
QByteArray InstanceCommandLine(const QString& word, const QString& argument = {});
// The command that hands over one path, given as the bytes of its name.
QByteArray InstanceAddPathLine(const QByteArray& path);
// The path a command names: the argument of "add64" decoded, of "add" as it is; empty for any
// other command.
QString InstanceCommandPath(const QString& word, const QString& argument);

class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInstance(QObject* parent = nullptr);
  ~TSingleInstance() override;

  // The socket's name: in $XDG_RUNTIME_DIR when the session has one (private to the user),
  // else a name in the temporary folder that carries the user id.
  static QString ServerName();

  // Sends the lines to a running copy. True when one took them (this copy should then exit).
  static bool SendToRunningCopy(const QByteArray& lines, int timeoutMs = 2000);

  // Becomes the running copy: listens for later copies. A socket left by a copy that crashed is
  // removed first; one that a live copy answers on is left alone. False when the socket cannot
  // be created or another copy listens; the program then runs without listening.
  bool Listen();
  bool IsListening() const { return server_.isListening(); }

 signals:
  // One command from a later copy.
  void CommandReceived(const QString& word, const QString& argument);

 private:
  void onNewConnection();
  QLocalServer server_;
};

}  // namespace shell
}  // namespace qv
