// Timing helpers of the benchmarks: whole commands, best of a few runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Seconds the shell command took; a failing command ends the benchmark.
inline double Seconds(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    std::exit(1);
  }
  return s;
}

// The fastest of `runs` runs: the least disturbed by a busy machine.
inline double Best(const std::string& cmd, int runs = 3) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(cmd));
  return best;
}

}  // namespace bench
