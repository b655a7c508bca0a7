// The local web server's answer time: a browser keeps its connection and the
// page polls the API over it, so what counts is a request on a kept-alive
// connection. Baseline in the same run: the first request, which pays for
// opening the connection as well.
//
//   shell_ui_bench [REQUESTS]   (20)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "shell/engine.h"
#include "support/scratch.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int port = testsupport::FreePort();
  router::Engine engine(port);
  engine.Handle("GET", "/api/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\",\"used\":12345,\"total\":67890}", "application/json");
  });
  std::string error;
  if (!engine.Bind(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::thread serving([&] { engine.Serve(); });

  // One curl, one connection, `n` requests; curl's own time for each.
  std::string cmd = "curl -s -w '%{time_total}\\n'";
  const std::string url = " -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/api/info";
  for (int i = 0; i < n; ++i) cmd += url;
  std::istringstream out(bench::Output(cmd));
  std::vector<double> times;
  for (double t; out >> t;) times.push_back(t);
  engine.Stop();
  serving.join();
  if (static_cast<int>(times.size()) != n) {
    std::fprintf(stderr, "curl answered %zu times of %d\n", times.size(), n);
    return 1;
  }

  const double first = times[0];
  std::vector<double> kept(times.begin() + 1, times.end());
  std::sort(kept.begin(), kept.end());
  const double median = kept[kept.size() / 2];
  std::printf("UI request: first (new connection) %.2f ms, kept-alive median %.2f ms of %d, worst %.2f ms\n",
              first * 1e3, median * 1e3, n - 1, kept.back() * 1e3);
  std::printf("kept-alive / first: %.2f (a request on an open connection should take no longer)\n",
              median / first);
  return 0;
}
