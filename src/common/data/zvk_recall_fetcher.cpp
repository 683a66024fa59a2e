/*
 * Builds a recall request, posts it to the backend, and reduces the answer to its payload.
 * BuildZvkRecallBody and ParseZvkRecallAnswer carry the body and answer formats. FetchZvkRecall
 * adds the URL and headers, and turns a transport failure or a parse failure into nothing after
 * logging it.
 */
#include "common/data/zvk_recall_fetcher.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/base/bounded_json.h"

namespace {
constexpr const char* kRecallPath = "/pczvkopen/zidaz_recall";
}  // namespace

std::string BuildZvkRecallBody(const std::string& cmd, const std::string& bid,
                               nlohmann::json conditions) {
  nlohmann::json body;
  body["condition"]["bid"] = bid;
  body["condition"]["listS"] = std::move(conditions);
  body["reqHead"]["cmd"] = cmd;
  body["reqHead"]["requestId"] = win_util::NewGuidString();
  // The replace handler turns invalid UTF-8 in cmd, bid or conditions into U+FFFD instead of
  // throwing, so building the body cannot fail on encoding.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseZvkRecallAnswer(const std::string& body) {
  nlohmann::json answer = platform::ParseOutsideJson(body);
  // Writable access: a missing member or a short array reads as null; a value of the wrong kind
  // along the way throws.
  return answer["queue"][0]["items"][0]["fieldS"];
}

std::optional<nlohmann::json> FetchZvkRecall(const std::string& cmd, const std::string& bid,
                                             nlohmann::json conditions) {
  const std::string url = http::BackendBaseUrl(ProductEnv::IsApiDebugMode()) + kRecallPath;
  const std::string body = BuildZvkRecallBody(cmd, bid, std::move(conditions));
  const std::vector<std::string> headers = {
      "Content-Type: application/json",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", bid),
  };
  const http::Response response = http::CurlPostRaw(url, headers, body);
  // A failed request is logged with both the transport error code and the HTTP status.
  if (http::FailedJson(response)) {
    QLOG("curl request fail, error_code: {}, http_code: {}", response.error_code,
         response.http_code);
    return std::nullopt;
  }
  try {
    return ParseZvkRecallAnswer(response.body);
  } catch (const std::exception& e) {
    // A parse failure is logged and answers nothing, the same as a failed request.
    QLOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}
