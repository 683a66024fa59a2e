// quorvas-backend: the local HTTPS backend used by tests and the demo.
//
// Request handling, in order: the fault rule of the path (faults.json), a scripted answer
// (script.json), a registered endpoint, the files folder, else 404. Every request is logged as one
// JSON line in <state-dir>/requests.log.
//
// New backend endpoints live in their own .cpp files in this folder and register themselves:
//
//   static quorvas_backend::RegisterEndpoint reg("POST", "/v1/components",
//       [](const httplib::Request& req, quorvas_backend::Reply& reply,
//          const quorvas_backend::Context& ctx) { reply.body = "{}"; return true; });
//
// A handler returning false passes the request on (to the files folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quorvas_backend {

struct Context {
  std::filesystem::path state_dir;
  std::filesystem::path files_dir;
  std::filesystem::path script_file;
  std::filesystem::path faults_file;
  bool ranges = true;  // false: Range headers are ignored (--no-ranges)
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is the byte range [offset, offset + length) of this file.
  std::filesystem::path file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using EndpointHandler =
    std::function<bool(const httplib::Request& request, Reply& reply, const Context& context)>;

struct Endpoint {
  std::string method;  // "GET", "POST", ...; "*" for any
  std::string path;
  EndpointHandler handler;
};

std::vector<Endpoint>& Endpoints();

struct RegisterEndpoint {
  RegisterEndpoint(std::string method, std::string path, EndpointHandler handler) {
    Endpoints().push_back({std::move(method), std::move(path), std::move(handler)});
  }
};

// Makes a test CA and a server certificate for 127.0.0.1 / localhost, writes ca.pem,
// server.pem and server-key.pem into `dir`; returns false with `error` on failure.
struct Credentials {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};
bool MakeCredentials(const std::filesystem::path& dir, Credentials& out, std::string& error);

// Installs the catch-all handlers on `server`.
void InstallHandlers(httplib::Server& server, const Context& context);
// Ends every stalled answer (shut-down).
void StopStalls();

// "https://<Host header>" (or http) of a request: the address the client reached this server at.
std::string BaseUrl(const httplib::Request& req);
// Replaces every "{base}" inside the strings of `value` (recursively) with `base`.
void ReplaceBase(nlohmann::json& value, const std::string& base);
// The JSON of a data file (in the files folder): none when the file cannot be opened, a discarded
// value (is_discarded()) when it is not JSON.
std::optional<nlohmann::json> ReadDataFile(const std::filesystem::path& file);

}  // namespace quorvas_backend
