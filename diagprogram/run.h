// The run loop: an inspect run or a test run from start to its complete result files, with
// progress in the status file and an abort check.
#pragma once

#include <atomic>
#include <string>

#include "diagprogram/exchange.h"
#include "diagprogram/messages.h"

namespace diag::program {

struct RunOptions {
  ExchangePaths paths;
  Language language = Language::english;
  std::string workingDirectory;  // ends in '/'; relative request paths are found there
  std::string sysRoot;           // prefix of /sys and /proc for the machine readers
  // Set from outside (SIGTERM); the run stops as if "AbortTesting" had been asked.
  const std::atomic<bool>* terminate = nullptr;
};

// Writes the configuration record at `recordPath` and the catalog. Returns 0 on success.
int RunInspect(const RunOptions& options, const std::string& recordPath);

// Runs the tests of the request file. Returns 0 when the run ended with complete results
// (passed, failed or aborted), 1 on a run-level error.
int RunTests(const RunOptions& options, const std::string& requestPath);

}  // namespace diag::program
