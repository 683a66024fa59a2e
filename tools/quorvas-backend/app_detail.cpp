// POST /pc_zvk_client/zidaz_get_app_detail: the details of one app.
//
// The request must be JSON with "env_info" (an object) and "pkg_name" (a text); anything else is
// answered with status 400. The answer is {"code":0,"data":{"apps":{<pkg_name>:<details>}}}
// where the details are the JSON in <files>/app_detail/<pkg_name>.json when that file exists
// (names of letters, digits, ".", "_" and "-" only), else made up from the package name.
#include <cctype>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend.h"

namespace {
using nlohmann::json;

bool SafePackage(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

quorvas_backend::RegisterEndpoint reg_app_detail(
    "POST", "/pc_zvk_client/zidaz_get_app_detail",
    [](const httplib::Request& req, quorvas_backend::Reply& reply,
       const quorvas_backend::Context& ctx) {
      json request = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (!request.is_object() || !request.contains("env_info") || !request["env_info"].is_object() ||
          !request.contains("pkg_name") || !request["pkg_name"].is_string()) {
        reply.status = 400;
        reply.body = R"({"code":-1,"msg":"bad request"})";
        return true;
      }
      const std::string pkg = request["pkg_name"].get<std::string>();
      json apps = json::object();
      if (SafePackage(pkg)) {
        if (auto detail = quorvas_backend::ReadDataFile(ctx.files_dir / "app_detail" / (pkg + ".json"))) {
          if (detail->is_discarded()) {
            reply.status = 500;
            reply.body = R"({"code":-1,"msg":"app detail file is not JSON"})";
            return true;
          }
          apps[pkg] = std::move(*detail);
        } else {
          apps[pkg] = {{"pkg_name", pkg},
                       {"app_name", "App " + pkg},
                       {"icon", "https://127.0.0.1/icons/" + pkg + ".png"},
                       {"downloader_icon", "https://127.0.0.1/icons/" + pkg + "-dl.png"},
                       {"game_type", 1}};
        }
      }
      reply.body = json{{"code", 0}, {"msg", "ok"}, {"data", {{"apps", apps}}}}.dump();
      return true;
    });

}  // namespace
