/*
 * Runs the zolanfs binary as a child process in a scratch home and drives it over its local HTTP
 * API, with helpers that save, load and check files from outside. The constructor picks a port and
 * writes web.json; Start must come before Get, Post, SignIn and Mount, as they need a serving
 * program and its key file. Kill and Stop keep the scratch files and wait for the port, so Start
 * can follow on the same state. The run counter names each run's output files, which Mark and
 * Since use to pick out what a step logged.
 */
#include "faults/running_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace faults {

Timed Sh(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = testsupport::RunShell(cmd, std::chrono::seconds(300));
  return {out.rc, out.text, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// Matches the strerror text inside the output, so a command that prints the error but exits with 0
// does not count.
bool Says(const Timed& t, int err) { return t.rc != 0 && t.text.find(std::strerror(err)) != std::string::npos; }

using nlohmann::json;
using testsupport::Eventually;
using testsupport::IsDriveMounted;
using testsupport::ReadText;
using testsupport::WriteText;

namespace {

// The added "/" keeps a sibling out: for root /tmp/a, /tmp/a/X matches but /tmp/ab/X does not, nor
// does /tmp/a itself.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> out;
  std::ifstream in("/proc/mounts");
  std::string dev, mp, rest;
  // getline takes the remaining fields, so the next round starts at the next mount's device.
  while (in >> dev >> mp && std::getline(in, rest))
    if (mp.rfind(root + "/", 0) == 0) out.push_back(mp);
  return out;
}

// Whether a server could listen on `port` (as the program does, with SO_REUSEADDR).
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is enough to learn whether the address is taken; nothing listens here.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

RunningProgram::RunningProgram(testsupport::ScratchHome& home, testsupport::Emulator& emu, json web,
                               std::vector<std::pair<std::string, std::string>> env)
    : home_(home), emu_(emu), port_(testsupport::FreePort()), env_(std::move(env)) {
  root_ = home.root() + "/program";
  bin_ = root_ + "/bin";
  cwd_ = root_ + "/cwd";
  opened_ = root_ + "/opened";
  // No desktop here: the opener notes what the program opens.
  WriteText(bin_ + "/xdg-open", "#!/bin/sh\necho \"$1\" >> " + opened_ + "\n");
  chmod((bin_ + "/xdg-open").c_str(), 0755);
  WriteText(cwd_ + "/static/index.html", "<p>page</p>");
  json file = {{"port", port_}};
  // Keys in `web` win over the default. The port kept for clients stays the one chosen above, so
  // `web` should not carry another.
  file.update(web);
  WriteText(home.config() + "/zolanfs/web.json", file.dump());
}

RunningProgram::~RunningProgram() {
  if (child_ && child_->Running()) {
    child_->Signal(SIGTERM);  // unmounts on the way out
    child_->Wait(std::chrono::seconds(30));
  }
  // The child goes before the mounts are lifted, so no program is left serving them.
  child_.reset();
  // A killed run leaves its dead mount in the table. The lazy -z detaches it even while something
  // still holds it open.
  for (const auto& mp : MountsUnder(home_.root())) std::system(("fusermount3 -u -z '" + mp + "' 2>/dev/null").c_str());
}

void RunningProgram::Start() {
  // Taken before the launch: the file keeps the lines of earlier runs, so only growth shows that
  // this run opened its page.
  const size_t opened_before = ReadText(opened_).size();
  testsupport::ChildOptions o;
  o.cwd = cwd_;
  ++runs_;
  o.stdout_path = root_ + "/out." + std::to_string(runs_);
  o.stderr_path = root_ + "/err." + std::to_string(runs_);
  o.env = env_;
  // The fake opener's folder comes first, so it is found ahead of a real xdg-open.
  o.env.emplace_back("PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  // The new process is launched before the old Child is released, so an earlier run must have
  // ended through Kill or Stop, or both would want the same port.
  child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{ZOLANFS_BINARY_DIR "/src/shell/zolanfs"}, o);
  httplib::Client c("127.0.0.1", port_);
  // Any HTTP reply will do, even an error status; only a failed connection or exchange keeps the
  // wait going.
  if (!Eventually([&] { return static_cast<bool>(c.Get("/static/none")); }, std::chrono::seconds(30)))
    throw std::runtime_error("zolanfs does not serve: " + ReadText(o.stdout_path) + ReadText(o.stderr_path));
  if (!Eventually([&] { return ReadText(opened_).size() > opened_before; }, std::chrono::seconds(60)))
    throw std::runtime_error("zolanfs did not end its start-up check: " + ReadText(o.stderr_path));
}

// SIGKILL gives the program no chance to unmount, so a mounted drive stays behind as a dead mount
// for the next run or the destructor.
void RunningProgram::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  if (!child_->Wait(std::chrono::seconds(30))) throw std::runtime_error("zolanfs outlived SIGKILL");
  // The next start needs the port: it is free once the kernel has closed the
  // dead process's sockets.
  if (!Eventually([&] { return PortFree(port_); }, std::chrono::seconds(30)))
    throw std::runtime_error("the killed zolanfs's port stays taken");
}

void RunningProgram::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!child_->Wait(std::chrono::seconds(60))) throw std::runtime_error("zolanfs outlived SIGTERM by a minute");
  if (!Eventually([&] { return PortFree(port_); }, std::chrono::seconds(30)))
    throw std::runtime_error("the stopped zolanfs's port stays taken");
}

