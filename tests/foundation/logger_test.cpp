// The log bridge with the real avutil: its av_log calls come back through our callback.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/util.h"

namespace {

using qv::TLogLevel;

struct Event {
  const void* sender;
  uint32_t thread;
  TLogLevel level;
  std::string text;
};

// A context as the libraries log with: its first field points to its class.
struct Ctx {
  const AVClass* cls;
};

class LogBridge : public testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<qv::TFFLogger>();
    logger_->SetOnLog([this](const void* s, uint32_t t, TLogLevel l, const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({s, t, l, m});
    });
    qv::FFLoader().SetLibraryPath("");
    ASSERT_TRUE(qv::FFLoader().Load(qv::lkAVUtil)) << qv::FFLoader().LastError();
    cls_.class_name = "probe";
    cls_.item_name = ff::avutil.av_default_item_name;
    cls_.version = LIBAVUTIL_VERSION_INT;
  }
  void TearDown() override { qv::SetMainDispatcher(nullptr); }

  std::string prefix(const Ctx* ctx) { return qv::format("[probe @ %p]", static_cast<const void*>(ctx)); }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.text);
    return out;
  }

  AVClass cls_{};
  Ctx ctxA_{&cls_};
  Ctx ctxB_{&cls_};
  std::unique_ptr<qv::TFFLogger> logger_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// ---- cutting library output into lines ----------------------------------------------------

struct LineCase {
  const char* name;
  std::vector<std::pair<int, const char*>> messages;  // context (0 none, 1 A, 2 B), text
  std::vector<std::string> expected;                  // "{A}" / "{B}" stand for the prefixes
};

class LogLines : public LogBridge, public testing::WithParamInterface<LineCase> {};

TEST_P(LogLines, DeliverWholeLines) {
  const LineCase& c = GetParam();
  Ctx* ctxs[] = {nullptr, &ctxA_, &ctxB_};
  for (const auto& [ctx, text] : c.messages) ff::avutil.av_log(ctxs[ctx], AV_LOG_INFO, "%s", text);

  std::vector<std::string> expected;
  for (std::string e : c.expected) {
    for (auto [tag, ctx] : {std::pair{"{A}", &ctxA_}, std::pair{"{B}", &ctxB_}})
      if (auto p = e.find(tag); p != std::string::npos) e.replace(p, 3, prefix(ctx));
    expected.push_back(e);
  }
  EXPECT_EQ(texts(), expected);
  for (const Event& e : events()) {
    EXPECT_EQ(e.sender, logger_.get());
    EXPECT_EQ(e.thread, qv::CurrentThreadId());
    EXPECT_EQ(e.level, qv::llInfo);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LogBridge, LogLines,
    testing::Values(
        LineCase{"NoLineEndNoEvent", {{1, "half a line"}}, {}},
        LineCase{"PartialLineKeepsFirstPrefix", {{1, "abc "}, {2, "def"}, {2, " ghi\n"}},
                 {"{A}abc def ghi"}},
        LineCase{"TwoLinesInOneMessage", {{1, "one\ntwo\n"}}, {"{A}one", "two"}},
        LineCase{"BareLineEndGivesPrefixAlone", {{1, "\n"}}, {"{A}"}},
        LineCase{"NoContextNoPrefix", {{0, "plain\n"}, {1, "next\n"}}, {"plain", "{A}next"}},
        LineCase{"EmptyLinesKept", {{0, "a\n\nb\n"}}, {"a", "", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogBridge, OverlongMessagesAreCutButLineEndsKept) {
  const std::string longText(3000, 'a');
  ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "%s\n", longText.c_str());
  ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "next\n");
  // A long partial line, then its end in a later message.
  const std::string longPartial(5000, 'b');
  ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "%s", longPartial.c_str());
  ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "tail\n");
  ff::avutil.av_log(nullptr, AV_LOG_INFO, "after\n");

  std::vector<std::string> t = texts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (prefix(&ctxA_) + longText).substr(0, 2047));
  EXPECT_EQ(t[1], prefix(&ctxA_) + "next");
  EXPECT_EQ(t[2], (prefix(&ctxA_) + longPartial).substr(0, 2047));
  EXPECT_EQ(t[3], "after");
}

// ---- levels --------------------------------------------------------------------------------

