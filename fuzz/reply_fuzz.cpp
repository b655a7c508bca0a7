// A reply body as the service (or anything between) sends it: the envelope
// and a plain-object DATA go through the same steps as in the client (parse,
// the log line without tokens, the envelope record, the operation's record).
// Whatever parses must write back to text that parses to the same record.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "wire/json_record.h"
#include "wire/model.h"

namespace {

// Reads `data` as record T; whatever it reads must write and read back alike.
template <class T>
void RoundTrip(const model::Json& data, const char* what) {
  T rec;
  (void)model::FromJson(data, rec);
  const std::string text = model::Marshal(rec);
  T again;
  auto st = model::Unmarshal(text, again);
  fuzz::Check(st.ok(), std::string(what) + " written reads back: " + (st.ok() ? "" : st.error().message()));
  fuzz::Check(model::Marshal(again) == text, std::string(what) + " written reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = model::Parse(body);
  (void)model::WithoutTokensText(body);
  if (!parsed.ok()) return 0;
  const std::string shown = model::Dump(model::WithoutTokens(*parsed));
  fuzz::Check(model::Parse(shown).ok(), "the logged reply is JSON");

  model::BaseResp reply;
  (void)model::FromJson(*parsed, reply);
  RoundTrip<model::BaseResp>(*parsed, "envelope");
  const model::Json& d = reply.Rsp.Data;
  RoundTrip<model::ReadDirResp>(d, "listing");
  RoundTrip<model::GetUserInfoResp>(d, "user");
  RoundTrip<model::CloudUsageInfoResp>(d, "usage");
  RoundTrip<model::DownloadResp>(d, "download");
  RoundTrip<model::UploadUrlResp>(d, "upload zone");
  RoundTrip<model::UploadResp>(d, "upload");
  return 0;
}
