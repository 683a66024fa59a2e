// POST /pc_zvk/zidaz_get_downloader_policy: whether a newer installer should replace the running
// one.
//
// The request body must be the installer's policy request (an object with the object
// "env_info" and the strings "report_data" and "version"); anything else is answered with
// status 400. The answer is {"msg":"SUCCESS","data":{...}} where data is:
//   - the JSON value in <files>/downloader_policy.json when that file exists, every "{base}" in
//     its texts replaced by this server's base URL ("https://host:port"), or
//   - {"need_update":0,"policy_id":0,"supply_id":0,"download_url":""}: no update.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using quorvas_backend::BaseUrl;
using quorvas_backend::ReplaceBase;

bool IsPolicyRequest(const std::string& body) {
  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return false;
  auto env = request.find("env_info");
  auto report = request.find("report_data");
  auto version = request.find("version");
  return env != request.end() && env->is_object() && report != request.end() && report->is_string() &&
         version != request.end() && version->is_string();
}

quorvas_backend::RegisterEndpoint reg_downloader_policy(
    "POST", "/pc_zvk/zidaz_get_downloader_policy",
    [](const httplib::Request& req, quorvas_backend::Reply& reply, const quorvas_backend::Context& ctx) {
      if (!IsPolicyRequest(req.body)) {
        reply.status = 400;
        reply.body = R"({"msg":"bad request"})";
        return true;
      }
      json data = {{"need_update", 0}, {"policy_id", 0}, {"supply_id", 0}, {"download_url", ""}};
      if (auto fixed = quorvas_backend::ReadDataFile(ctx.files_dir / "downloader_policy.json")) {
        data = std::move(*fixed);
        if (data.is_discarded()) {
          reply.status = 500;
          reply.body = R"({"msg":"downloader_policy.json is not JSON"})";
          return true;
        }
        ReplaceBase(data, BaseUrl(req));
      }
      reply.body = json{{"msg", "SUCCESS"}, {"data", data}}.dump();
      return true;
    });

}  // namespace
