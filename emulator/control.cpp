/*
 * Registers the /_emu/ routes through which a caller opens sessions, seeds and inspects files,
 * sets faults and the network mode, and reads the collected forms. A pre-routing handler refuses
 * callers from other machines before a route runs. The handlers hold references to the context and
 * the collector, so both must outlive the server. Where a file is seeded, its content is put in
 * place under a fresh random id first and the store entry is added last, so an entry does not
 * appear ahead of its content. When adding the entry fails, the content is removed again.
 */
#include "control.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "cipher.h"
#include "platform/files.h"

namespace emu {

namespace {

using json = nlohmann::json;

void Json(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

// Returns void so that a handler can write "return Fail(...)" and set the reply and leave in one
// statement.
void Fail(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  Json(res, json{{"error", why}});
}

// Only a missing parameter selects the demo user; "user=" with no value is passed on as an empty
// name.
std::string UserOf(const httplib::Request& req) {
  return req.has_param("user") ? req.get_param_value("user") : Store::DemoUser();
}

// Makes the folders of `path` and stores `content` as its file.
base::Result<json> PutFile(Context& ctx, const std::string& user, const std::string& path,
                           const std::string& content) {
  auto slash = path.rfind('/');
  // The empty test comes first because path[0] and size() - 1 mean nothing for an empty path.
  // "/a/b.txt" splits into the parent "/a" and the name "b.txt"; "/b.txt" has the empty string as
  // its parent; "/a/" is refused because no name follows the last slash.
  if (path.empty() || path[0] != '/' || slash == path.size() - 1)
    return base::Error("path must be /folders/name");
  auto parent = ctx.store->MakeDirs(user, path.substr(0, slash));
  if (!parent) return parent.error();
  std::string name = path.substr(slash + 1);
  std::string fid = RandomHex(16);
  // Seeding writes many small files: no flush to disk for each, just a whole-file rename.
  std::string tmp = ctx.store->ContentPath(fid) + ".tmp";
  {
    // The inner block closes the stream before the rename. The explicit flush brings out a write
    // error that the destructor would swallow.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return base::Error("cannot write " + tmp);
  }
  // The temporary name differs only by its suffix, so both names are in one directory and the
  // rename replaces the name in a single step: the final path never shows half-written content.
  if (::rename(tmp.c_str(), ctx.store->ContentPath(fid).c_str()) != 0)
    return base::Error("cannot place " + tmp);
  auto e = ctx.store->AddFile(user, *parent, name, static_cast<int64_t>(content.size()),
                              std::to_string(FileTypeOf(name)), fid);
  // Without an entry nothing refers to this content any more, so it is deleted here.
  if (!e) {
    ::unlink(ctx.store->ContentPath(fid).c_str());
    return e.error();
  }
  return json{{"id", e->id}, {"fid", e->fid}};
}

}  // namespace

void AddControlRoutes(Context& ctx, Collector& collector, httplib::Server& server) {
  // Unhandled means that normal routing goes on, so paths outside /_emu/ pass through untouched.
  // The server holds one such handler: setting another later would replace this check.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/_emu/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    const auto& a = req.remote_addr;
    // The third form is how an IPv4 loopback caller appears on a socket that listens for IPv6 and
    // IPv4 together.
    if (a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1")
      return httplib::Server::HandlerResponse::Unhandled;
    Fail(res, 403, "the control API answers loopback callers only");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Hands out a token pair for an existing account without any login exchange. The account is
  // looked up first so that an unknown name gets a 404 and no tokens.
  server.Post("/_emu/session", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string user = UserOf(req);
    if (!ctx.store->FindAccount(user)) return Fail(res, 404, "no such account");
    TokenPair p = ctx.store->Issue(user);
    Json(res, json{{"access_token", p.access_token},
                   {"refresh_token", p.refresh_token},
                   {"expires_in", p.expires_in}});
  });

  // The body is the content whatever its type: read through a content reader, as the
  // library would otherwise parse a form body (curl --data-binary sends one) and
  // refuse it over 8 KB. A multipart body (curl -F) gives its one part's content.
  server.Put("/_emu/files", [&ctx](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    std::string body;
    // The reader may deliver the body in several pieces, so each is appended; returning true asks
    // for the next one.
    auto append = [&body](const char* data, size_t n) {
      body.append(data, n);
      return true;
    };
    // The header callback counts parts and returns false at the second, which makes the reader
    // fail. The count is then 2, and that tells "expected one part" from a body that broke off.
    int parts = 0;
    bool read = req.is_multipart_form_data()
                    ? reader([&parts](const httplib::MultipartFormData&) { return ++parts == 1; },
                             append)
                    : reader(append);
    if (!read) return Fail(res, 400, parts > 1 ? "expected one part" : "cannot read the body");
    auto r = PutFile(ctx, UserOf(req), req.get_param_value("path"), body);
    if (!r) return Fail(res, 400, r.error().message());
    Json(res, *r);
  });

  // Many files in one call: [{"path","content"}...] gives [{"id","fid"}...].
  server.Post("/_emu/files", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array either, so one check covers both cases.
    json list = json::parse(req.body, nullptr, false);
    if (!list.is_array()) return Fail(res, 400, "expected [{\"path\",\"content\"}...]");
    json out = json::array();
    for (auto& item : list) {
      // is_object() has to come first, because value() throws on anything but an object. Items are
      // stored as they are reached: if the third is refused, the first two stay.
      if (!item.is_object() || !item.value("path", json()).is_string())
        return Fail(res, 400, "bad item");
      auto r = PutFile(ctx, UserOf(req), item["path"], item.value("content", std::string()));
      if (!r) return Fail(res, 400, r.error().message());
      out.push_back(*r);
    }
    Json(res, out);
  });

