// What task preparation and the task list need of the engine component: creating a job from a
// source and an output, and removing jobs again. The component's operations of the same names
// stand behind it (see EngineTaskHost); the names and failure values are the component's own.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

struct AVFormatContext;

namespace qv {

class TTaskEngine {
 public:
  virtual ~TTaskEngine() = default;
  // The new job's index, or -1 with the reason in LastError.
  virtual int32_t AddInput(const std::string& fileName, const TInputOptions& options) = 0;
  // AddInput for a file a prober has just opened and analysed: `probed` is that context (the
  // call owns it in every case), `probedFormat` the demuxer name it was opened with ("" when
  // detected). The job may take the context over instead of opening the file again.
  virtual int32_t AddProbedInput(const std::string& fileName, const TInputOptions& options,
                                 AVFormatContext* probed, const std::string& probedFormat) = 0;
  // The reason the engine would refuse these output settings (a frame size, rate or option that
  // does not parse), found without opening or creating anything; empty when it takes them.
  virtual std::string CheckOutput(const TOutputOptions& options) = 0;
  // False with the reason in LastError; the job then stays in the list.
  virtual bool SetOutput(int32_t index, const std::string& fileName,
                         const TOutputOptions& options) = 0;
  // Frees job `index`; the later jobs move up by one.
  virtual void RemoveJob(int32_t index) = 0;
  virtual void ClearJobs() = 0;
  virtual int32_t JobCount() = 0;
  // The job's first opened input, or null.
  virtual AVFormatContext* JobInputContext(int32_t index) = 0;
  virtual std::string LastError() = 0;
};

}  // namespace qv
