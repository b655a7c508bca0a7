// The log collector: HTTPS (the emulator's certificate) on a port of its own. It keeps every form posted
// to "/", in the order received, with its fields in the order they came.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/thread_annotations.h"
#include "faults.h"

namespace httplib {
class Server;
}

namespace emu {

class Collector {
 public:
  // `cert` and `key` are the files of the server certificate.
  Collector(Faults* faults, const std::string& cert, const std::string& key);
  ~Collector();
  // Binds 127.0.0.1:port (0 for a free one); gives the port or -1.
  int Bind(int port);
  void Serve();  // until Stop()
  void Stop();
  nlohmann::ordered_json Forms() EXCLUDES(mu_);

 private:
  Faults* faults_;
  std::unique_ptr<httplib::Server> server_;
  base::Mutex mu_;
  nlohmann::ordered_json forms_ GUARDED_BY(mu_) = nlohmann::ordered_json::array();
};

}  // namespace emu
