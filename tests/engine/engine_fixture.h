// Shared set-up of the engine tests: the engine's libraries, a captured log and one job.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job.h"
#include "media/ffloader.h"
#include "media/fflogger.h"

namespace qv::test {

class EngineTest : public ::testing::Test {
 protected:
  struct Line {
    TLogLevel level;
    std::string text;
  };

  void SetUp() override {
    ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
    LoggerInstance().SetLogLevel(llVerbose);
    LoggerInstance().SetOnLog([this](const void*, uint32_t, TLogLevel level, const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, m});
    });
    job.Reset();
  }
  void TearDown() override { LoggerInstance().SetOnLog(nullptr); }

  // True when a line of that level containing text was logged.
  bool Logged(TLogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line& l : lines_)
      if (l.level == level && l.text.find(text) != std::string::npos) return true;
    return false;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> LinesAt(TLogLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_)
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  // The message of the FFmpegException fn throws; "" when it throws none.
  static std::string ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const FFmpegException& e) {
      return e.what();
    }
    return "";
  }

  TCustomFFmpeg job;

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace qv::test
