/*
 * Sends one desktop notification as a blocking D-Bus method call through sd-bus. Connect builds a
 * started connection or returns an error, and each Notify then assembles a message on it, waits
 * for the reply and turns negative sd-bus results into error values. The connection is owned by
 * the inner Bus struct, so it is released on each early return as well as at the end.
 */
#include "tools/notify_bus.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "base/gofmt.h"

namespace tools {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// sd-bus returns negative errno values, so the sign is flipped before the lookup.
base::Error BusError(const char* what, int r) { return base::Error(base::Sprintf("%s: %s", what, std::strerror(-r))); }

}  // namespace

// Owns the connection; destroying it sends what is still queued, closes the connection and drops
// the reference.
struct NotifyBus::Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

NotifyBus::NotifyBus(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
NotifyBus::~NotifyBus() = default;

base::Result<std::unique_ptr<NotifyBus>> NotifyBus::Connect(const std::string& address) {
  if (address.empty()) return base::Error("no session bus");
  auto b = std::make_unique<Bus>();
  if (int r = sd_bus_new(&b->bus); r < 0) return BusError("sd_bus_new", r);
  if (int r = sd_bus_set_address(b->bus, address.c_str()); r < 0) return BusError("bus address", r);
  // A client of a message bus: it says Hello and gets a unique name.
  (void)sd_bus_set_bus_client(b->bus, 1);
  if (int r = sd_bus_start(b->bus); r < 0) return BusError("session bus", r);
  return std::unique_ptr<NotifyBus>(new NotifyBus(std::move(b)));
}

base::Status NotifyBus::Notify(const std::string& summary, const std::string& body,
                               std::chrono::milliseconds timeout) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_->bus, &m, kService, kObject, kInterface, "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
  if (r >= 0) r = sd_bus_message_append(m, "susss", "zolanfs", 0u, "drive-harddisk", summary.c_str(), body.c_str());
  // The zeros are element counts: actions and hints are sent as empty containers, because the
  // method's signature requires both.
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  if (r < 0) {
    // m may still be null here if creating the message failed; unref accepts null.
    sd_bus_message_unref(m);
    return BusError("Notify message", r);
  }
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, which C++ cannot spell
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds: 3000 ms becomes 3,000,000.
  const auto usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  r = sd_bus_call(bus_->bus, m, usec, &error, &reply);
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  if (r < 0) {
    // The service's own message is preferred; error.message is null if none was given, and then
    // the errno text is used. The text is copied into e before the error is freed.
    base::Error e(base::Sprintf("Notify: %s", error.message ? error.message : std::strerror(-r)));
    sd_bus_error_free(&error);
    return e;
  }
  return base::Ok();
}

}  // namespace tools
