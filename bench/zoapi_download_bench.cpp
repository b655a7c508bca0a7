// How fast Download fills a slice buffer: a 4 MiB range of a file served by the
// emulator over TLS on loopback, against curl fetching the same range from the
// same address in the same run. Both fetch the range `reps` times over one kept
// connection (curl is given the address `reps` times in one invocation), so
// process start and handshake weigh alike on both sides. Best of three rounds.
//
// Build with -DCMAKE_BUILD_TYPE=Release (sanitizers off) and run from the build
// folder: bench/zoapi_download_bench [reps]. Prints ours/curl as a throughput ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/emulator.h"
#include "support/scratch.h"
#include "wire/http.h"
#include "zoapi/zolan.h"

namespace {

constexpr int64_t kSlice = 4 << 20;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  testsupport::ScratchHome home;
  auto e = testsupport::Emulator::Start();
  e->ExportSettings();
  zoapi::Zolan client;
  client.SetAccessToken(e->Session()["access_token"]);

  std::string blob(static_cast<size_t>(2 * kSlice), '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string fid = e->PutFile("/bench/blob.bin", blob)["fid"];
  const int64_t first = kSlice, last = 2 * kSlice - 1;

  zoapi::BzAttr attr;
  {
    buf::Zobuf warm(2, kSlice);  // fetches and keeps the address, opens the connection
    if (!client.Download("/bench/blob.bin", fid, first, last, warm, attr).ok() ||
        warm.Len() != static_cast<size_t>(kSlice)) {
      fprintf(stderr, "download failed\n");
      return 1;
    }
  }
  const std::string url = attr.GetDownLoadUrl();

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
      buf::Zobuf b(2, kSlice);
      if (!client.Download("/bench/blob.bin", fid, first, last, b, attr).ok()) return 1;
    }
    ours = std::min(ours, Since(t0) / reps);

    std::string cmd = "curl -sS --cacert " + e->info().ca + " -r " + std::to_string(first) + "-" +
                      std::to_string(last);
    for (int i = 0; i < reps; ++i) cmd += " -o /dev/null '" + url + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs = std::min(theirs, Since(t0) / reps);
  }
  const double mb = static_cast<double>(kSlice) / 1e6;
  printf("4 MiB range into a slice buffer, %d fetches per round, best of 3:\n", reps);
  printf("  Download  %7.2f ms  %8.1f MB/s\n", ours * 1e3, mb / ours);
  printf("  curl      %7.2f ms  %8.1f MB/s\n", theirs * 1e3, mb / theirs);
  printf("  throughput ratio Download/curl %.2f (goal >= 0.90)\n", theirs / ours);
  zoapi::CloseIdleConnections();
  return 0;
}
