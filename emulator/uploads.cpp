/*
 * Takes one part of an upload through checks, a write and a manifest update. Handle applies a
 * planned fault first, then checks the form, the token, the sizes and the decrypted fileInfo, and
 * touches the upload's folder only once these agree. That folder holds the bytes in data and the
 * manifest in meta.json. The manifest is handled under mu_ in two steps, before and after the
 * bytes are written; the write itself runs outside the lock, so parts can be written side by side.
 * The part that completes the received list moves data into the store and registers it with
 * AddFile.
 */
#include "uploads.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "cipher.h"
#include "envelope.h"
#include "platform/files.h"

namespace emu {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Digits only, so signs, spaces and empty text give nullopt. The limit of 18 digits keeps the
// largest value, 999999999999999999, within int64_t, so stoll cannot throw.
std::optional<int64_t> Decimal(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(s);
}

std::string Reply(const std::string& code, const std::string& fid, const std::string& msg) {
  nlohmann::ordered_json r;
  r["code"] = code;
  r["data"] = {{"fid", fid}};
  r["msg"] = msg;
  return r.dump();
}

struct Refused {
  int status;
  std::string why;
};

}  // namespace

Uploads::Uploads(Context& ctx) : ctx_(ctx), dir_(ctx.store->dir() + "/uploads") {
  std::error_code ec;
  fs::create_directories(dir_, ec);
}

