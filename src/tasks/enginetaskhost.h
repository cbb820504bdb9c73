// The engine component as task preparation and the task list use it.
#pragma once

#include "engine/component.h"
#include "tasks/taskengine.h"

namespace qv {

// Adapts a TCustomFFmpegEngine to the TTaskEngine interface that task preparation and the task
// list call. Each override forwards to the engine method of the same purpose, passing the option
// structs by address where the engine takes pointers, and returns the engine's result unchanged.
// The host keeps only a reference, so the engine must outlive it. Engine() hands back that same
// engine for calls the interface does not cover.
class EngineTaskHost : public TTaskEngine {
 public:
  explicit EngineTaskHost(TCustomFFmpegEngine& engine) : engine_(engine) {}

  int32_t AddInput(const std::string& fileName, const TInputOptions& options) override {
    return engine_.AddInput(fileName, &options);
  }
  int32_t AddProbedInput(const std::string& fileName, const TInputOptions& options,
                         AVFormatContext* probed, const std::string& probedFormat) override {
    return engine_.AddProbedInput(fileName, &options, probed, probedFormat);
  }
  std::string CheckOutput(const TOutputOptions& options) override {
    return engine_.CheckOutputOptions(options);
  }
  bool SetOutput(int32_t index, const std::string& fileName,
                 const TOutputOptions& options) override {
    return engine_.SetOutput(index, fileName, &options);
  }
  void RemoveJob(int32_t index) override { engine_.RemoveJob(index); }
  void ClearJobs() override { engine_.ClearJobs(); }
  int32_t JobCount() override { return engine_.JobCount(); }
  AVFormatContext* JobInputContext(int32_t index) override {
    return engine_.JobInputContext(index);
  }
  std::string LastError() override { return engine_.LastError(); }

  TCustomFFmpegEngine& Engine() { return engine_; }

 private:
  TCustomFFmpegEngine& engine_;  // fixed; owned by the host
};

}  // namespace qv
