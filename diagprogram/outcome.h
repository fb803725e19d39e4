// Pieces every device test uses: its clock against the time bound, the abort check, progress,
// and the outcome records.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "diagprogram/device_tests.h"

namespace diag::program {

using Clock = std::chrono::steady_clock;

// Measures one test against its time bound. The deadline is fixed when the Timer is made, and only
// a reference to the context is kept, so the context must outlive the Timer.
class Timer {
 public:
  explicit Timer(const TestContext& context)
      : context(context), start(Clock::now()), deadline(start + context.duration) {}
  bool expired() const { return Clock::now() >= deadline; }
  // Without a shouldStop callback a test is never told to stop.
  bool stopped() const { return context.shouldStop && context.shouldStop(); }
  // Elapsed milliseconds as a share of the duration count, which the run loop sets in
  // milliseconds. The total is floored at 1 so a zero duration cannot divide by zero. For example,
  // 7500 ms of 30000 gives 25, and overruns clamp to 100.
  int percent() const {
    const auto total = std::max<std::int64_t>(1, context.duration.count());
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<int>(std::clamp<std::int64_t>(spent * 100 / total, 0, 100));
  }
  void report(int value) const {
    if (context.progress) context.progress(value);
  }
  // Floored at one millisecond so a rate divided by it stays finite right after the start.
  double seconds() const {
    return std::max(1e-3, std::chrono::duration<double>(Clock::now() - start).count());
  }

  const TestContext& context;
  Clock::time_point start;
  Clock::time_point deadline;
};

// Starts with exactly one failure; callers may append more to outcome.failures.
inline TestOutcome Failed(ErrorId id, std::string detail) {
  TestOutcome outcome;
  outcome.result = TestResult::failed;
  outcome.failures.push_back({id, std::move(detail)});
  return outcome;
}

inline TestOutcome Aborted() {
  TestOutcome outcome;
  outcome.result = TestResult::aborted;
  return outcome;
}

// Sets only the summary; the result keeps TestOutcome's default.
inline TestOutcome Passed(std::string summary) {
  TestOutcome outcome;
  outcome.summary = std::move(summary);
  return outcome;
}

inline std::string SystemErrorText(int error) {
  return std::strerror(error);
}

}  // namespace diag::program
