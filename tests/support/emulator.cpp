/*
 * Runs the emulator as a child process and drives it over HTTPS. Start prepares the data folder
 * and calls Launch, which forks, waits for one line of JSON on the child's stdout and keeps the
 * addresses from it in info_. The control methods go through Call, which takes its port and CA
 * from info_. Restart reads the old ports from info_ before Launch fills it anew, so addresses
 * handed out earlier stay valid. pid_ is above zero just while there is a child to stop and reap.
 */
#include "support/emulator.h"
#include "support/scratch.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/settings.h"

namespace testsupport {

// Works on the first account in state.json. With nextId 100 and n = 3 the entries get the ids
// "100" to "102", and 103 is written back so that ids given out later do not clash. Members from
// entry(i) replace the defaults, the id included.
void AddEntries(const std::string& data_dir, const std::string& parent, int n,
                const std::function<nlohmann::json(int)>& entry) {
  const std::string file = data_dir + "/state.json";
  nlohmann::json state = nlohmann::json::parse(ReadText(file));
  int64_t next = state["nextId"];
  nlohmann::json& entries = state["accounts"][0]["entries"];
  for (int i = 0; i < n; ++i) {
    nlohmann::json e = {{"id", std::to_string(next++)}, {"parent", parent}, {"type", 1}, {"size", 0},
                        {"fid", ""}, {"time", "20240102030405"}, {"fileType", "5"}};
    e.update(entry(i));
    entries.push_back(e);
  }
  state["nextId"] = next;
  WriteText(file, state.dump());
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace fs = std::filesystem;

namespace {

std::string EmulatorBinary() {
  const char* env = std::getenv("ZOLANFS_EMULATOR");
  if (env && *env) return env;
  return std::string(ZOLANFS_BINARY_DIR) + "/emulator/zolan-emulator";
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Reads one line from `fd`, waiting at most `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("emulator: no ready line in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again, so interruptions do not stretch the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading single bytes takes nothing beyond the newline. A result of 0 means that no process
    // holds the write end any more.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("emulator: exited before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::unique_ptr<Emulator> Emulator::Start(const std::string& data_dir) {
  std::unique_ptr<Emulator> e(new Emulator());
  if (data_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zolan-emu-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    e->data_dir_ = tmpl;
    e->own_data_dir_ = true;
  } else {
    fs::create_directories(data_dir);
    e->data_dir_ = data_dir;
  }
  // Port 0 asks for free ports. If Launch throws, the unique_ptr runs the destructor, which
  // removes a temporary folder made above; a folder the caller named is kept.
  e->Launch(0, 0, 0);
  return e;
}

Emulator::~Emulator() {
  Stop();
  if (own_data_dir_) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
}

void Emulator::Launch(int port, int control_port, int collector_port) {
  std::string bin = EmulatorBinary();
  std::vector<std::string> args = {bin,
                                   "--data",
                                   data_dir_,
                                   "--port",
                                   std::to_string(port),
                                   "--control-port",
                                   std::to_string(control_port),
                                   "--collector-port",
                                   std::to_string(collector_port)};
  // These pointers reach into args, which must stay unchanged until execv. The list is built
  // before the fork so that the child allocates nothing: another thread could have held the
  // allocator's lock at that moment.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Taken before the fork for the child's check: the death signal covers only a parent that dies
  // after prctl, so a changed parent id shows that it died earlier. The kernel ties the signal to
  // the forking thread, so call Start and Restart from a thread that outlives the emulator.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The emulator goes with the test process, also when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end, a child that died early would give no end of file, and
  // ReadLine would wait the full 90 seconds.
  close(out[1]);
  pid_ = pid;
  std::string line;
  try {
    // Sanitizer builds and the first certificate take a moment.
    // A large saved tree takes a while to load on a busy machine.
    line = ReadLine(out[0], std::chrono::seconds(90));
  } catch (...) {
    close(out[0]);
    Stop();
    throw;
  }
  close(out[0]);
  auto j = nlohmann::json::parse(line);
  info_ =
      EmulatorInfo{j.at("service"), j.at("upload"), j.at("control"), j.at("collector"), j.at("ca")};
}

void Emulator::Stop() {
  // Makes a second Stop harmless and keeps -1 away from kill, which would take it as every process
  // it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {  // 10 s, then it is killed
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so the wait after it can block without a limit of its own.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Emulator::Restart() {
  int port = PortOf(info_.service);
  int control_port = PortOf(info_.control);
  int collector_port = PortOf(info_.collector.substr(0, info_.collector.size() - 1));
  Stop();
  Launch(port, control_port, collector_port);
}

// The reload comes last so that it finds all four variables. They belong to the whole process and
// stay set after this object is gone.
void Emulator::ExportSettings() const {
  setenv("ZOLANFS_SERVICE_URL", info_.service.c_str(), 1);
  setenv("ZOLANFS_UPLOAD_URL", info_.upload.c_str(), 1);
  setenv("ZOLANFS_LOG_COLLECTOR_URL", info_.collector.c_str(), 1);
  setenv("ZOLANFS_CA_FILE", info_.ca.c_str(), 1);
  platform::ReloadSettings();
}

// The path must arrive with its query already encoded. A method other than GET, POST or PUT is
// sent as DELETE, and the body goes out with POST and PUT only. An empty reply gives a null JSON
// value.
nlohmann::json Emulator::Call(const std::string& method, const std::string& path,
                              const std::string& body) {
  httplib::SSLClient cli("127.0.0.1", PortOf(info_.control));
  cli.set_ca_cert_path(info_.ca.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_read_timeout(std::chrono::seconds(60));
  httplib::Result r = method == "GET"    ? cli.Get(path)
                      : method == "POST" ? cli.Post(path, body, "application/json")
                      : method == "PUT"  ? cli.Put(path, body, "application/octet-stream")
                                         : cli.Delete(path);
  if (!r)
    throw std::runtime_error("emulator " + method + " " + path + ": " +
                             httplib::to_string(r.error()));
  if (r->status != 200) {
    throw std::runtime_error("emulator " + method + " " + path + ": status " +
                             std::to_string(r->status) + " " + r->body);
  }
  return r->body.empty() ? nlohmann::json() : nlohmann::json::parse(r->body);
}

nlohmann::json Emulator::Session() { return Call("POST", "/_emu/session", ""); }

nlohmann::json Emulator::PutFile(const std::string& path, const std::string& content) {
  // Encoding keeps a '&', '#' or space in the name from ending or splitting the parameter.
  return Call("PUT", "/_emu/files?path=" + httplib::detail::encode_query_param(path), content);
}

nlohmann::json Emulator::MakeDir(const std::string& path) {
  return Call("POST", "/_emu/dirs?path=" + httplib::detail::encode_query_param(path), "");
}

void Emulator::Remove(const std::string& id) {
  Call("DELETE", "/_emu/files?id=" + httplib::detail::encode_query_param(id), "");
}

nlohmann::json Emulator::PutRaw(const std::string& parent, const std::string& name, int type,
                                int64_t size, const std::string& listed_id) {
  nlohmann::json body{{"parent", parent}, {"name", name}, {"type", type}, {"size", size}};
  // The member is left out rather than sent empty when no id was asked for.
  if (!listed_id.empty()) body["listedId"] = listed_id;
  return Call("POST", "/_emu/raw", body.dump());
}

nlohmann::json Emulator::Tree() { return Call("GET", "/_emu/tree", ""); }
void Emulator::Expire() { Call("POST", "/_emu/expire", ""); }
void Emulator::Fault(const nlohmann::json& fault) { Call("POST", "/_emu/faults", fault.dump()); }
void Emulator::ClearFaults() { Call("DELETE", "/_emu/faults", ""); }
void Emulator::Release() { Call("POST", "/_emu/release", ""); }
nlohmann::json Emulator::Requests() { return Call("GET", "/_emu/requests", ""); }
nlohmann::json Emulator::Collector() { return Call("GET", "/_emu/collector", ""); }
void Emulator::SetNetwork(const std::string& mode) {
  Call("POST", "/_emu/network", nlohmann::json{{"mode", mode}}.dump());
}

}  // namespace testsupport
