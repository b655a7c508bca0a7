// web.json as the user (or anyone who can write the file) leaves it: the load
// must not crash, and whatever loads must save to a file that loads again
// with the same values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common.h"
#include "conf/value_conv.h"
#include "conf/web_cnf.h"

namespace {

struct Values {
  std::string access, refresh, mount, phone, user, sys, version, pwd, newversion;
  int64_t ismount, port, expires, downdone, autoup;
  bool operator==(const Values&) const = default;
};

Values Read(conf::WebCnf& r) {
  base::MutexLock lock(&r.mu);
  return {r.AccessToken, r.RefreshToken, r.MountPoint, r.PhoneNum, r.UserName, r.SysName, r.Version, r.Pwd,
          r.NewVersion, r.IsMount, r.Port, r.ExpiresIn, r.DownDone, r.IsAutoUp};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = fuzz::ScratchHome() + "/config/zolanfs";
  static const bool made = std::filesystem::create_directories(folder) || true;
  (void)made;
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(folder + "/web.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  (void)conf::ParseGoInt(text);

  conf::ResetStoreForTest();
  auto first = conf::TryLoadCnf();
  if (!first.ok()) return 0;
  const Values loaded = Read(**first);
  {
    base::MutexLock lock(&(*first)->mu);
    fuzz::Check(conf::TrySaveCnf(**first).ok(), "a loaded configuration saves");
  }
  conf::ResetStoreForTest();
  auto second = conf::TryLoadCnf();
  fuzz::Check(second.ok(), "a saved configuration loads: " + (second.ok() ? "" : second.error().message()));
  fuzz::Check(Read(**second) == loaded, "a saved configuration loads with the values it was saved with");
  return 0;
}
