/*
 * Runs the notifier against a real dbus-daemon on a private socket, with a small notification
 * service that records what it is sent. The fixture supplies an upload queue, a conflict store and
 * a reach object whose probe answers as the test decides, and RaiseEach drives one event of each
 * kind through them. The tests then compare the recorded calls with the expected texts, or check
 * that nothing was shown and nothing blocked. One test checks the upload text alone, without a
 * bus.
 */
#include "tools/notify.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"
#include "task/store.h"

namespace tools {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::ScratchHome;

// A private session bus on a socket in a scratch folder, with a config of its
// own: no service on this machine is started on it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    address_ = "unix:path=" + dir + "/bus";
    testsupport::WriteText(dir + "/bus.conf",
                           "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>" + address_ + "</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address"});
    // The daemon starts asynchronously; its socket file appearing is taken as the sign that
    // clients can connect.
    ready_ = Eventually([&] { return std::filesystem::exists(dir + "/bus"); });
  }
  const std::string& address() const { return address_; }
  bool ready() const { return ready_; }

 private:
  std::string address_;
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

// A notification service on the bus that records each Notify call.
class Recorder {
 public:
  // Waits until the service thread owns the bus name, since a notice sent earlier would find no
  // service. If any setup step fails, the thread ends without setting owning_ and owned_ stays
  // false, which the tests assert on.
  explicit Recorder(const std::string& address) {
    thread_ = std::thread([this, address] { Serve(address); });
    owned_ = Eventually([&] { return owning_.load(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<Notice> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  // Runs on the service thread while the test reads calls(), hence the lock. Only the first five
  // arguments are read; actions, hints and timeout are left alone. The strings belong to the
  // message, so they are copied into the Notice. The reply is the new count, so ids start at 1.
  static int OnNotify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> l(r->mu_);
    r->calls_.push_back(Notice{summary, body});
    return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(r->calls_.size()));
  }
  void Serve(const std::string& address) {
    // Static, so that it outlives the slot that refers to it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) >= 0 &&
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 vtable, this) >= 0 &&
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0) {
      owning_ = true;
      while (!stop_) {
        // A positive result means something was handled and more may be waiting, so the loop
        // processes again before it sleeps. The wait ends after 50 ms at the latest, which lets
        // the thread notice stop_ without a message arriving.
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 50 * 1000);
      }
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::mutex mu_;
  std::vector<Notice> calls_;
  std::atomic<bool> owning_{false}, stop_{false};
  bool owned_ = false;
  std::thread thread_;
};

// The order of the members matters: the scratch folders must exist before the bus and the store
// that use their paths, and the queue needs the store. Destruction runs the other way round.
class NotifyTest : public ::testing::Test {
 protected:
  ScratchHome scratch_;
  PrivateBus bus_{scratch_.root()};
  task::Store store_{scratch_.cache() + "/zolanfs"};
  task::ItemQueue queue_{store_};
  zoapi::Reach reach_;
  std::atomic<bool> probe_answers_{false};

  void SetUp() override {
    ASSERT_TRUE(bus_.ready());
    reach_.SetBackoff(1ms, 5ms);
    reach_.SetProbe([this] { return probe_answers_.load(); });
  }
  // Runs before the members are destroyed. probe_answers_ is declared after reach_ and so goes
  // first, although the probe held by reach_ reads it; the shutdown therefore has to come here.
  void TearDown() override { reach_.Shutdown(); }

  // One of each event: a failed upload, a conflict, offline and back.
  void RaiseEach(Notifier& n) {
    auto t = std::make_shared<task::Task>();
    t->Path = "/docs/report.pdf";
    t->FileName = "report.pdf";
    t->Attr = std::make_shared<zoapi::BzAttr>();
    queue_.Enqueue(t);
    queue_.SetStatus(*t, task::TaskStatus::kUploading);
    int64_t next_try = 0;
    queue_.EndFailed(*t, base::Error(base::ErrorKind::kHttpStatus, "resp status: 500 ", 500), 1700000000, next_try);
    queue_.SetStatus(*t, task::TaskStatus::kUploading);  // retried, failed again: told once
    queue_.EndFailed(*t, base::Error(base::ErrorKind::kHttpStatus, "resp status: 502 ", 502), 1700000100, next_try);
    ASSERT_TRUE(task::RecordConflict(store_, {"", "/docs/plan.txt", "/docs/plan (conflict 2026-12-17 10-04-00).txt",
                                              1, "changed"})
                    .ok());
    // Flushing between the steps fixes the order of the notices. It matters most between offline
    // and back: the notifier looks only at the current state, so if both changes came before it
    // looked, it would find the drive online as last told and say nothing.
    n.Flush();
    reach_.Unreachable("connect refused");
    ASSERT_TRUE(Eventually([&] { return reach_.Offline(); }));
    n.Flush();
    probe_answers_ = true;
    ASSERT_TRUE(Eventually([&] { return !reach_.Offline(); }));
    n.Flush();
  }
};

TEST_F(NotifyTest, OneNoticePerEventOnTheSessionBus) {
  Recorder rec(bus_.address());
  ASSERT_TRUE(rec.owned());
  // With no quiet time the back-online notice is not held back, however soon it follows the
  // offline one.
  Notifier n({.address = bus_.address(), .quiet = 0ms});
  n.Listen(queue_, reach_);
  RaiseEach(n);
  ASSERT_TRUE(Eventually([&] { return rec.calls().size() >= 4; }));
  // Waiting for at least four calls would not catch a fifth, such as a second notice for the
  // repeated upload failure; the pause gives it time to arrive before the exact count is checked.
  std::this_thread::sleep_for(100ms);  // nothing more arrives
  n.Flush();
  const auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].summary, "Upload failed");
  EXPECT_EQ(calls[0].body,
            "report.pdf could not be uploaded: Service error (HTTP 500). It is safe on this computer; zolanfs will "
            "try again.");
  EXPECT_EQ(calls[1].summary, "Conflict: plan.txt");
  // Both paths lie in /docs, so the folder is named once and the kept copy appears by its bare
  // name.
  EXPECT_EQ(calls[1].body,
            "plan.txt (in /docs) was changed here and on another device. The other device's version keeps the name; "
            "yours is saved as plan (conflict 2026-12-17 10-04-00).txt.");
  EXPECT_EQ(calls[2].summary, OfflineNotice().summary);
  EXPECT_EQ(calls[3].summary, BackOnlineNotice().summary);
}

