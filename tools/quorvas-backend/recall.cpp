// POST /pczvkopen/zidaz_recall: the recall service.
//
// The request must be JSON with condition.bid, condition.listS (an object), reqHead.cmd and
// reqHead.requestId as texts; anything else is answered with status 400. The answer is
// {"queue":[{"items":[{"fieldS":<payload>}]}]} where the payload is the JSON in
// <files>/recall/<cmd>.json when that file exists (cmd of letters and digits only), else for
// "RecallBbsFeedbackCfg" {"content":"[{\"mivo_number\":...,\"mivo_group_link\":...}]"}, else an
// empty queue.
#include <cctype>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

bool IsText(const json& j, const char* a, const char* b) {
  return j.contains(a) && j[a].is_object() && j[a].contains(b) && j[a][b].is_string();
}

bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

quorvas_backend::RegisterEndpoint reg_recall(
    "POST", "/pczvkopen/zidaz_recall",
    [](const httplib::Request& req, quorvas_backend::Reply& reply,
       const quorvas_backend::Context& ctx) {
      json request = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
      if (!request.is_object() || !IsText(request, "condition", "bid") ||
          !IsText(request, "reqHead", "cmd") || !IsText(request, "reqHead", "requestId") ||
          !request["condition"].contains("listS") || !request["condition"]["listS"].is_object()) {
        reply.status = 400;
        reply.body = R"({"code":-1,"msg":"bad request"})";
        return true;
      }
      const std::string cmd = request["reqHead"]["cmd"].get<std::string>();
      json payload;
      bool have = false;
      if (SafeName(cmd)) {
        if (auto file = quorvas_backend::ReadDataFile(ctx.files_dir / "recall" / (cmd + ".json"))) {
          payload = std::move(*file);
          if (payload.is_discarded()) {
            reply.status = 500;
            reply.body = R"({"code":-1,"msg":"recall file is not JSON"})";
            return true;
          }
          have = true;
        }
      }
      if (!have && cmd == "RecallBbsFeedbackCfg") {
        const json group = json::array(
            {{{"mivo_number", 600100200},
              {"mivo_group_link", "https://group.mivo.example/invite/join?group_code=600100200"}}});
        payload = {{"content", group.dump()}};
        have = true;
      }
      json queue = json::array();
      if (have) queue.push_back({{"items", json::array({{{"fieldS", payload}}})}});
      reply.body = json{{"code", 0}, {"queue", queue}}.dump();
      return true;
    });

}  // namespace
