// POST /openapi/client/upload2C: one part of a file per request, as a multipart
// form. Parts are kept per uniqueId under <data>/uploads until all have come;
// the last one makes the file.
#pragma once

#include "base/thread_annotations.h"
#include "context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace emu {

class Uploads {
 public:
  explicit Uploads(Context& ctx);
  void Handle(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);

 private:
  Context& ctx_;
  std::string dir_;
  base::Mutex mu_;  // guards the manifests under dir_
};

}  // namespace emu
