// The test collector (quorvas-collector) as a child process on 127.0.0.1, plus the one RSA key
// pair the whole test program uses.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor_test {

// The key pair made once per test program: the private key file and the public key PEM.
const std::filesystem::path& PrivateKeyFile();
const std::string& PublicKeyPem();
// Opens a Base64 RSA block with the private key ("" on failure).
std::string RsaOpenBase64(const std::string& base64);

class CollectorProcess {
 public:
  explicit CollectorProcess(std::vector<std::string> args = {});
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Points "/analytics/collector" at this collector.
  void Configure() const;
  // The decoded connections; waits up to `wait_ms` for at least `at_least` lines.
  std::vector<nlohmann::json> Log(size_t at_least = 0, int wait_ms = 5000) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantor_test
