// POST /upload/callback_log?remote_path=<path>: the diagnosis upload.
//
// The multipart form must hold a "file" part; it is stored as <state-dir>/uploads/<remote_path>
// (a relative path of "/"-separated names, none of them "." or ".."). A missing or unsafe
// remote_path, or no "file" part, is answered with status 400.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend.h"

namespace {
namespace fs = std::filesystem;

bool SafeRelative(const std::string& path) {
  if (path.empty() || path.size() > 1000 || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

quorvas_backend::RegisterEndpoint reg_upload(
    "POST", "/upload/callback_log",
    [](const httplib::Request& req, quorvas_backend::Reply& reply,
       const quorvas_backend::Context& ctx) {
      const std::string remote = req.get_param_value("remote_path");
      auto file = req.files.find("file");
      if (!SafeRelative(remote) || file == req.files.end()) {
        reply.status = 400;
        reply.body = R"({"code":-1,"msg":"bad request"})";
        return true;
      }
      const fs::path target = ctx.state_dir / "uploads" / remote;
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(file->second.content.data(), static_cast<std::streamsize>(file->second.content.size()));
      if (!out) {
        reply.status = 500;
        reply.body = R"({"code":-1,"msg":"cannot store"})";
        return true;
      }
      reply.body = R"({"code":0,"msg":"ok"})";
      return true;
    });

}  // namespace