struct LevelCase {
  TLogLevel setting;
  bool library;  // av_log at `level` (library scale), else Log at `level` (our scale)
  int level;
  bool passes;
};

class LogLevels : public LogBridge, public testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevels, Filter) {
  const LevelCase& c = GetParam();
  logger_->SetLogLevel(c.setting);
  EXPECT_EQ(qv::LibraryLevel(), qv::LevelToLibrary(c.setting));
  int sender = 0;
  if (c.library)
    ff::avutil.av_log(nullptr, c.level, "message\n");
  else
    logger_->Log(&sender, static_cast<TLogLevel>(c.level), "message");
  std::vector<Event> e = events();
  if (!c.passes) {
    EXPECT_TRUE(e.empty());
    return;
  }
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "message");
  EXPECT_EQ(e[0].level, c.library ? qv::LibraryToLevel(c.level) : static_cast<TLogLevel>(c.level));
  EXPECT_EQ(e[0].sender, c.library ? static_cast<const void*>(logger_.get()) : &sender);
}

INSTANTIATE_TEST_SUITE_P(LogBridge, LogLevels,
                         testing::Values(
                             // The default, llInfo.
                             LevelCase{qv::llInfo, true, AV_LOG_INFO, true},
                             LevelCase{qv::llInfo, true, AV_LOG_WARNING, true},
                             LevelCase{qv::llInfo, true, AV_LOG_VERBOSE, false},
                             LevelCase{qv::llInfo, true, AV_LOG_DEBUG, false},
                             LevelCase{qv::llInfo, false, qv::llVerbose, true},
                             LevelCase{qv::llInfo, false, qv::llDebug, false},
                             LevelCase{qv::llInfo, false, qv::llError, true},
                             // Quiet: only messages at quiet itself.
                             LevelCase{qv::llQuiet, true, AV_LOG_QUIET, true},
                             LevelCase{qv::llQuiet, true, AV_LOG_PANIC, false},
                             LevelCase{qv::llQuiet, false, qv::llQuiet, true},
                             LevelCase{qv::llQuiet, false, qv::llVerbose, false},
                             LevelCase{qv::llQuiet, false, qv::llPanic, false},
                             LevelCase{qv::llDebug, true, AV_LOG_DEBUG, true},
                             LevelCase{qv::llDebug, true, AV_LOG_TRACE, false}),
                         [](const auto& info) {
                           const LevelCase& c = info.param;
                           return "Setting" + std::to_string(c.setting) +
                                  (c.library ? "_Library" : "_Log") +
                                  (c.level < 0 ? "Minus" + std::to_string(-c.level)
                                               : std::to_string(c.level)) +
                                  (c.passes ? "_Passes" : "_Dropped");
                         });

TEST(LogLevelScale, ConversionsAndNames) {
  const struct {
    int library;
    TLogLevel level;
  } toLevel[] = {{INT_MIN, qv::llQuiet}, {-16, qv::llQuiet}, {-15, qv::llQuiet},
                 {-8, qv::llQuiet},      {-7, qv::llPanic},  {7, qv::llPanic},
                 {8, qv::llFatal},       {23, qv::llError},  {24, qv::llWarning},
                 {39, qv::llInfo},       {40, qv::llVerbose}, {48, qv::llDebug},
                 {56, qv::llDebug},      {INT_MAX, qv::llDebug}};
  for (const auto& c : toLevel) EXPECT_EQ(qv::LibraryToLevel(c.library), c.level) << c.library;
  for (int l = qv::llQuiet; l <= qv::llDebug; ++l) {
    EXPECT_EQ(qv::LevelToLibrary(static_cast<TLogLevel>(l)), (l - 1) * 8);
    EXPECT_EQ(qv::LibraryToLevel(qv::LevelToLibrary(static_cast<TLogLevel>(l))), l);
  }

  qv::TFFLogger logger;
  const struct {
    const char* name;
    TLogLevel level;
  } names[] = {{"quiet", qv::llQuiet}, {"DEBUG", qv::llDebug}, {"Warning", qv::llWarning},
               {"24", qv::llWarning},  {"-8", qv::llQuiet},    {"47", qv::llVerbose},
               {"0", qv::llPanic}};
  for (const auto& c : names) {
    logger.SetLogLevelByName(c.name);
    EXPECT_EQ(logger.LogLevel(), c.level) << c.name;
  }
  for (const char* bad : {"", "loud", "12abc", " 12", "99999999999999999999"})
    EXPECT_THROW(logger.SetLogLevelByName(bad), std::invalid_argument) << bad;
}

