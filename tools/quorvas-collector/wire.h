// The collector's own reading and writing of the upload wire format (kept apart from the SDK's
// codec on purpose, so that each checks the other).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wire {

struct DecodedRequest {
  std::map<std::string, std::string> header;
  std::vector<std::string> header_keys;  // in wire order
  std::string session_key;
  std::string app_key;
  std::string event_code;
  int64_t event_time = 0;
  std::map<std::string, std::string> params;  // values as sent (escaped)
  std::vector<std::string> problems;           // deviations from the expected form
};

// Opens the RSA-wrapped session key block.
using RsaOpener = std::function<std::optional<std::string>(const std::string& block)>;

// Checks and decodes one framed request; false with `error` when it cannot be read.
bool DecodeRequest(const std::string& frame, const RsaOpener& open, DecodedRequest& out, std::string& error);
// A framed answer whose "detail" carries `result` (no "detail" entry when `with_detail` is false).
std::string BuildAnswer(const std::string& session_key, int result, bool with_detail);

}  // namespace wire
