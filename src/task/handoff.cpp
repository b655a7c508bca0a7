// The upload hand-off. Its log line goes to the client log, where the
// drive's other operations write theirs.
#include "task/handoff.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "task/upload.h"
#include "wire/client.h"
#include "wire/client_log.h"
#include "wire/envelope.h"

namespace task {

using zoapi::cost;
using zoapi::logit;
using zoapi::strerr;

namespace {

// Built on the first call and never freed, so lookups still work while the process ends. Keys are
// lower case and keep their leading dot, so a caller must fold the case before it looks up.
const std::map<std::string, int>& ExtFileType() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, int>;
    const std::pair<int, const char*> groups[] = {
        {1, ".png .jpg .gif .bmp .tiff .tif .jpeg .psd .pcd .raw .ico .tga .livp"},
        {2, ".mov .mp4 .avi .wmv .vob .webm .swf .flv .ogv .mpg .f4v .m4v .3gp .rmvb .ts .dat .rm .dv .m3u8 "
            ".asf .mkv .m3us"},
        {3, ".mp3 .aac .ac3 .aiff .amr .au .flac .m4a .mka .ogg .wav .ape .tta .wv .mpc .wma .mp2"},
        {4, ".txt .md .doc .docx .rtf .xls .xlsx .ppt .pptx .pdf .hlp"},
        {6, ".dwg"},
    };
    for (const auto& [number, list] : groups) {
      std::string all = list;
      for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find(' ', pos);
        // The last extension of a list has no space after it. For ".dwg" no space is found, end
        // becomes 4, the key is the whole text, and pos = 5 ends the loop.
        if (end == std::string::npos) end = all.size();
        (*t)[all.substr(pos, end - pos)] = number;
        pos = end + 1;
      }
    }
    return t;
  }();
  return *table;
}

// The system clock may tick more coarsely than a nanosecond, so two close calls can give the same
// text.
std::string NanosSinceEpoch() {
  using namespace std::chrono;
  return std::to_string(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

// Closes the descriptor on every return path of the hand-off; -1 means nothing was opened. It must
// not be copied, or the same descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// All 128 bits are random and no version or variant bits are set, so the result shares only the
// layout of a UUID.
base::Result<std::string> NewUniqueId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// Only the text from the last dot counts: "archive.tar.gz" is looked up as ".gz" and "trailing."
// as ".", and both fall to 5.
int ParseFileType(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return 5;
  std::string ext = name.substr(dot);
  // The cast comes first because std::tolower is undefined for negative values, which bytes of a
  // UTF-8 name can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = ExtFileType().find(ext);
  return it == ExtFileType().end() ? 5 : it->second;
}

base::Result<TaskPtr> HandOff(ItemQueue& q, const std::string& path, const std::string& parent_id,
                              const std::string& temp_path, const std::string& file_name,
                              std::shared_ptr<BzAttr> attr, const std::string& token, const Base& base) {
  const zoapi::StartTime start = zoapi::Now();

  // The checks run in a lambda so that each early return ends in the one log line below, for
  // failures as for successes. Listing is the last step, so a failure before it leaves the queue
  // as it was.
  base::Result<TaskPtr> result = [&]() -> base::Result<TaskPtr> {
    Fd file;
    file.fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
      return base::Error(base::Sprintf("file.open() error: %s",
                                       base::Sprintf("open %s: %s", temp_path, std::strerror(errno))));
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the file just opened even if
    // the path is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0)
      return base::Error(base::Sprintf("file.stat() error: %s",
                                       base::Sprintf("stat %s: %s", temp_path, std::strerror(errno))));
    const int64_t size = st.st_size;
    if (size == 0) return base::Error("Upload file size eq 0");

    // The file info is encrypted with the token's key; a token that cannot give
    // one would only fail at the upload host.
    if (auto ok = zoapi::CheckTokenKey(token); !ok.ok()) return ok.error();

    auto unique_id = NewUniqueId();
    if (!unique_id.ok()) return unique_id.error();

    model::FileInfo info;
    info.SpaceType = "0";
    info.DirectoryId = parent_id;
    info.FileType = std::to_string(ParseFileType(file_name));
    info.BatchNo = NanosSinceEpoch();
    info.FileName = file_name;
    info.FileSize = std::to_string(size);
    auto info_json = zoapi::ParamJson(info);
    if (!info_json.ok()) return info_json.error();

    // The fields are filled without the lock: no other thread can see the task until HandOver
    // lists it.
    auto t = q.NewTask();
    t->FileName = file_name;
    t->FilePath = temp_path;
    t->FileSize = size;
    t->Path = path;
    // partSize and partIndex differ from part to part and stay empty here. totalPart rounds up: a
    // size of exactly one part gives 1, one byte more gives 2.
    t->FormField = {
        {"partSize", ""},
        {"partIndex", ""},
        {"channel", zoapi::kChannel},
        {"uniqueId", *unique_id},
        {"accessToken", token},
        {"fileName", file_name},
        {"fileSize", std::to_string(size)},
        {"totalPart", std::to_string((size + kPartSize - 1) / kPartSize)},
        {"fileInfo", zoapi::GenParams(*info_json, zoapi::GetAESKey(token))},
    };
    t->ApiUrl = zoapi::UploadUrl();
    t->Attr = std::move(attr);
    // HasBase tells an unknown base from a file new here, since BaseFid is empty in both cases.
    t->HasBase = base.known;
    t->BaseFid = base.known ? base.fid : "";
    // The look for a listed task of the path and the listing are one
    // holding: two hand-offs of one path cannot both list a task.
    if (auto listed = q.HandOver(t); !listed.ok()) return listed.error();
    return t;
  }();
  logit("task enqueue (%s, parentId: %s, fileName: %s, temppath:%s) %s. <<%.2f>> ", path, parent_id, file_name,
        temp_path, strerr(result), cost(start));
  return result;
}

}  // namespace task
