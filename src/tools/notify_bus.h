// The desktop's notification service, reached over the user's D-Bus session
// bus (the freedesktop Notifications interface). The one file that speaks
// D-Bus; the rest of the program only hands it texts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace tools {

class NotifyBus {
 public:
  // Connects to the bus at `address` (the form of DBUS_SESSION_BUS_ADDRESS).
  // An empty, malformed or unreachable address is an error, never a wait
  // beyond the connect of a local socket.
  static base::Result<std::unique_ptr<NotifyBus>> Connect(const std::string& address);
  ~NotifyBus();
  NotifyBus(const NotifyBus&) = delete;
  NotifyBus& operator=(const NotifyBus&) = delete;

  // Shows one notification from "zolanfs" and waits for the service's reply
  // at most `timeout`. No service on the bus, or one that does not answer in
  // time, is an error.
  base::Status Notify(const std::string& summary, const std::string& body, std::chrono::milliseconds timeout);

 private:
  struct Bus;
  explicit NotifyBus(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace tools
