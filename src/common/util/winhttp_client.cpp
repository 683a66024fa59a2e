#include "common/util/winhttp_client.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <optional>

#include "common/util/http.h"
#include "common/util/text_encoding.h"
#include "platform/base/deadline.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "platform/base/win32_error.h"

namespace {

constexpr size_t kInitialBuffer = 10240;

// The first "charset=" value made of letters, digits, "-" and "_".
std::optional<std::wstring> FindCharset(const std::wstring& headers) {
  const std::wstring key = L"charset=";
  for (size_t pos = headers.find(key); pos != std::wstring::npos; pos = headers.find(key, pos + 1)) {
    size_t start = pos + key.size();
    size_t end = start;
    while (end < headers.size() && ((headers[end] < 128 && std::iswalnum(headers[end])) ||
                                    headers[end] == L'-' || headers[end] == L'_')) {
      ++end;
    }
    if (end > start) return headers.substr(start, end - start);
  }
  return std::nullopt;
}

// The first "Content-Length: " decimal value (the name's case as written).
std::optional<uint64_t> FindContentLength(const std::wstring& headers) {
  const std::wstring key = L"Content-Length: ";
  for (size_t pos = headers.find(key); pos != std::wstring::npos; pos = headers.find(key, pos + 1)) {
    size_t start = pos + key.size();
    size_t end = start;
    while (end < headers.size() && headers[end] >= L'0' && headers[end] <= L'9') ++end;
    if (end > start) {
      uint64_t value = 0;
      for (size_t i = start; i < end; ++i) value = value * 10 + static_cast<uint64_t>(headers[i] - L'0');
      return value;
    }
  }
  return std::nullopt;
}

bool StartsWithUtf8(const std::wstring& charset) {
  if (charset.size() < 5) return false;
  std::wstring head = charset.substr(0, 5);
  std::transform(head.begin(), head.end(), head.begin(), [](wchar_t c) { return std::towlower(c); });
  return head == L"utf-8";
}

}  // namespace

WinHttpClient::WinHttpClient(std::wstring url, std::function<void(double)> progress)
    : url_(std::move(url)),
      progress_(std::move(progress)),
      max_body_bytes_(http::kMaxAnswerBytes),
      total_timeout_ms_(platform::GetTransportLimits().total_timeout_ms) {
  const platform::WinHttpDefaultTimeouts t = platform::GetWinHttpDefaultTimeouts();
  timeouts_ = {t.resolve, t.connect, t.send, t.receive};
}

WinHttpClient::~WinHttpClient() = default;

void WinHttpClient::SetTimeouts(int32_t resolve, int32_t connect, int32_t send, int32_t receive) {
  timeouts_ = {resolve, connect, send, receive};
}

std::wstring WinHttpClient::GetStatusCode() const {
  return status_text_.empty() ? std::wstring(L"0") : status_text_;
}

bool WinHttpClient::ReportProgress(uint64_t received) {
  if (!progress_ || content_length_ == 0) return false;
  progress_(static_cast<double>(received) * 100.0 / static_cast<double>(content_length_));
  return true;
}

bool WinHttpClient::Cancelled() const { return cancelled_ && cancelled_(); }

std::string WinHttpClient::TakeTextBodyUtf8() {
  std::string bytes(body_.begin(), body_.end());
  std::vector<char>().swap(body_);
  if (!StartsWithUtf8(charset_)) {
    std::string text = platform::ToUtf8(sys_info::AnsiToWide(bytes));
    return text;
  }
  // Decoded as UTF-8 without a wide copy (four bytes a character): valid text is kept as it is,
  // another is made valid the way the wide decoding does.
  if (platform::IsValidUtf8(bytes)) return bytes;
  return platform::Utf8Head(bytes, bytes.size() * 3);
}

