// POST /v3/zidaz_client_update: the component list of the product.
//
// The request body must be the installer's JSON request record (an object with "env_info",
// "guid", "oem_type", "scene" and "supply_channel"); anything else is answered with status 400.
// The answer is {"code":0,"msg":"ok","data":{...}} where data is:
//   - the object in <files>/client_update.json when that file exists, every "{base}" in its texts
//     replaced by this server's base URL ("https://host:port"), or
//   - a list made from the "*.7z" files of the files folder, in name order: name = the file's
//     stem, size and md5 of the file, url = <base>/<file name>, type from the component folder
//     name ("Data" 0, "Application" 1, "QuorvasBox" 2, "Image" 3, "ZmpfRuntime" 4, "ZADover" 5,
//     "MivoApplet" 6, any other 0), version "1.0.0.0"; main version "1.0.0.1".
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "common/util/crypto_util.h"
#include "platform/files/root.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using quorvas_backend::BaseUrl;
using quorvas_backend::ReplaceBase;

int TypeOfName(const std::string& name) {
  static const std::map<std::string, int> kTypes = {
      {"Data", 0}, {"Application", 1}, {"QuorvasBox", 2}, {"Image", 3},
      {"ZmpfRuntime", 4}, {"ZADover", 5}, {"MivoApplet", 6}};
  auto it = kTypes.find(name);
  return it == kTypes.end() ? 0 : it->second;
}

json ListFromFiles(const fs::path& dir, const std::string& base) {
  std::vector<fs::path> archives;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".7z") archives.push_back(entry.path());
  }
  std::sort(archives.begin(), archives.end());
  json components = json::array();
  for (const fs::path& file : archives) {
    const std::string name = file.stem().string();
    components.push_back({{"name", name},
                          {"type", TypeOfName(name)},
                          {"size", static_cast<uint64_t>(fs::file_size(file, ec))},
                          {"md5", crypto_util::FileMd5Hex(platform::WinPath(file))},
                          {"url", base + "/" + file.filename().string()},
                          {"version", "1.0.0.0"}});
  }
  return {{"version", "1.0.0.1"}, {"components", components}};
}

bool IsRequestRecord(const std::string& body) {
  json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return false;
  for (const char* key : {"env_info", "guid", "oem_type", "scene", "supply_channel"}) {
    if (!request.contains(key)) return false;
  }
  return request["env_info"].is_object();
}

quorvas_backend::RegisterEndpoint reg_client_update(
    "POST", "/v3/zidaz_client_update",
    [](const httplib::Request& req, quorvas_backend::Reply& reply,
       const quorvas_backend::Context& ctx) {
      if (!IsRequestRecord(req.body)) {
        reply.status = 400;
        reply.body = R"({"code":-1,"msg":"bad request"})";
        return true;
      }
      const std::string base = BaseUrl(req);
      json data;
      if (auto fixed = quorvas_backend::ReadDataFile(ctx.files_dir / "client_update.json")) {
        data = std::move(*fixed);
        if (data.is_discarded()) {
          reply.status = 500;
          reply.body = R"({"code":-1,"msg":"client_update.json is not JSON"})";
          return true;
        }
        ReplaceBase(data, base);
      } else {
        data = ListFromFiles(ctx.files_dir, base);
      }
      reply.body = json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump();
      return true;
    });

}  // namespace