bool RunningProgram::Running() { return child_ && child_->Running(); }

namespace {

// A client as the user's own scripts have it: the key from the user's 0600
// secret file in its header.
httplib::Client KeyedClient(int port, const std::string& config_dir) {
  // Read anew for each client. The trailing newline is cut because a header value cannot hold one.
  std::string key = ReadText(config_dir + "/zolanfs/ui-secret");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-Zolanfs-Key", key}});
  c.set_read_timeout(std::chrono::seconds(90));
  return c;
}

}  // namespace

json RunningProgram::Get(const std::string& path) {
  httplib::Client c = KeyedClient(port_, home_.config());
  auto r = c.Get(path);
  if (!r || r->status != 200) return json();
  // Without exceptions, a body that is not JSON gives a discarded value, which is_null() does not
  // report; DataOf turns it into an empty object.
  return json::parse(r->body, nullptr, false);
}

json RunningProgram::Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
  httplib::Client c = KeyedClient(port_, home_.config());
  httplib::Params params(form.begin(), form.end());
  auto r = c.Post(path, params);
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

void RunningProgram::SignIn() {
  json s = emu_.Session();
  json r = Post("/zofs/sendToken", {{"accessToken", s["access_token"]}, {"refreshToken", s["refresh_token"]},
                                    {"expires", std::to_string(s["expires_in"].get<int64_t>())}});
  if (r.is_null() || r["RSP"]["RSP_CODE"] != "0000") throw std::runtime_error("sign-in refused: " + r.dump());
}

// The reply is ignored: the kernel's mount table decides, and false means that the drive did not
// appear within 30 seconds.
bool RunningProgram::Mount() {
  Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}});
  return Eventually([&] { return Mounted(); }, std::chrono::seconds(30));
}

bool RunningProgram::Mounted() const {
  return IsDriveMounted(Drive());
}

std::string RunningProgram::Drive() const { return home_.drives() + "/X"; }

int Save(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // A short write sets no errno, so it is reported as EIO: 4 of 10 bytes written gives EIO. The
  // errno is read before close can change it.
  const int werr = n < 0 ? errno : (n == static_cast<ssize_t>(bytes.size()) ? 0 : EIO);
  // A file system may report a failed save only at close, so this result counts too, though a
  // write error takes precedence.
  const int cerr = ::close(fd) == 0 ? 0 : errno;
  return werr ? werr : cerr;
}

std::optional<std::string> Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The loop ends with 0 at the end of the file and -1 on an error. A partial read is dropped,
  // while an empty file gives an empty string.
  if (n < 0) return std::nullopt;
  return out;
}

// Splits at the last dot: for notes.txt, both "notes (conflict 2026-12-17 10-04-05).txt" and the
// same with " 2" before the bracket match. The name enters the pattern unescaped.
bool IsConflictNameOf(const std::string& candidate, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::regex re("^" + name.substr(0, dot) +
                      R"( \(conflict \d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \d+)?\)\.)" + name.substr(dot + 1) + "$");
  return std::regex_match(candidate, re);
}

json DataOf(const json& reply) {
  if (!reply.is_object() || !reply.contains("RSP") || !reply["RSP"].is_object()) return json::object();
  const json& data = reply["RSP"].value("DATA", json());
  return data.is_object() ? data : json::object();
}

json RunningProgram::DriveInfo() { return DataOf(Get("/zofs/driveInfo")); }

json RunningProgram::Uploads() {
  json list = DataOf(Get("/zofs/uploadQueue")).value("list", json());
  // A list that is null or missing becomes an empty array, so callers can loop over it without a
  // check.
  return list.is_array() ? list : json::array();
}

std::vector<std::string> RunningProgram::logFiles() const {
  std::vector<std::string> files;
  for (int i = 1; i <= runs_; ++i) files.push_back(root_ + "/err." + std::to_string(i));
  for (const char* name : {"zofs.log", "zoupload.log", "zoapi.log"}) files.push_back(home_.state() + "/" + name);
  return files;
}

// The logs grow to megabytes: only their ends are read.
RunningProgram::LogMark RunningProgram::Mark() const {
  LogMark mark;
  for (const auto& f : logFiles()) {
    // Opened at its end, so the position is the size; a file not there yet counts as 0.
    std::ifstream in(f, std::ios::binary | std::ios::ate);
    mark[f] = in ? static_cast<size_t>(in.tellg()) : 0;
  }
  return mark;
}

// Joins the new text file by file, the runs' standard error first, so the order is not that of
// time. A file unknown to the mark is read whole: after a mark in run 1 and a restart, all of
// err.2 is included.
std::string RunningProgram::Since(const LogMark& mark) const {
  std::string out;
  for (const auto& f : logFiles()) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    auto at = mark.find(f);
    in.seekg(static_cast<std::streamoff>(at == mark.end() ? 0 : at->second));
    std::ostringstream rest;
    rest << in.rdbuf();
    out += rest.str();
  }
  return out;
}

}  // namespace faults
