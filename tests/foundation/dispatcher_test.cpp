// Main-thread delivery: workers block until the main thread has run their call.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/dispatcher.h"

namespace {

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override { qv::SetMainDispatcher(&dispatcher_); }
  void TearDown() override { qv::SetMainDispatcher(nullptr); }
  qv::LoopDispatcher dispatcher_;
  const std::thread::id main_ = std::this_thread::get_id();
};

TEST_F(DispatcherTest, CallsOfManyWorkersRunOnTheMainThread) {
  constexpr int kWorkers = 4, kCalls = 50;
  int counter = 0;  // touched on the main thread only
  std::atomic<bool> offMain{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int seen = -1;
        qv::RunOnMainThread([&] {
          if (std::this_thread::get_id() != main_) offMain = true;
          seen = ++counter;
        });
        if (seen <= 0) offMain = true;  // returned before the call ran
      }
      ++finished;
      dispatcher_.wake();
    });
  qv::WaitServing([&] { return finished == kWorkers; });
  for (auto& t : workers) t.join();
  EXPECT_EQ(counter, kWorkers * kCalls);
  EXPECT_FALSE(offMain);
}

TEST_F(DispatcherTest, ErrorOfTheCallReachesTheWorker) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      qv::RunOnMainThread([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
    dispatcher_.wake();
  });
  qv::WaitServing([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST_F(DispatcherTest, MainThreadRunsItsOwnCallsAtOnce) {
  bool inner = false;
  std::thread::id where;
  qv::RunOnMainThread([&] {
    qv::RunOnMainThread([&] {
      inner = true;
      where = std::this_thread::get_id();
    });
  });
  EXPECT_TRUE(inner);
  EXPECT_EQ(where, main_);
  EXPECT_EQ(dispatcher_.servePending(), 0);
}

// A worker that waits for another worker does not serve deliveries, and it need not: its wait ends
// once the other's call has run on the main thread.
TEST_F(DispatcherTest, WaitOffTheMainThreadEndsWithoutServing) {
  std::atomic<bool> delivered{false}, waiterDone{false};
  std::thread deliverer([&] { qv::RunOnMainThread([&] { delivered = true; }); });
  std::thread waiter([&] {
    qv::WaitServing([&] { return delivered.load(); });
    waiterDone = true;
    dispatcher_.wake();
  });
  qv::WaitServing([&] { return waiterDone.load(); });
  deliverer.join();
  waiter.join();
  EXPECT_TRUE(delivered);
}

// Posting never waits, on any thread; the calls run on the main thread when it serves, in the
// order they were handed over together with the waiting calls.
TEST_F(DispatcherTest, PostedCallsRunLaterInOrder) {
  std::vector<int> order;  // main thread only
  std::atomic<bool> offMain{false};
  auto note = [&](int n) {
    return [&, n] {
      if (std::this_thread::get_id() != main_) offMain = true;
      order.push_back(n);
    };
  };
  dispatcher_.post(note(1));  // from the main thread too: not inside the call
  EXPECT_TRUE(order.empty());
  std::thread([&] { dispatcher_.post(note(2)); }).join();  // returns without the main thread
  std::atomic<bool> invoked{false};
  std::thread waiter([&] {
    qv::RunOnMainThread(note(3));
    invoked = true;
    dispatcher_.wake();
  });
  qv::WaitServing([&] { return invoked.load(); });
  waiter.join();
  dispatcher_.post([] { throw std::runtime_error("dropped"); });
  dispatcher_.post(note(4));
  EXPECT_EQ(dispatcher_.servePending(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(offMain);
}

TEST(DispatcherNone, CallsRunOnTheCallingThread) {
  qv::SetMainDispatcher(nullptr);
  std::thread::id where;
  std::thread([&] { qv::RunOnMainThread([&] { where = std::this_thread::get_id(); }); }).join();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_NE(where, std::thread::id());
}

}  // namespace
