// The emulator's own CA and its server certificate for 127.0.0.1 and localhost,
// made in the data folder on first start and reused afterwards.
#pragma once

#include <string>

#include "base/result.h"

namespace emu {

struct CertFiles {
  std::string ca;    // ca.pem: what clients trust
  std::string cert;  // server.pem
  std::string key;   // server-key.pem
};

base::Result<CertFiles> EnsureCertificates(const std::string& dir);

}  // namespace emu