TEST(LogBridgeUnbound, LevelSetBeforeAvutilLeavesLibraryFilterAlone) {
  qv::TFFLogger logger;
  EXPECT_EQ(logger.LogLevel(), qv::llInfo);
  std::vector<std::string> lines;
  logger.SetOnLog([&](const void*, uint32_t, TLogLevel, const std::string& m) { lines.push_back(m); });
  logger.SetLogLevel(qv::llDebug);
  EXPECT_EQ(logger.LogLevel(), qv::llDebug);
  EXPECT_EQ(qv::LibraryLevel(), 32);

  ASSERT_TRUE(qv::FFLoader().Load(qv::lkAVUtil));
  ff::avutil.av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  ff::avutil.av_log(nullptr, AV_LOG_INFO, "info\n");
  EXPECT_EQ(lines, std::vector<std::string>{"info"});

  logger.SetLogLevel(qv::llVerbose);  // now bound: the library follows
  EXPECT_EQ(qv::LibraryLevel(), 40);
  EXPECT_EQ(ff::avutil.av_log_get_level(), 40);
  ff::avutil.av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"info", "verbose"}));
}

// ---- instances -----------------------------------------------------------------------------

TEST(LogBridgeInstance, OnlyOneInstance) {
  auto first = std::make_unique<qv::TFFLogger>();
  EXPECT_EQ(qv::CurrentLogger(), first.get());
  EXPECT_EQ(&qv::LoggerInstance(), first.get());
  try {
    qv::TFFLogger second;
    FAIL() << "a second instance was created";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogger.");
  }
  EXPECT_EQ(qv::CurrentLogger(), first.get());

  // Once the instance is gone, a library message makes an instance without handler.
  ASSERT_TRUE(qv::FFLoader().Load(qv::lkAVUtil));
  first.reset();
  EXPECT_EQ(qv::CurrentLogger(), nullptr);
  ff::avutil.av_log(nullptr, AV_LOG_ERROR, "nobody listens\n");
  ASSERT_NE(qv::CurrentLogger(), nullptr);
  EXPECT_FALSE(qv::CurrentLogger()->HasOnLog());
}

TEST(LogBridgeInstance, FirstMessagesOfManyThreadsMakeOneInstance) {
  qv::FFLoader().HookLog = false;  // the callback without an instance yet
  ASSERT_TRUE(qv::FFLoader().Load(qv::lkAVUtil));
  qv::InstallLibraryCallback();
  ASSERT_EQ(qv::CurrentLogger(), nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      ff::avutil.av_log(nullptr, AV_LOG_ERROR, "first\n");
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_NE(qv::CurrentLogger(), nullptr);
}

// ---- threads -------------------------------------------------------------------------------

TEST_F(LogBridge, LinesOfThreadsNeverMix) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<uint32_t> ids(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ids[t] = qv::CurrentThreadId();
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kLines; ++n) {
        ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "T%d-", t);
        ff::avutil.av_log(&ctxB_, AV_LOG_INFO, "%d", n);
        ff::avutil.av_log(nullptr, AV_LOG_INFO, "-end\n");
      }
    });
  go = true;
  for (auto& t : threads) t.join();

  std::vector<int> next(kThreads, 0);
  for (const Event& e : events()) {
    int t = 0;
    while (t < kThreads && ids[t] != e.thread) ++t;
    ASSERT_LT(t, kThreads) << "unknown thread " << e.thread;
    EXPECT_EQ(e.text, prefix(&ctxA_) + qv::format("T%d-%d-end", t, next[t]));
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LogBridge, UnfinishedLineGoesWithItsThread) {
  uint32_t tid = 0;
  std::thread([&] {
    tid = qv::CurrentThreadId();
    ff::avutil.av_log(&ctxA_, AV_LOG_INFO, "never finished");
    EXPECT_EQ(qv::logdetail::FindItem(tid).Partial, prefix(&ctxA_) + "never finished");
  }).join();
  // A later thread that gets the same number starts with an empty line.
  EXPECT_EQ(qv::logdetail::FindItem(tid).Partial, "");
  EXPECT_TRUE(events().empty());
}