// The rows cover a planned retry, no retry, an unreadable copy and a missing reason. The third has
// no file name, so "a.txt" is taken from the path "/d/a.txt"; the fourth has no reason, so the raw
// error "odd" is shown.
TEST(UploadFailedNotice, SaysWhyAsAPersonReadsIt) {
  // The queue's plain words as they are; what comes next from when it is
  // tried again and whether the local copy is intact.
  struct Case {
    task::ItemQueue::Failure failure;
    std::string body;
  } cases[] = {
      {{"a.txt", "/a.txt", "resp status: 500 ", "Service error (HTTP 500)", 1700000000, true},
       "a.txt could not be uploaded: Service error (HTTP 500). It is safe on this computer; zolanfs will try again."},
      {{"a.txt", "/a.txt", "resp status: 413 ", "The file is too big for the service", 0, true},
       "a.txt could not be uploaded: The file is too big for the service. It is safe on this computer; retry or "
       "discard it on the zolanfs page."},
      {{"", "/d/a.txt", "open …: Permission denied", "The copy on this computer could not be read", 0, false},
       "a.txt could not be uploaded: The copy on this computer could not be read. Its copy on this computer cannot "
       "be read; see the zolanfs page."},
      {{"a.txt", "/a.txt", "odd", "", 0, true},
       "a.txt could not be uploaded: odd. It is safe on this computer; retry or discard it on the zolanfs page."},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadFailedNotice(c.failure).body, c.body) << c.failure.error;
}

TEST_F(NotifyTest, NothingWhileTheSwitchIsOff) {
  Recorder rec(bus_.address());
  ASSERT_TRUE(rec.owned());
  std::atomic<bool> on{false};
  Notifier n({.address = bus_.address(), .enabled = [&] { return on.load(); }, .quiet = 0ms});
  n.Listen(queue_, reach_);
  RaiseEach(n);
  // The events were still queued and taken off one by one; the switch is asked just before
  // showing, so they are discarded and do not turn up once it is on.
  EXPECT_TRUE(rec.calls().empty());
  on = true;  // read at each notice: on again, the next one shows
  n.Post({"Upload failed", "x"});
  n.Flush();
  // Notify waits for the service's reply, and the service records the call before replying, so the
  // call is already counted when Flush returns.
  EXPECT_EQ(rec.calls().size(), 1u);
}

// The first loss is told and starts the hour. Each return differs from what was told but falls
// within the hour, so it is held back; each further loss matches what was told and cancels the
// held-back look. Three rounds thus leave one notice.
TEST_F(NotifyTest, AFlappingNetworkIsToldOnceWithinTheQuietTime) {
  Recorder rec(bus_.address());
  ASSERT_TRUE(rec.owned());
  Notifier n({.address = bus_.address(), .quiet = std::chrono::hours(1)});
  n.Listen(queue_, reach_);
  for (int i = 0; i < 3; ++i) {
    // Cleared before the loss is reported, so that the probe cannot bring the drive straight back.
    probe_answers_ = false;
    reach_.Unreachable("connect refused");
    n.Flush();
    probe_answers_ = true;
    ASSERT_TRUE(Eventually([&] { return !reach_.Offline(); }));
    n.Flush();
  }
  const auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, OfflineNotice().summary);
}

TEST_F(NotifyTest, NoBusOrNoServiceIsSilentAndQuick) {
  // Not an address, a socket nobody listens on, a bus without a notification service.
  for (const std::string& address : {std::string(), std::string("nonsense"),
                                     "unix:path=" + scratch_.root() + "/nobody", bus_.address()}) {
    SCOPED_TRACE(address);
    const auto start = std::chrono::steady_clock::now();
    {
      // The inner scope ends the notifier before the clock is read, so the measured time includes
      // joining its thread.
      Notifier n({.address = address, .quiet = 0ms});
      n.Listen(queue_, reach_);
      for (int i = 0; i < 40; ++i) n.Post({"Upload failed", "x"});  // more than it keeps: dropped, not waited for
      n.Flush();
    }
    // A full queue of 16 notices that each ran into the default 3 s call timeout would take 48 s,
    // so this bound holds only if the failures come back as prompt errors.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

}  // namespace
}  // namespace tools
