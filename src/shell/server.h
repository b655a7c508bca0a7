// The local web server: builds the engine with the static route, the local API
// and the background tasks, listens on 127.0.0.1, and runs until stopped.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "conf/web_cnf.h"
#include "shell/engine.h"

namespace router {

// An unbuffered channel of integers: Send waits until a receiver takes the value.
class StopChannel {
 public:
  // Blocks until Receive takes `v`. Returns false when the channel is closed.
  bool Send(int v);
  // Blocks until a value arrives; nullopt once closed.
  std::optional<int> Receive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  bool taken_ = false;
  bool closed_ = false;
};

// The built, not yet listening server and the stop channel it was given.
struct Server {
  std::unique_ptr<Engine> engine;
  std::shared_ptr<StopChannel> stop;
};

// Builds the engine: static route, local API routes, then starts the background
// tasks (without waiting for them).
Server httpServer(conf::WebCnf& record, std::shared_ptr<StopChannel> stop);

// Serves until a value arrives on the stop channel; a port that cannot be bound
// writes "listen: %s\n" on standard output and leaves the process running.
void Run(conf::WebCnf& record);

// Run with a caller-owned stop channel (tests stop the server through it).
void RunWith(conf::WebCnf& record, std::shared_ptr<StopChannel> stop);

}  // namespace router
