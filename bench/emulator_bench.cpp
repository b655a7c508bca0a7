// How fast the emulator serves the two heavy things a client asks of it, each
// against a baseline measured in the same run:
//   1. a ranged download of a 256 MiB file with curl over TLS on loopback, against
//      curl of the same file from `openssl s_server -WWW` (same TLS stack and
//      certificate, no application logic) and against `cat` of the content file;
//   2. a listing of a folder of 100,000 entries (QueryAllFiles, pageSize 100000)
//      with curl, against curl of a static file of the same reply size from s_server.
// Run from the build folder: bench/emulator_bench [MiB]. Best of three runs each.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../emulator/wire_test_util.h"
#include "bench_util.h"
#include "support/emulator.h"
#include "support/scratch.h"

namespace {

using emu::testing::json;
using emu::testing::Wire;
namespace fs = std::filesystem;

using bench::Best;
using bench::Seconds;

// `openssl s_server -WWW` serving `dir` on a free port with the emulator's certificate.
struct PlainServer {
  pid_t pid = -1;
  int port = 0;
  PlainServer(const std::string& dir, const std::string& data) {
    port = testsupport::FreePort();
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(1);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::string cert = data + "/server.pem", key = data + "/server-key.pem",
                  p = std::to_string(port);
      execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", p.c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~PlainServer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 256;
  const int entries = 100000;
  auto e = testsupport::Emulator::Start();
  Wire wire(*e);
  std::string token = e->Session()["access_token"];
  const std::string ca = e->info().ca;
  const std::string curl = "curl -sS -o /dev/null --cacert " + ca + " ";

  // 1. Ranged download.
  std::string blob(static_cast<size_t>(mib) << 20, '\0');
  for (size_t i = 0; i < blob.size(); i += 4096) blob[i] = static_cast<char>(i >> 12);
  std::string fid = e->PutFile("/bench/blob.bin", blob)["fid"];
  blob.clear();
  blob.shrink_to_fit();
  auto dl = wire.Call("GetDownloadUrl", {{"clientId", "2455477614"}, {"fidList", {fid}}}, token);
  std::string url = dl.data.at(0).at("downloadUrl");
  std::string range = "-r 0-" + std::to_string((mib << 20) - 1) + " ";
  std::string content_dir = e->data_dir() + "/content";

  double t_emu = Best(curl + range + "'" + url + "'");
  double t_cat = Best("cat " + content_dir + "/" + fid + " > /dev/null");
  double t_plain;
  {
    PlainServer plain(content_dir, e->data_dir());
    t_plain = Best(curl + "https://127.0.0.1:" + std::to_string(plain.port) + "/" + fid);
  }
  double mb = static_cast<double>(mib << 20) / 1e6;
  printf("download %lld MiB, ranged, curl over TLS:\n", static_cast<long long>(mib));
  printf("  emulator        %7.3f s  %8.1f MB/s\n", t_emu, mb / t_emu);
  printf("  openssl s_server %6.3f s  %8.1f MB/s   emulator/s_server time ratio %.2f\n", t_plain,
         mb / t_plain, t_emu / t_plain);
  printf("  cat             %7.3f s  %8.1f MB/s   emulator/cat time ratio %.2f\n", t_cat,
         mb / t_cat, t_emu / t_cat);

  // 2. Listing of a folder of 100,000 entries.
  std::string dir = e->MakeDir("/many")["id"];
  for (int start = 0; start < entries; start += 10000) {
    json batch = json::array();
    for (int i = start; i < start + 10000; ++i) {
      batch.push_back({{"path", "/many/file-" + std::to_string(i) + ".txt"}, {"content", "x"}});
    }
    e->Call("POST", "/_emu/files", batch.dump());
  }
  json params{{"clientId", "2455477614"},
              {"spaceType", "0"},
              {"parentDirectoryId", dir},
              {"pageSize", entries}};
  auto check = wire.Call("QueryAllFiles", params, token);
  if (check.code != "0000" || check.data["files"].size() != static_cast<size_t>(entries)) {
    fprintf(stderr, "listing came back wrong: %s\n", check.code.c_str());
    return 1;
  }
  std::string work = e->data_dir() + "/bench";
  fs::create_directories(work);
  // A fresh envelope per run: time stamps must stay current.
  double t_list = 1e9;
  size_t reply_size = 0;
  for (int i = 0; i < 3; ++i) {
    std::ofstream(work + "/env.json") << wire.Envelope("QueryAllFiles", params, token).dump();
    std::string cmd = "curl -sS -o " + work + "/reply.json --cacert " + ca +
                      " -H 'Accesstoken: " + token + "' --data-binary @" + work + "/env.json " +
                      e->info().service + "/zohome/dispatcher";
    t_list = std::min(t_list, Seconds(cmd));
    reply_size = fs::file_size(work + "/reply.json");
  }
  double t_static;
  {
    PlainServer plain(work, e->data_dir());
    t_static = Best(curl + "https://127.0.0.1:" + std::to_string(plain.port) + "/reply.json");
  }
  printf("listing of %d entries (reply %.1f MB), curl over TLS:\n", entries,
         static_cast<double>(reply_size) / 1e6);
  printf("  emulator        %7.3f s\n", t_list);
  printf("  s_server, same bytes as a file %7.3f s   emulator/s_server time ratio %.2f\n", t_static,
         t_list / t_static);
  return 0;
}
