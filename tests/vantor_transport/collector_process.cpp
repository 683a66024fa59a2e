/*
 * Runs the quorvas-collector binary as a child process for the tests and shares one RSA key pair
 * with it. Keys() builds the pair on first use: a 1024-bit key whose private PEM goes to a
 * temporary file, passed to the collector with --private-key, and whose public PEM stays in
 * memory. RsaOpenBase64 opens Base64 RSA blocks with that same key. CollectorProcess owns a
 * temporary folder with the port file and the JSON-lines log. The constructor starts the child and
 * takes its port, Configure points the settings at it, Log polls the log, and the destructor stops
 * the child and deletes the folder.
 */
#include "vantor_transport/collector_process.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/util/crypto_util.h"
#include "platform/files/root.h"
#include "support/files.h"
#include "support/server_child.h"
#include "support/test_root.h"

namespace vantor_test {
namespace fs = std::filesystem;

namespace {

struct KeyPair {
  fs::path dir;
  fs::path private_file;
  std::string public_pem;
  EVP_PKEY* key = nullptr;

  KeyPair() {
    std::string tmpl = (fs::temp_directory_path() / "vantor-keys-XXXXXX").string();
    // If the folder cannot be made, every field stays empty and the key stays null, so
    // PublicKeyPem returns an empty string.
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    private_file = dir / "collector_private.pem";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // If key generation fails, no file or PEM is written.
    if (!key) return;
    FILE* f = std::fopen(private_file.c_str(), "we");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    public_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~KeyPair() {
    EVP_PKEY_free(key);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

KeyPair& Keys() {
  // A function-local static: built on the first call and destroyed at program exit, which frees
  // the key and removes its folder.
  static KeyPair keys;
  return keys;
}

}  // namespace

const fs::path& PrivateKeyFile() { return Keys().private_file; }
const std::string& PublicKeyPem() { return Keys().public_pem; }

std::string RsaOpenBase64(const std::string& base64) {
  const std::optional<std::string> decoded = crypto_util::Base64Decode(base64);
  if (!decoded) return {};
  const std::string& block = *decoded;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Keys().key, nullptr);
  // 256 bytes is more than the plaintext of a 1024-bit key's 128-byte block can need; the string
  // is trimmed to the real length on success.
  std::string out(256, '\0');
  size_t out_length = out.size();
  // Every step must return 1; a null context or any failing step yields "".
  const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_length,
                                   reinterpret_cast<const unsigned char*>(block.data()), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(out_length);
  return out;
}

CollectorProcess::CollectorProcess(std::vector<std::string> extra) {
  std::string tmpl = (fs::temp_directory_path() / "quorvas-collector-XXXXXX").string();
  // On failure pid_ stays -1 and port_ stays 0, so ok() is false.
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  // Port 0 lets the OS choose. The collector writes the chosen port to the port file, which
  // StartServerChild waits up to 60 s to read.
  std::vector<std::string> args = {(quorvas_test::BinDir() / "quorvas-collector").string(),
                                   "--port", "0", "--port-file", (dir_ / "port").string(),
                                   "--private-key", PrivateKeyFile().string(),
                                   "--log", (dir_ / "log.jsonl").string()};
  for (auto& a : extra) args.push_back(a);
  const quorvas_test::ServerChild child = quorvas_test::StartServerChild(
      std::move(args), "/dev/null", dir_ / "port", std::chrono::seconds(60));
  pid_ = child.pid;
  port_ = child.port;
}

CollectorProcess::~CollectorProcess() {
  quorvas_test::ServerChild child{pid_, port_};
  quorvas_test::StopServerChild(&child);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void CollectorProcess::Configure() const {
  platform::SetSetting("/analytics/collector", {{"host", "127.0.0.1"}, {"port", port_}});
}

std::vector<nlohmann::json> CollectorProcess::Log(size_t at_least, int wait_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::vector<nlohmann::json> lines = quorvas_test::ReadJsonLines(dir_ / "log.jsonl");
    // After the deadline it returns whatever was read, even if that is fewer lines than asked for.
    if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantor_test
