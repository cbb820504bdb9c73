/*
 * Sets up the process for every command and handles the stop signals (SIGINT, SIGTERM, SIGHUP).
 * The handler only touches atomics and raw writes, so commands poll StopSignalled() instead of
 * being interrupted. Each signal raises a counter and only the first one's number is kept, which
 * StoppedExitStatus turns into 128 plus that number. The kSignalsToEndAtOnce-th signal restores
 * the default action and re-raises itself, ending the process.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "media/dispatcher.h"
#include "media/fflogger.h"
#include "platform/paths.h"

namespace qv::cli {

void InitCommon() {
  ::signal(SIGPIPE, SIG_IGN);
  InitProcessLocale();
  static LoopDispatcher dispatcher;  // this thread is the main thread
  SetMainDispatcher(&dispatcher);
  static TFFLogger logger;
  logger.SetOnLog([](const void*, uint32_t, TLogLevel level, const std::string& msg) {
    if (level <= llWarning) std::fprintf(stderr, "%s\n", msg.c_str());
  });
}

namespace {

std::atomic<bool> gStopSignalled{false};
std::atomic<int> gStopSignals{0};
std::atomic<int> gFirstStopSignal{0};
char gCommand[64] = "quorvia-cli";

// Async-signal-safe: atomics, write and the default action only.
void writeText(const char* a, const char* b = "", const char* c = "") {
  for (const char* s : {a, b, c}) {
    size_t n = std::strlen(s);
    while (n > 0) {
      ssize_t w = ::write(STDERR_FILENO, s, n);
      if (w <= 0) return;
      s += w;
      n -= size_t(w);
    }
  }
}

void onStopSignal(int sig) {
  const int saved = errno;
  const int count = gStopSignals.fetch_add(1) + 1;
  int none = 0;
  // Succeeds only while the slot still holds 0, so later signals never change the exit status.
  gFirstStopSignal.compare_exchange_strong(none, sig);
  gStopSignalled.store(true);
  if (count >= kSignalsToEndAtOnce) {
    writeText("\n", gCommand, ": ending at once; outputs being written may be unusable\n");
    // Ended by the signal itself, as without a handler (it is blocked inside its handler).
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Reached only if the re-raised signal did not end the process.
    _exit(128 + sig);
  }
  if (count > 1) {
    // Example with the limit of 4: the second signal leaves 2 and the third leaves 1 ("1 more
    // signal ends").
    const int left = kSignalsToEndAtOnce - count;  // 1 .. kSignalsToEndAtOnce - 2
    // A single digit is enough because the static_assert below keeps `left` between 1 and 9.
    const char digits[2] = {char('0' + left % 10), '\0'};
    writeText("\n", gCommand, ": still finishing the outputs; ");
    writeText(digits, left == 1 ? " more signal ends" : " more signals end",
              " the program at once\n");
  }
  errno = saved;
}

}  // namespace

// Keeps the one-digit countdown text in onStopSignal correct.
static_assert(kSignalsToEndAtOnce >= 2 && kSignalsToEndAtOnce <= 11);

void InstallStopSignals(const char* command) {
  std::snprintf(gCommand, sizeof gCommand, "%s", command);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;  // the signal may land on a worker inside a read or write
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

bool StopSignalled() { return gStopSignalled.load(); }
int StoppedExitStatus() {
  const int sig = gFirstStopSignal.load();
  // With no signal recorded the status falls back to SIGINT's, which gives 130.
  return 128 + (sig > 0 ? sig : SIGINT);
}
const std::atomic<bool>& StopSignalFlag() { return gStopSignalled; }

}  // namespace qv::cli