TEST_F(LogBridge, WorkerWaitsForTheMainThreadsHandler) {
  qv::LoopDispatcher dispatcher;
  qv::SetMainDispatcher(&dispatcher);
  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> handled{0};
  std::atomic<bool> onMain{true};
  logger_->SetOnLog([&](const void*, uint32_t, TLogLevel, const std::string&) {
    if (std::this_thread::get_id() != mainThread) onMain = false;
    ++handled;
  });
  std::atomic<bool> done{false};
  int seenAfterLibraryLine = -1, seenAfterLog = -1;
  std::thread worker([&] {
    qv::OwnThreadScope own;  // an engine worker, not a library's thread
    ff::avutil.av_log(&ctxA_, AV_LOG_ERROR, "from the library\n");
    seenAfterLibraryLine = handled;
    logger_->Log(this, qv::llError, "from our code");
    seenAfterLog = handled;
    done = true;
    dispatcher.wake();
  });
  qv::WaitServing([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(seenAfterLibraryLine, 1);
  EXPECT_EQ(seenAfterLog, 2);
  EXPECT_TRUE(onMain);
}

// A thread that is not ours (a frame-threaded codec's worker), or any thread while the main thread
// converts a job itself, never waits for the main thread: the main thread may be the one waiting
// for it. Its lines are handled later on the main thread, in order, before the main thread's own.
struct NoWaitCase {
  const char* name;
  bool ownThread;
  bool mainBusy;
};

class LogNoWait : public LogBridge, public testing::WithParamInterface<NoWaitCase> {};

TEST_P(LogNoWait, LinesWaitForTheMainThreadInsteadOfTheThread) {
  const NoWaitCase& c = GetParam();
  qv::LoopDispatcher dispatcher;
  qv::SetMainDispatcher(&dispatcher);
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::pair<std::string, bool>> seen;  // text, on the main thread
  logger_->SetOnLog([&](const void*, uint32_t, TLogLevel, const std::string& m) {
    seen.emplace_back(m, std::this_thread::get_id() == mainThread);
  });
  std::optional<qv::MainThreadBusyScope> busy;
  if (c.mainBusy) busy.emplace();
  std::promise<void> ended;
  std::thread worker([&] {
    std::optional<qv::OwnThreadScope> own;
    if (c.ownThread) own.emplace();
    ff::avutil.av_log(&ctxA_, AV_LOG_ERROR, "first\n");
    ff::avutil.av_log(nullptr, AV_LOG_WARNING, "second\n");
    logger_->Log(nullptr, qv::llError, "third");
    ended.set_value();
  });
  // The main thread does not serve meanwhile, as when it waits inside the library for this thread.
  const bool returned =
      ended.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) qv::WaitServing([&] { return seen.size() >= 3; });  // let it go before failing
  worker.join();
  ASSERT_TRUE(returned) << "the thread waited for the main thread";
  EXPECT_TRUE(seen.empty());
  busy.reset();

  logger_->Log(nullptr, qv::llError, "main");
  const std::vector<std::pair<std::string, bool>> expected{
      {prefix(&ctxA_) + "first", true}, {"second", true}, {"third", true}, {"main", true}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(qv::ServeLogQueue(), 0);
}

INSTANTIATE_TEST_SUITE_P(LogBridge, LogNoWait,
                         testing::Values(NoWaitCase{"LibraryThread", false, false},
                                         NoWaitCase{"LibraryThreadMainBusy", false, true},
                                         NoWaitCase{"OwnThreadMainBusy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// CodecLock is held around library calls that log. A thread of ours that holds it and logs must
// not wait for the main thread while the main thread waits for the lock: with the guard on
// either side the two never wait for each other. Before, both sides took the plain lock and the
// pair hung for good; a watchdog ends the test program instead of letting CI wait.
struct CodecLockCase {
  const char* name;
  bool holderGuarded;  // the logging thread takes CodecLockGuard (else the plain lock)
  bool mainGuarded;    // the main thread takes CodecLockGuard (else the plain lock, not serving)
};

class LogCodecLock : public LogBridge, public testing::WithParamInterface<CodecLockCase> {};

TEST_P(LogCodecLock, HolderAndMainThreadNeverWaitForEachOther) {
  const CodecLockCase& c = GetParam();
  qv::LoopDispatcher dispatcher;
  qv::SetMainDispatcher(&dispatcher);
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::pair<std::string, bool>> seen;  // text, on the main thread
  logger_->SetOnLog([&](const void*, uint32_t, TLogLevel, const std::string& m) {
    seen.emplace_back(m, std::this_thread::get_id() == mainThread);
  });
  std::promise<void> finished;
  std::thread watchdog([f = finished.get_future()]() mutable {
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    std::fprintf(stderr, "LogCodecLock: the logging thread and the main thread wait for each "
                         "other over CodecLock\n");
    std::_Exit(1);
  });
  std::promise<void> held;
  std::atomic<bool> done{false};
  std::thread holder([&] {
    qv::OwnThreadScope own;  // an engine worker: it may wait for the main thread
    auto logInside = [&] {
      held.set_value();
      // Let the main thread reach the lock before the lines come.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ff::avutil.av_log(&ctxA_, AV_LOG_ERROR, "inside the library\n");
      logger_->Log(nullptr, qv::llError, "ours");
    };
    if (c.holderGuarded) {
      qv::CodecLockGuard lock;
      EXPECT_TRUE(qv::HoldsCodecLock());
      logInside();
    } else {
      std::lock_guard<std::recursive_mutex> lock(qv::CodecLock());
      EXPECT_FALSE(qv::HoldsCodecLock());
      logInside();
    }
    EXPECT_FALSE(qv::HoldsCodecLock());
    done = true;
    dispatcher.wake();
  });
  held.get_future().wait();
  if (c.mainGuarded) {
    qv::CodecLockGuard lock;
  } else {
    std::lock_guard<std::recursive_mutex> lock(qv::CodecLock());
  }
  qv::WaitServing([&] { return done.load(); });
  holder.join();
  qv::ServeLogQueue();
  finished.set_value();
  watchdog.join();
  const std::vector<std::pair<std::string, bool>> expected{
      {prefix(&ctxA_) + "inside the library", true}, {"ours", true}};
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(LogBridge, LogCodecLock,
                         testing::Values(CodecLockCase{"HolderGuarded", true, false},
                                         CodecLockCase{"MainThreadGuarded", false, true},
                                         CodecLockCase{"BothGuarded", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines queued while the main thread was busy reach the handler at its next serving point, with
// the thread and level they were logged with.
TEST_F(LogBridge, QueuedLinesAreServedAtTheNextServingPoint) {
  qv::LoopDispatcher dispatcher;
  qv::SetMainDispatcher(&dispatcher);
  uint32_t tid = 0;
  {
    qv::MainThreadBusyScope busy;
    std::thread([&] {
      tid = qv::CurrentThreadId();
      ff::avutil.av_log(nullptr, AV_LOG_WARNING, "one\n");
      ff::avutil.av_log(nullptr, AV_LOG_ERROR, "two\n");
    }).join();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(qv::ServeLogQueue(), 2);  // a serving point of the busy main thread
  }
  std::vector<Event> e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, "one");
  EXPECT_EQ(e[0].level, qv::llWarning);
  EXPECT_EQ(e[1].text, "two");
  EXPECT_EQ(e[1].level, qv::llError);
  for (const Event& ev : e) {
    EXPECT_EQ(ev.thread, tid);
    EXPECT_EQ(ev.sender, logger_.get());
  }
  // Off the main thread serving does nothing.
  int offMain = -1;
  std::thread([&] { offMain = qv::ServeLogQueue(); }).join();
  EXPECT_EQ(offMain, 0);
}

// A handler that throws must not unwind into the library; for Log the caller gets the error.
TEST_F(LogBridge, HandlerErrors) {
  logger_->SetOnLog([](const void*, uint32_t, TLogLevel, const std::string&) {
    throw std::runtime_error("handler failed");
  });
  ff::avutil.av_log(&ctxA_, AV_LOG_ERROR, "line\n");
  std::thread([] { ff::avutil.av_log(nullptr, AV_LOG_ERROR, "line from a worker\n"); }).join();
  EXPECT_THROW(logger_->Log(nullptr, qv::llError, "ours"), std::runtime_error);
}

}  // namespace
