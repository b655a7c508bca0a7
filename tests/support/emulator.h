// Starts a real zolan-emulator process for a test and speaks its control API.
// The process is stopped (SIGTERM, then waited for) when the object goes away,
// and it ends with the test process if that dies first. The executable is
// <build>/emulator/zolan-emulator unless ZOLANFS_EMULATOR names another.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// The sha256 of `bytes` in lower-case hexadecimal, as the emulator's tree gives it.
std::string Sha256Hex(const std::string& bytes);

// Adds `n` entries to folder `parent` in the saved state of a stopped
// emulator's `data_dir` (faster than n control calls): empty files, with the
// members `entry(i)` gives (at least "name") laid over them.
void AddEntries(const std::string& data_dir, const std::string& parent, int n,
                const std::function<nlohmann::json(int)>& entry);

struct EmulatorInfo {
  std::string service;    // https://127.0.0.1:N, behind the network switch (SetNetwork)
  std::string upload;     // https://127.0.0.1:N/openapi/client/upload2C
  std::string control;    // https://127.0.0.1:C, the same server, always reachable
  std::string collector;  // https://127.0.0.1:M/
  std::string ca;         // DIR/ca.pem
};

class Emulator {
 public:
  // Starts the emulator on free ports with `data_dir` (a fresh temporary
  // folder when empty) and waits for its ready line. Throws on failure.
  static std::unique_ptr<Emulator> Start(const std::string& data_dir = "");
  ~Emulator();

  const EmulatorInfo& info() const { return info_; }
  const std::string& data_dir() const { return data_dir_; }

  // Points this process's settings at the emulator: sets ZOLANFS_SERVICE_URL,
  // ZOLANFS_UPLOAD_URL, ZOLANFS_LOG_COLLECTOR_URL and ZOLANFS_CA_FILE, then
  // reloads the settings.
  void ExportSettings() const;

  // Stops the process and starts it again on the same data folder and ports,
  // with the network up.
  void Restart();

  // The control API (/_emu/...), over HTTPS with the emulator's CA, at the
  // control address (it answers whatever the network mode).
  nlohmann::json Session();  // {"access_token","refresh_token","expires_in"}
  nlohmann::json PutFile(const std::string& path, const std::string& content);  // {"id","fid"}
  nlohmann::json MakeDir(const std::string& path);
  void Remove(const std::string& id);  // a file or folder, as another client would
  // One entry named `name` in the folder `parent` (made if missing), with no check
  // of the name: type 1 a file of `size` zero bytes, 0 a folder; listed with the
  // id `listed_id` when given. {"id","fid"}
  nlohmann::json PutRaw(const std::string& parent, const std::string& name, int type,
                        int64_t size = 0, const std::string& listed_id = "");
  nlohmann::json Tree();  // [{"path","id","fid","type","size","sha256","createTime"}...]
  void Expire();
  void Fault(const nlohmann::json& fault);  // {"target","kind","value","count"}
  void ClearFaults();  // also releases held requests
  void Release();      // held requests (kind "hold") go on
  nlohmann::json Requests();   // {target: count}
  nlohmann::json Collector();  // [form, ...]
  // The service address: "up", "refuse" (connects refused, open connections
  // reset) or "blackhole" (connections accepted or kept, never answered).
  void SetNetwork(const std::string& mode);

  // Any control call: method GET, POST, PUT or DELETE; the reply's JSON.
  // Throws unless the status is 200.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body);

 private:
  Emulator() = default;
  void Launch(int port, int control_port, int collector_port);
  void Stop();

  pid_t pid_ = -1;
  bool own_data_dir_ = false;
  std::string data_dir_;
  EmulatorInfo info_;
};

}  // namespace testsupport