bool WinHttpClient::Request(bool raw, const std::wstring& method) {
  namespace wh = platform::winhttp;
  if (url_.empty()) {
    last_error_ = platform::kErrorPathNotFound;
    return false;
  }
  std::string verb;
  if (method == L"get" || method == L"GET") {
    verb = "GET";
  } else if (method == L"post" || method == L"POST") {
    verb = "POST";
  } else {
    last_error_ = platform::kErrorInvalidParameter;
    return false;
  }
  session_open_ = true;

  wh::UrlParts parts;
  if (!wh::CrackUrl(url_, parts)) {
    last_error_ = platform::IsWebUrl(platform::ToUtf8(url_)) ? wh::kErrorInvalidUrl : wh::kErrorUnrecognizedScheme;
    return false;
  }
  host_ = parts.host;

  // The header block is added once to the request, which every attempt sends as it is.
  wh::HeaderList request_headers;
  uint32_t headers_error = 0;
  if (!extra_headers_.empty() && !wh::AddRequestHeaders(request_headers, extra_headers_, true)) {
    headers_error = last_error_ = platform::kErrorInvalidParameter;
  }
  std::optional<wh::NamedProxy> proxy;
  const auto deadline = platform::DeadlineAfter(std::chrono::steady_clock::now(), total_timeout_ms_);
  // Only a request that never reached the server is sent again when it is a POST: one that did
  // may have been acted on, and a second one would act again.
  const bool repeatable = verb == "GET";

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::chrono::steady_clock::now() >= deadline) {
      last_error_ = wh::kErrorTimeout;
      return false;
    }
    if (Cancelled()) {
      last_error_ = wh::kErrorOperationCancelled;
      return false;
    }

    std::vector<char> buffer;
    uint64_t received = 0;
    bool headers_read = false;
    bool too_large = false;
    bool declared_too_large = false;
    bool sink_failed = false;
    bool failed_status = false;
    bool failed_answer_cut = false;
    bool answer_not_stored = false;  // a sink's answer of another status than the one it takes
    // Every try of this attempt starts the body over.
    auto start_body = [&] {
      buffer.clear();
      received = 0;
      failed_answer_cut = false;
      answer_not_stored = false;
      if (sink_.restart && !sink_.restart()) sink_failed = true;
      return !sink_failed;
    };

    wh::Exchange exchange;
    exchange.url = parts;
    exchange.method = verb;
    exchange.user_agent = user_agent_;
    exchange.headers = request_headers;
    exchange.body = request_body_;
    exchange.timeouts = timeouts_;
    exchange.deadline = deadline;
    exchange.cancelled = cancelled_;
    exchange.framed_only = framed_only_;
    exchange.on_response = [&](int status, const std::string& raw_headers) {
      headers_read = true;
      raw_headers_ = platform::FromUtf8(raw_headers);
      if (auto cs = FindCharset(raw_headers_)) charset_ = *cs;
      if (auto cl = FindContentLength(raw_headers_)) {
        content_length_ = *cl;
        declared_too_large = *cl > max_body_bytes_;
      }
      status_text_ = std::to_wstring(status);
      failed_status = status >= 400;
      answer_not_stored = sink_.write && sink_.only_status != 0 && status != sink_.only_status;
    };
    exchange.on_data = [&](const char* data, size_t size) {
      // Not the answer the sink takes: nothing of it is stored, and the exchange ends here.
      if (answer_not_stored) {
        failed_answer_cut = true;
        return false;
      }
      ReportProgress(received);
      // A declared length past the limit is refused at the first byte.
      if (declared_too_large || size > max_body_bytes_ - received) {
        too_large = true;
        return false;
      }
      if (failed_status && !sink_.write) {
        // Only the report reads a failed answer's body: its head is enough.
        const uint64_t room = http::kMaxEventTextBytes - std::min<uint64_t>(http::kMaxEventTextBytes, received);
        buffer.insert(buffer.end(), data, data + std::min<uint64_t>(size, room));
        received += std::min<uint64_t>(size, room);
        if (size < room) return true;
        failed_answer_cut = true;
        return false;
      }
      if (sink_.write) {
        if (!sink_.write(data, size)) {
          sink_failed = true;
          return false;
        }
      } else {
        if (buffer.size() + size > buffer.capacity()) {
          // Grows by doubling, never past the limit.
          const uint64_t wanted = std::max<uint64_t>({kInitialBuffer, buffer.capacity() * 2ull, received + size});
          buffer.reserve(static_cast<size_t>(std::min<uint64_t>(wanted, max_body_bytes_)));
        }
        buffer.insert(buffer.end(), data, data + size);
      }
      received += size;
      return true;
    };
    // A body past the limit or a sink that cannot take it: asking again cannot help.
    auto body_refused = [&] {
      if (too_large) last_error_ = platform::kErrorFileTooLarge;
      if (sink_failed) last_error_ = platform::kErrorWriteFault;
      return too_large || sink_failed;
    };

    exchange.proxy = proxy;
    if (!start_body()) {
      body_refused();
      return false;
    }
    wh::ExchangeResult result = wh::Perform(exchange);
    if (body_refused()) return false;
    if (Cancelled()) {
      last_error_ = wh::kErrorOperationCancelled;
      return false;
    }
    if (result.deadline_passed) {
      last_error_ = wh::kErrorTimeout;
      return false;
    }
    if (!result.sent) {
      last_error_ = result.error;
      wh::IeProxyConfig config;
      uint32_t error = 0;
      if (!wh::GetIEProxyConfigForCurrentUser(config, error)) {
        last_error_ = error;
        continue;
      }
      if (!config.auto_config_url.empty()) {
        wh::NamedProxy answer;
        if (!wh::GetProxyForUrl(url_, config.auto_config_url, answer, error)) {
          last_error_ = error;
          continue;
        }
        proxy = answer;
        exchange.proxy = proxy;
        if (!start_body()) {
          body_refused();
          return false;
        }
        result = wh::Perform(exchange);
        if (body_refused()) return false;
        if (Cancelled()) {
          last_error_ = wh::kErrorOperationCancelled;
          return false;
        }
        if (result.deadline_passed) {
          last_error_ = wh::kErrorTimeout;
          return false;
        }
        if (!result.sent) {
          last_error_ = result.error;
          continue;
        }
      } else {
        if (!config.proxy.empty()) proxy = wh::NamedProxy{config.proxy, config.proxy_bypass};
        continue;
      }
    }
    if (!headers_read) {
      last_error_ = result.error;
      if (!repeatable) return false;
      continue;
    }
    // The answer arrived: what earlier attempts recorded no longer holds. The body broke off:
    // keep what arrived, with its error. A failed answer cut at its head has no error.
    last_error_ = result.error != 0 && !failed_answer_cut ? result.error : headers_error;
    ReportProgress(received);
    body_ = std::move(buffer);
    body_size_ = received;

    text_body_.clear();
    if (!raw && !sink_.write) {
      std::string_view bytes(body_.data(), body_.size());
      text_body_ = StartsWithUtf8(charset_) ? platform::FromUtf8(bytes) : sys_info::AnsiToWide(bytes);
      if (text_body_.empty()) text_body_ = sys_info::AnsiToWide(bytes);
    }
    if (verb == "GET" && text_body_.find(L"<html>") != std::wstring::npos &&
        text_body_.find(L"</html>") == std::wstring::npos) {
      last_error_ = platform::kErrorInvalidData;
      continue;
    }
    return true;
  }
  return false;
}
