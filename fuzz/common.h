// Shared pieces of the fuzzing targets: a scratch home so that nothing a
// target writes (configuration, key file, logs) reaches the real one, and a
// check that stops the run with a message libFuzzer records.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Points HOME and the XDG folders at a fresh temporary folder (once).
inline const std::string& ScratchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/zolanfs-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    std::string h = dir;
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
    return h;
  }();
  return home;
}

// A property the input broke: report it and crash so the input is kept.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, const std::string& what) {
  if (!ok) Broken(what);
}

}  // namespace fuzz
