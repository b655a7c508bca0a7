// Helpers of the benchmarks: whole commands timed, best of a few runs, their
// output, a process's memory, and the end of a mounted drive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/types.h>

#include <csignal>

#include "support/process.h"

namespace bench {

// `n` random lowercase hexadecimal digits (upload ids).
inline std::string RandomHex(std::mt19937_64& gen, size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789abcdef"[gen() & 15];
  return s;
}

// A double-quoted value of a curl config file.
inline std::string Quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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

// The fastest of `rounds` runs of each of two measures, taken in turns: a
// machine that grows busier or quieter meanwhile weighs on both alike, where
// a block of runs of one then a block of the other would put the change on one
// side of the ratio.
struct Pair {
  double a = 1e9, b = 1e9;
};
template <class A, class B>
Pair BestInTurns(A measure_a, B measure_b, int rounds = 5) {
  Pair best;
  for (int i = 0; i < rounds; ++i) {
    best.a = std::min(best.a, measure_a());
    best.b = std::min(best.b, measure_b());
  }
  return best;
}

// What the shell command printed on standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char chunk[4096];
  size_t n;
  while (p && (n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  if (p) pclose(p);
  return out;
}

// Seconds since `t0`.
inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The number of stored upload documents (NAME.json) in the queue folder `dir`.
inline size_t QueueDocuments(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") ++n;
  }
  return n;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when it is missing.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Stops the program that mounts the drive at `mnt` (SIGTERM) and waits up to
// `limit` for it to end cleanly; false when it does not, with the folder
// unmounted lazily and a line on stderr.
inline bool StopDrive(testsupport::Child& drive, const std::string& mnt, std::chrono::seconds limit) {
  drive.Signal(SIGTERM);
  auto rc = drive.Wait(limit);
  if (rc && *rc == 0) return true;
  Output("fusermount3 -u -z " + mnt);
  fprintf(stderr, "the drive did not unmount cleanly\n");
  return false;
}

}  // namespace bench
