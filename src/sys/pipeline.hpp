// Two children joined through the helper: the producer's standard output is read here, kept in a
// file as it passes and written on to the consumer's standard input. Thread-safe; a run blocks its
// caller until both children have ended and every pipe is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"

namespace sys {

struct PipelinePlan {
  std::vector<std::string> producer;     // argv; argv[0] a path, or a name looked up on PATH
  std::vector<std::string> producerEnv;  // "NAME=value" for the producer only, as runCombined's
  std::vector<std::string> consumer;     // argv of the child fed the producer's output
  std::string keptPath;                  // created (0600) or truncated; every byte that passed
  port::StopToken stop;                  // ends both process groups as runCombined ends one
  OutputSink onProducerOutput;           // the producer's standard error, as it arrives
  OutputSink onConsumerOutput;           // the consumer's standard output, as it arrives
  std::function<void()> onProducerEnd;   // the producer's standard output has ended
};

struct PipelineResult {
  std::string producerOutput;  // its standard error, kept as runCombined keeps output
  base::Status producerStatus;
  std::string consumerOutput;  // the consumer's standard error, kept likewise
  base::Status consumerStatus;
  base::Status keptStatus;     // an error writing the kept file; the run then ends both
  int64_t passed = 0;          // bytes of the producer's standard output, all in the kept file
  bool consumerTookAll = false;  // every byte reached the consumer before it closed its input
};

// Runs both, each leading a process group of its own, the producer's standard input the null
// device; neither gets any other descriptor. A consumer that stops reading holds the producer
// back (nothing is buffered here beyond one read); one that ends early lets the producer run on
// into the kept file. Both are reaped on every way out; a start failure of either is its status.
PipelineResult runPipeline(const PipelinePlan& plan);

}  // namespace sys
