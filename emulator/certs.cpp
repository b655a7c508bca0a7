/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed P-256 CA and a loopback server
 * certificate signed by it. EnsureCertificates reuses the three PEM files if all exist; otherwise
 * it makes two fresh keys, then the CA, then the server certificate, which needs the CA's name,
 * key identifier and private key. MakeCert and WritePem report failure by a null or false result,
 * which EnsureCertificates turns into an error.
 */
#include "certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace emu {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Key NewKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores its own copy, so the extension is freed here whether or
// not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate self-signed, and issuer_key must then be the private half of
// key. The public key and names are set before the extensions that derive from them, and signing
// comes last because the signature covers everything before it.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              long days) {
  Cert c(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear (0xff becomes 0x7f) the serial fits 16 bytes in DER without a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zolan-emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  // The subject identifier must be added first: a self-signed certificate is its own issuer, so
  // the authority identifier is read from it.
  bool ok = AddExt(c.get(), iss, NID_subject_key_identifier, "hash") &&
            AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    // A path length of 0 lets this CA sign end certificates but no further CA.
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
         AddExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (!ok || X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) return Cert(nullptr, &X509_free);
  return c;
}

// Writes the certificate if one is given, otherwise the key.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // The mode is narrowed before the first key byte is written.
  if (key) fchmod(fileno(f), 0600);
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered bytes may fail to reach the disk only at fclose, so its result counts too.
  return fclose(f) == 0 && ok;
}

}  // namespace

base::Result<CertFiles> EnsureCertificates(const std::string& dir) {
  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // One missing file renews all three, so clients must then load the new ca.pem.
  if (Exists(files.ca) && Exists(files.cert) && Exists(files.key)) return files;
  Key ca_key = NewKey();
  Key srv_key = NewKey();
  if (!ca_key || !srv_key) return base::Error("cannot make keys");
  Cert ca = MakeCert(ca_key.get(), "zolan-emulator test CA", nullptr, ca_key.get(), true, 3650);
  if (!ca) return base::Error("cannot make the CA certificate");
  Cert srv = MakeCert(srv_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 825);
  if (!srv) return base::Error("cannot make the server certificate");
  // The CA's key is not kept: nothing else is ever signed with it.
  if (!WritePem(files.key, nullptr, srv_key.get()) || !WritePem(files.cert, srv.get(), nullptr) ||
      !WritePem(files.ca, ca.get(), nullptr)) {
    return base::Error("cannot write certificates in " + dir);
  }
  return files;
}

}  // namespace emu
