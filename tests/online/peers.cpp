#include "peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport.h"

namespace qv::test {

// The child's stdout is joined to the pipe so the parent can read the "PORTS <http> <rpc>" line.
// execlp returns only on failure, and _exit(127) then ends the forked copy without running atexit
// handlers or static destructors.
TPeers::TPeers() : www_(MakeTempSubdir("www")), rpc_(MakeTempSubdir("rpc")) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", QV_ONLINE_SERVERS, www_.c_str(), rpc_.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // Both ports must be filled; for example "PORTS 40123 40124" gives httpPort_ 40123 and rpcPort_
  // 40124.
  if (std::sscanf(line.c_str(), "PORTS %d %d", &httpPort_, &rpcPort_) != 2)
    throw std::runtime_error("the test servers did not start: " + line);
}

// SIGKILL cannot be ignored, and waitpid reaps the child so it does not linger; pid_ stays -1 when
// fork failed, hence the guard.
TPeers::~TPeers() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TPeers::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string TPeers::RpcUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(rpcPort_) + path;
}

std::vector<std::string> TPeers::Requests() const {
  std::vector<std::string> lines;
  std::ifstream in(www_ + "requests.log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> TPeers::Calls() const {
  std::vector<std::string> calls;
  // Call files are numbered from 1 upward, so the loop stops at the first number without a file.
  for (int i = 1;; ++i) {
    auto text = ReadFile(rpc_ + "call-" + std::to_string(i) + ".txt");
    if (!text) break;
    calls.push_back(*text);
  }
  return calls;
}

void TPeers::SetMode(const std::string& mode) const { WriteFile(rpc_ + "mode", mode); }

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reports.
int ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);  // bound, never listened, now closed: connections are refused
  return port;
}

std::string MakeAppFolder() {
  std::string app = MakeTempSubdir("app");
  ::mkdir((app + "data").c_str(), 0755);
  ::mkdir((app + "data/config").c_str(), 0755);
  ::mkdir((app + "data/ads").c_str(), 0755);
  return app;
}

bool TLogLines::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts lines that begin with prefix; an empty prefix matches every line.
int TLogLines::Count(const std::string& prefix) const {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

}  // namespace qv::test
