// zolan-emulator --data DIR [--port N] [--control-port C] [--collector-port M] [--url-ttl SECONDS]
// Prints one JSON line when ready and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "server.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: zolan-emulator --data DIR [--port N] [--control-port C] [--collector-port M]"
          " [--url-ttl SECONDS]\n");
  return 2;
}

// Accepts a whole decimal string within [lo, hi]; "80x" fails because strtoll stops at the x. An
// overflowing value saturates and so falls outside the ranges used here. On failure *out is left
// alone.
bool Number(const char* s, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  emu::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone is refused, and argv[i + 1]
    // below is always a real argument.
    if (i + 1 >= argc) return Usage();
    long long v = 0;
    if (a == "--data") {
      o.data_dir = argv[++i];
    } else if (a == "--port" && Number(argv[i + 1], 0, 65535, &v)) {
      o.port = static_cast<int>(v), ++i;
    } else if (a == "--control-port" && Number(argv[i + 1], 0, 65535, &v)) {
      o.control_port = static_cast<int>(v), ++i;
    } else if (a == "--collector-port" && Number(argv[i + 1], 0, 65535, &v)) {
      o.collector_port = static_cast<int>(v), ++i;
    } else if (a == "--url-ttl" && Number(argv[i + 1], 1, 10LL * 365 * 24 * 3600, &v)) {
      o.url_ttl = v, ++i;
    } else {
      return Usage();
    }
  }
  if (o.data_dir.empty()) return Usage();
  while (o.data_dir.size() > 1 && o.data_dir.back() == '/') o.data_dir.pop_back();

  // Every thread inherits the blocked set; the signals are taken here by sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a socket whose peer has closed could end the process; now the write
  // fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  auto service = emu::Service::Start(o);
  if (!service) {
    fprintf(stderr, "zolan-emulator: %s\n", service.error().message().c_str());
    return 1;
  }
  // std::endl flushes, so a parent process reading through a pipe sees the line at once.
  std::cout << (*service)->ReadyLine() << std::endl;

  int sig = 0;
  // Blocks until a stop signal arrives; Stop() then ends the listeners, and Wait() joins their
  // threads before it flushes the store.
  sigwait(&stop_signals, &sig);
  (*service)->Stop();
  (*service)->Wait();
  return 0;
}
