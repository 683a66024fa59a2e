// Client of the backend's recall service: a request names a business id, a command and a map of
// conditions; the answer's first queued item carries the configuration payload.
//
//   std::optional<nlohmann::json> payload =
//       FetchZvkRecall("RecallBbsFeedbackCfg", "zvkpcclient", std::move(conditions));
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The request body: {"condition":{"bid":bid,"listS":conditions},"reqHead":{"cmd":cmd,
// "requestId":<fresh GUID>}}, compact, keys sorted, non-ASCII as it is.
std::string BuildZvkRecallBody(const std::string& cmd, const std::string& bid,
                               nlohmann::json conditions);

// Reads the service's answer body: the payload at queue[0].items[0].fieldS (null when the answer
// lacks that path); throws std::exception when the body does not parse or a value along the path
// has the wrong kind.
nlohmann::json ParseZvkRecallAnswer(const std::string& body);

// One blocking POST to "/pczvkopen/zidaz_recall" of the backend (the test host in API debug
// mode). The payload at queue[0].items[0].fieldS of the answer (null when the answer lacks that
// path), or nothing when the request failed or the answer does not parse; failures are logged.
std::optional<nlohmann::json> FetchZvkRecall(const std::string& cmd, const std::string& bid,
                                             nlohmann::json conditions);
