/*
 * Creates a throwaway test CA and a server certificate signed by it, both on fresh P-256 keys, and
 * writes them as PEM files. NewCert fills the fields both certificates share, AddExt attaches one
 * extension with the issuer set, and WritePem writes either one certificate or one key. On success
 * MakeCredentials hands the server certificate and key to the caller, who then owns them.
 */
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>

#include "backend.h"

namespace quorvas_backend {
namespace {

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer in the context lets "keyid" in the authority key identifier read the issuer's
  // subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* NewCert(EVP_PKEY* key, const char* common_name) {
  X509* cert = X509_new();
  // Version numbers are zero-based, so 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof(serial_bytes));
  // A clear top bit keeps the 16-byte serial positive, since an ASN.1 INTEGER is signed.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // Valid from an hour in the past, so a clock slightly behind this one still accepts it, until 30
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halcyte test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  return cert;
}

bool WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  // Key files get mode 0600 and certificates 0644; when both arguments are given, the certificate
  // is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, key ? 0600 : 0644);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Checking fclose makes a failed flush count as a failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeCredentials(const std::filesystem::path& dir, Credentials& out, std::string& error) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) {
    error = "key generation failed";
    return false;
  }
  X509* ca = NewCert(ca_key, "Quorvas test CA");
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  // The chained && skips every later step after the first failure.
  bool ok = AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExt(ca, ca, NID_subject_key_identifier, "hash") &&
            X509_sign(ca, ca_key, EVP_sha256()) > 0;

  X509* cert = NewCert(key, "127.0.0.1");
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  // Starting from ok skips the server certificate's steps if the CA failed; its authority key
  // identifier needs the CA's subject key identifier added above.
  ok = ok && AddExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExt(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(cert, ca, NID_ext_key_usage, "serverAuth") &&
       AddExt(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
       AddExt(cert, ca, NID_authority_key_identifier, "keyid") &&
       X509_sign(cert, ca_key, EVP_sha256()) > 0;
  if (!ok) {
    error = "certificate creation failed";
  } else if (!WritePem(dir / "ca.pem", ca, nullptr) || !WritePem(dir / "server.pem", cert, nullptr) ||
             !WritePem(dir / "server-key.pem", nullptr, key)) {
    error = "cannot write the certificates to " + dir.string();
    ok = false;
  }
  // The CA and its key are freed on both paths; only ca.pem outlives this call.
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  out.cert = cert;
  out.key = key;
  return true;
}

}  // namespace quorvas_backend
