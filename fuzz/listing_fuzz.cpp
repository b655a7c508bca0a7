// A listing's decrypted DATA, read whole and as it is parsed: every entry goes through the checks the drive
// makes before it becomes a node. What passes must be a name the kernel
// takes, a size the attribute arithmetic can carry, and a record the upload
// queue can store and read back.
#include <cstddef>
#include <cstdint>

#include "base/gofmt.h"
#include "common.h"
#include "task/src_queue.h"
#include "wire/json_record.h"
#include "zofs/listed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& home = fuzz::ScratchHome();
  (void)home;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::ReadDirResp listing, streamed;
  auto whole = model::Unmarshal(text, listing);
  // The drive reads listings element by element; that must give the same.
  auto listed = model::UnmarshalListed(text, streamed, &model::ReadDirResp::Files);
  fuzz::Check(whole.ok() == listed.ok() && model::Marshal(listing) == model::Marshal(streamed),
              "a listing read as it is parsed comes out as when read whole");
  for (const auto& f : listing.Files) {
    if (const char* why = zofs::BadListedName(f.Name)) {
      (void)base::Sprintf("%s: listed entry %s named %q skipped: %s", "/d", f.Id, f.Name, why);
      continue;
    }
    fuzz::Check(!f.Name.empty() && f.Name.size() <= zofs::kMaxNameLen && f.Name != "." && f.Name != ".." &&
                    f.Name.find('/') == std::string::npos && f.Name.find('\0') == std::string::npos,
                "a name that passes is one the kernel takes");
    auto attr = zofs::ListedAttr("/d", f);
    fuzz::Check(attr->Size >= 0 && attr->Size <= zofs::kMaxListedSize, "a listed size is held in range");
    fuzz::Check(attr->Size + zofs::kSliceSize > attr->Size && (attr->Size + 511) / 512 >= 0,
                "a listed size leaves room for offsets and blocks");
    const uint32_t mode = zofs::ListedMode(f);
    fuzz::Check((mode & zofs::kModeTypeMask) == (attr->IsDir ? zofs::kModeDir : zofs::kModeFile),
                "the mode's type agrees with the record");

    // The record as an upload task stores it, read back at the next start.
    task::Task t;
    t.FileName = f.Name;
    t.Path = attr->Path;
    t.Attr = attr;
    auto back = task::ParseTaskDocument(task::TaskDocument(t));
    fuzz::Check(back.ok(), "a listed entry's task document reads: " + (back.ok() ? "" : back.error().message()));
    fuzz::Check(back->Attr && back->Attr->CreateTime == attr->CreateTime,
                "a listed entry's time reads back as it was written");
  }
  return 0;
}