  // One entry with any name at all, for listings that carry names no other call takes:
  // {"parent":"/path","name":"...","type":1 file or 0 folder,"size":N}. A file's
  // content is N zero bytes. "listedId" (optional) is the id listings give it.
  server.Post("/_emu/raw", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.value("parent", json()).is_string() ||
        !j.value("name", json()).is_string())
      return Fail(res, 400, "expected {\"parent\",\"name\",\"type\",\"size\"}");
    std::string parent_path = j["parent"];
    if (parent_path.empty() || parent_path[0] != '/') return Fail(res, 400, "parent must start with /");
    // A missing type means a file and a missing size means 0.
    json type = j.value("type", json(1)), size = j.value("size", json(0));
    // The integer tests run before the values are read, so 1.5 or "1" is refused and not
    // converted. The upper limit is inclusive: 1073741824 bytes are accepted.
    if (!type.is_number_integer() || (type != 0 && type != 1) || !size.is_number_integer() ||
        size.get<int64_t>() < 0 || size.get<int64_t>() > (int64_t{1} << 30))
      return Fail(res, 400, "type must be 0 or 1 and size 0..1 GiB");
    std::string user = UserOf(req);
    auto parent = ctx.store->MakeDirs(user, parent_path);
    if (!parent) return Fail(res, 400, parent.error().message());
    Entry e;
    e.parent = *parent;
    e.name = j["name"];
    e.type = type.get<int>();
    // A listedId that is not a string is ignored, and the entry keeps its own id in listings.
    if (j.value("listedId", json("")).is_string()) e.listed_id = j.value("listedId", "");
    if (e.is_file()) {
      e.size = size.get<int64_t>();
      e.fid = RandomHex(16);
      e.file_type = std::to_string(FileTypeOf(e.name));
      std::error_code ec;
      {
        // resize_file needs an existing file, so an empty one is created and closed first. Growing
        // it then yields the zero bytes without sending them through a buffer.
        std::ofstream out(ctx.store->ContentPath(e.fid), std::ios::binary | std::ios::trunc);
        if (!out) return Fail(res, 500, "cannot write content");
      }
      std::filesystem::resize_file(ctx.store->ContentPath(e.fid), static_cast<uintmax_t>(e.size), ec);
      if (ec) return Fail(res, 500, "cannot write content: " + ec.message());
    }
    // Copied because the next statement moves from the entry. It is empty for a folder, which has
    // no content to remove on failure.
    std::string fid = e.fid;
    auto r = ctx.store->AddRaw(user, std::move(e));
    if (!r) {
      if (!fid.empty()) ::unlink(ctx.store->ContentPath(fid).c_str());
      return Fail(res, 400, r.error().message());
    }
    Json(res, json{{"id", r->id}, {"fid", r->fid}});
  });

  server.Post("/_emu/dirs", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    if (path.empty() || path[0] != '/') return Fail(res, 400, "path must start with /");
    auto id = ctx.store->MakeDirs(UserOf(req), path);
    if (!id) return Fail(res, 400, id.error().message());
    Json(res, json{{"id", *id}});
  });

  server.Get("/_emu/tree", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Every file is hashed: `under` keeps a large tree's answer to one folder.
    const std::string under = req.get_param_value("under");
    json out = json::array();
    for (auto& [path, e] : ctx.store->Walk(UserOf(req))) {
      // The added slash keeps siblings out: "/a" matches "/a" and "/a/b" but not "/ab". Skipping
      // here also avoids reading and hashing files outside the folder.
      if (!under.empty() && path != under && path.rfind(under + "/", 0) != 0) continue;
      std::string sha;
      if (e.is_file()) {
        auto content = platform::ReadFile(ctx.store->ContentPath(e.fid));
        // Content that cannot be read gives an empty hash, the same as a folder; the type field
        // tells them apart.
        sha = content ? Sha256Hex(*content) : "";
      }
      out.push_back(json{{"path", path},
                         {"id", e.id},
                         {"fid", e.fid},
                         {"type", e.type},
                         {"size", e.size},
                         {"sha256", sha},
                         {"createTime", e.create_time}});
    }
    Json(res, out);
  });

  // Removes a file or folder (and what it holds), as another client of the
  // account would.
  server.Delete("/_emu/files", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    // The entry is fetched first to learn its type, since Delete takes folder ids and file ids in
    // separate lists.
    auto e = ctx.store->Get(UserOf(req), id);
    if (!e.ok()) return Fail(res, 404, "no entry with id " + id);
    std::vector<std::string> dirs, files;
    (e->is_file() ? files : dirs).push_back(id);
    auto r = ctx.store->Delete(UserOf(req), dirs, files);
    if (!r.ok()) return Fail(res, 400, r.error().message());
    Json(res, json::object());
  });

  server.Post("/_emu/expire", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.store->ExpireAccessTokens();
    Json(res, json::object());
  });

  server.Post("/_emu/faults", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    auto f = Faults::Parse(j);
    if (!f) return Fail(res, 400, f.error().message());
    ctx.faults->Add(*f);
    Json(res, json::object());
  });

  server.Delete("/_emu/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.faults->Clear();
    Json(res, json::object());
  });

  server.Post("/_emu/release", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.faults->Release();
    Json(res, json::object());
  });

  server.Get("/_emu/requests", [&ctx](const httplib::Request&, httplib::Response& res) {
    Json(res, ctx.faults->Counts());
  });

  server.Post("/_emu/network", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    // A body that is not JSON, not an object or without a text mode becomes nullopt, so the check
    // below answers it like an unknown mode.
    auto mode = j.is_object() && j.value("mode", json()).is_string()
                    ? ParseNetMode(j["mode"].get<std::string>())
                    : std::nullopt;
    if (!mode) return Fail(res, 400, "expected {\"mode\":\"up\"|\"refuse\"|\"blackhole\"}");
    auto r = ctx.gate->SetMode(*mode);
    if (!r) return Fail(res, 500, r.error().message());
    Json(res, json::object());
  });

  server.Get("/_emu/network", [&ctx](const httplib::Request&, httplib::Response& res) {
    Json(res, json{{"mode", NetModeName(ctx.gate->mode())}});
  });

  server.Get("/_emu/collector", [&collector](const httplib::Request&, httplib::Response& res) {
    // Dumped directly because Json() takes the plain json type, and converting to that would sort
    // the fields by name and lose their posted order.
    res.set_content(collector.Forms().dump(), "application/json");
  });
}

}  // namespace emu
