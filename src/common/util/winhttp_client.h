// One HTTP or HTTPS request over WinHTTP (the platform's WinHTTP stand-in): the transport of the
// WinHTTP helpers of http.h. One client per request: construct, set the body, extra headers and
// time-outs, call Request once, read status, raw headers and body, destroy.
//
// The client makes up to three attempts, falls back to the user's proxy configuration when a
// request cannot be sent, and reports download progress as a percentage.
// Certificates are verified (peer and host name); the platform's CA bundle setting trusts a test
// backend.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winhttp.h"

class WinHttpClient {
 public:
  WinHttpClient(std::wstring url, std::function<void(double)> progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Performs the request. `raw`: keep the body as bytes only (downloads); otherwise also decode
  // it into the text body. `method`: "get", "GET", "post" or "POST". True when a response was
  // received and read.
  bool Request(bool raw, const std::wstring& method);
  // The status text, or "404" when no response arrived.
  std::wstring GetStatusCode() const;
  // Calls the progress callback with received * 100 / content length when both are set.
  bool ReportProgress(uint64_t received);

  void SetRequestBody(std::string body) { request_body_ = std::move(body); }
  void SetExtraHeaders(std::wstring headers) { extra_headers_ = std::move(headers); }
  void SetTimeouts(int32_t resolve, int32_t connect, int32_t send, int32_t receive);

  const std::wstring& raw_headers() const { return raw_headers_; }
  const std::wstring& text_body() const { return text_body_; }
  const std::wstring& charset() const { return charset_; }
  const std::vector<char>& body_bytes() const { return body_; }
  uint64_t body_size() const { return body_size_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  const std::wstring& host() const { return host_; }

 private:
  bool session_open_ = false;
  std::wstring url_;
  std::wstring host_;
  std::wstring raw_headers_;
  std::wstring text_body_;
  std::wstring charset_ = L"utf-8";
  std::vector<char> body_;
  uint64_t body_size_ = 0;  // 64-bit: bodies above 4 GiB keep their true size
  std::function<void(double)> progress_;
  uint64_t content_length_ = 0;
  std::string request_body_;
  std::wstring extra_headers_;
  uint32_t last_error_ = 0;
  std::wstring status_text_;
  std::wstring user_agent_ = L"quorvas_install";
  platform::winhttp::Timeouts timeouts_;
};