void Uploads::Handle(const httplib::Request& req, httplib::Response& res) {
  auto fault = ctx_.faults->Take("upload");
  if (AnswerBeforeHandling(fault, res)) return;
  if (fault && fault->kind == Fault::Kind::kCode) {
    res.set_content(Reply(fault->code, "", CodeMessage(fault->code)), "application/json");
    return;
  }
  if (fault && fault->kind == Fault::Kind::kThrottle) {
    // The part has already arrived; take the time it would have needed at that
    // rate. A multipart body is parsed into its parts, which hold the bytes.
    int64_t arrived = static_cast<int64_t>(req.body.size());
    for (const auto& [name, part] : req.files) arrived += static_cast<int64_t>(part.content.size());
    // Bytes times 10^9 over bytes per second gives nanoseconds: 1,000,000 bytes at 500,000 wait 2
    // s. The sleep comes before mu_ is taken, so other uploads go on meanwhile.
    std::this_thread::sleep_for(std::chrono::nanoseconds(arrived * 1'000'000'000 / fault->number));
  }
  // Returns void so that a check can refuse and leave Handle in one statement. Only status 401
  // carries kBadToken; the others share kBadParams and differ in status and text.
  auto refuse = [&](int status, const std::string& why) {
    fprintf(stderr, "zolan-emulator: upload refused %d: %s\n", status, why.c_str());
    res.status = status;
    res.set_content(Reply(status == 401 ? kBadToken : kBadParams, "", why), "application/json");
  };

  if (!req.is_multipart_form_data()) return refuse(400, "a part is sent as multipart/form-data");
  // Both the permitted and the required fields. After the two loops below, f has exactly these
  // keys, so field() never meets a null pointer.
  static const std::set<std::string> kFields = {"file",      "partSize",    "partIndex", "channel",
                                                "uniqueId",  "accessToken", "fileName",  "fileSize",
                                                "totalPart", "fileInfo"};
  std::map<std::string, const httplib::MultipartFormData*> f;
  for (auto& [name, part] : req.files) {
    if (!kFields.count(name)) return refuse(400, "unknown form field \"" + name + "\"");
    if (f.count(name)) return refuse(400, "form field \"" + name + "\" given twice");
    f[name] = &part;
  }
  for (auto& name : kFields) {
    if (!f.count(name)) return refuse(400, "form field \"" + name + "\" missing");
  }
  auto field = [&](const char* name) -> const std::string& { return f[name]->content; };

  auto user = ctx_.store->UserOfAccess(field("accessToken"));
  if (!user) return refuse(401, "unknown or expired token");
  if (field("channel") != kChannel) return refuse(400, "unknown channel");
  if (f["file"]->filename != field("fileName"))
    return refuse(400, "the file part's name is not fileName");

  auto file_size = Decimal(field("fileSize"));
  auto total = Decimal(field("totalPart"));
  auto index = Decimal(field("partIndex"));
  auto part_size = Decimal(field("partSize"));
  if (!file_size || !total || !index || !part_size)
    return refuse(400, "sizes and indexes are decimal numbers");
  if (*file_size < 1) return refuse(400, "fileSize must be at least 1");
  // Rounds up: a file one byte longer than kPartSize needs 2 parts. The later offset and
  // completion count rely on this agreement.
  if (*total != (*file_size + kPartSize - 1) / kPartSize)
    return refuse(400, "totalPart does not fit fileSize");
  if (*index < 1 || *index > *total) return refuse(400, "partIndex out of range");
  // Every part but the last is full. With 3 parts, the last holds fileSize - 2 * kPartSize bytes,
  // between 1 and kPartSize.
  int64_t want = *index < *total ? kPartSize : *file_size - (*total - 1) * kPartSize;
  if (*part_size != want) return refuse(400, "partSize is not the size of this part");
  auto got = static_cast<int64_t>(field("file").size());
  if (got > *part_size) return refuse(413, "the part is larger than announced");
  if (got < *part_size) return refuse(400, "the part is shorter than announced");

  const std::string& token = field("accessToken");
  auto info_text = OpenParams(field("fileInfo"), token.substr(0, 16), ctx_.iv);
  if (!info_text) return refuse(400, "fileInfo does not decrypt: " + info_text.error().message());
  json info = json::parse(*info_text, nullptr, false);
  if (auto st = CheckMembers(info, {{"spaceType", Member::kText, true},
                                    {"familyId", Member::kText, false},
                                    {"directoryId", Member::kText, true},
                                    {"fileType", Member::kText, true},
                                    {"batchNo", Member::kText, true},
                                    {"psToken", Member::kText, false},
                                    {"shootingTime", Member::kText, false},
                                    {"deviceId", Member::kText, false},
                                    {"fileDevicePath", Member::kText, false},
                                    {"fileName", Member::kText, true},
                                    {"fileSize", Member::kText, true}});
      !st) {
    return refuse(400, "fileInfo: " + st.error().message());
  }
  if (info["spaceType"] != "0") return refuse(400, "fileInfo: spaceType not supported");
  // Compared as text, so "0100" and "100" do not match although both are the same number.
  if (info["fileName"] != field("fileName") || info["fileSize"] != field("fileSize")) {
    return refuse(400, "fileInfo does not describe this file");
  }
  std::string file_type = info["fileType"];
  if (file_type.size() != 1 || file_type[0] < '1' || file_type[0] > '6')
    return refuse(400, "fileInfo: bad fileType");
  const std::string& batch = info["batchNo"].get_ref<const std::string&>();
  if (batch.empty() || batch.size() > 20 ||
      batch.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(400, "fileInfo: batchNo is a decimal number");
  }
  std::string folder = info["directoryId"];
  auto dir_entry = ctx_.store->Get(*user, folder);
  if (!dir_entry || dir_entry->is_file()) return refuse(400, "fileInfo: no such folder " + folder);

  // The id becomes a folder name below. Hex digits and dashes leave no room for a slash or a dot,
  // so the path stays directly under dir_.
  const std::string& uid = field("uniqueId");
  if (uid.empty() || uid.size() > 64 ||
      uid.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    return refuse(400, "bad uniqueId");
  }
  std::string sdir = dir_ + "/" + uid;
  // The manifest of a new upload. An empty fid means unfinished; a filled one marks the upload as
  // done and is the answer for repeated parts.
  json meta{{"user", *user},
            {"fileName", field("fileName")},
            {"fileSize", *file_size},
            {"totalPart", *total},
            {"directoryId", folder},
            {"fileType", file_type},
            {"received", json::array()},
            {"fid", ""}};
  {
    // Looking for the manifest and creating it must be one step; otherwise two first parts
    // arriving together could each write a fresh one and lose a received index.
    base::MutexLock l(&mu_);
    auto old = platform::ReadFile(sdir + "/meta.json");
    if (old) {
      json m = json::parse(*old, nullptr, false);
      if (m.is_discarded()) return refuse(500, "upload state unreadable");
      // fileType is not compared: the one stored by the first part is used when the file is made.
      for (auto* k : {"user", "fileName", "fileSize", "totalPart", "directoryId"}) {
        if (m[k] != meta[k])
          return refuse(409, std::string("this uniqueId belongs to another upload (") + k + ")");
      }
      if (m["fid"] != "") {
        // A repeated part of a finished upload (its reply was lost): same answer.
        SendBody(res, Reply(kOk, m["fid"], ""), "application/json", fault);
        return;
      }
      meta = m;
    } else {
      Usage u = ctx_.store->UsageOf(*user);
      // Checked once, when the upload begins. The sum is rounded up to whole KiB: 10 KiB used plus
      // a 1-byte file counts as 11.
      if ((u.used_kib * 1024 + *file_size + 1023) / 1024 > u.total_kib)
        return refuse(507, "storage quota exceeded");
      std::error_code ec;
      fs::create_directories(sdir, ec);
      if (auto st = platform::WriteFileAtomic(sdir + "/meta.json", meta.dump()); !st) {
        return refuse(500, st.error().message());
      }
    }
  }

  // Parts go straight to their place in the assembled file; parts of one upload
  // may arrive together from several connections.
  int fd = ::open((sdir + "/data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(500, "cannot store the part");
  const std::string& bytes = field("file");
  // partIndex counts from 1, so part 3 starts at 2 * kPartSize.
  off_t at = static_cast<off_t>((*index - 1) * kPartSize);
  size_t done = 0;
  // pwrite may take fewer bytes than asked, so the loop goes on from done. It uses no shared file
  // position. A part that ends short is refused before it is recorded as received, so it can be
  // sent again.
  while (done < bytes.size()) {
    ssize_t w =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  if (done != bytes.size()) return refuse(500, "cannot store the part");

  std::string fid;
  {
    base::MutexLock l(&mu_);
    // Read again because other parts may have changed the manifest while this one was being
    // written; an older copy would drop their indexes.
    auto cur = platform::ReadFile(sdir + "/meta.json");
    json m = cur ? json::parse(*cur, nullptr, false) : json();
    if (m.is_discarded() || !m.is_object()) return refuse(500, "upload state unreadable");
    if (m["fid"] != "") {
      SendBody(res, Reply(kOk, m["fid"], ""), "application/json", fault);
      return;
    }
    // A set counts a repeated part once: with parts 1 and 2 of 3 received, another 2 leaves the
    // count at 2.
    std::set<int64_t> have(m["received"].begin(), m["received"].end());
    have.insert(*index);
    m["received"] = have;
    if (static_cast<int64_t>(have.size()) == *total) {
      fid = RandomHex(16);
      std::error_code ec;
      // The content has to be at ContentPath before AddFile, which expects it there.
      fs::rename(sdir + "/data", ctx_.store->ContentPath(fid), ec);
      if (ec) return refuse(500, "cannot keep the file: " + ec.message());
      auto added =
          ctx_.store->AddFile(*user, folder, m["fileName"], *file_size, m["fileType"], fid);
      // Undoes the move and drops the manifest, so a later part with this uniqueId starts a new
      // upload.
      if (!added) {
        ::unlink(ctx_.store->ContentPath(fid).c_str());
        fs::remove_all(sdir, ec);
        return refuse(409, added.error().message());
      }
      m["fid"] = fid;
    }
    if (auto st = platform::WriteFileAtomic(sdir + "/meta.json", m.dump()); !st) {
      return refuse(500, st.error().message());
    }
  }
  // fid is still empty here unless this part completed the file.
  SendBody(res, Reply(kOk, fid, ""), "application/json", fault);
}

}  // namespace emu
