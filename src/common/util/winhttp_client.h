// One HTTP or HTTPS request over WinHTTP (the platform's WinHTTP stand-in): the transport of the
// WinHTTP helpers of http.h. One client per request: construct, set the body, extra headers and
// time-outs, call Request once, read status, raw headers and body, destroy.
//
// The client makes up to three attempts, falls back to the user's proxy configuration when a
// request cannot be sent (the attempt after such a failure goes through the proxy that applies),
// and reports download progress as a percentage. A GET is asked again after any failed attempt;
// a POST only when it never reached the server (no connection, TLS refused, not sent): one that
// reached it and got no answer may have been acted on, so it ends the request with its error.
// The result is the last attempt's: an attempt that gets its answer leaves last_error 0 (or its
// own failure: its header block refused, its body broken off), whatever earlier attempts recorded.
// Certificates are verified (peer and host name); the platform's CA bundle setting trusts a test
// backend.
//
// Only http and https URLs are fetched: another scheme fails with ERROR_WINHTTP_UNRECOGNIZED_SCHEME
// (another malformed URL with ERROR_WINHTTP_INVALID_URL) before anything is sent.
//
// Bounds: the body is kept in memory up to the body limit (http::kMaxAnswerBytes unless set), or
// streamed to a caller's sink and never held; a body past the limit ends the request with
// ERROR_FILE_TOO_LARGE and no further attempt. A redirect's body is never read (platform/net/winhttp.h),
// so every byte read is the answer's and counts. A kept body of a failed answer (status 400 or more)
// serves only the report: its first http::kMaxEventTextBytes are kept and the exchange ends there,
// without an error. All attempts together end at the total deadline
// ("/http/total_timeout_ms" unless set) with ERROR_WINHTTP_TIMEOUT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/winhttp.h"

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
  // The status text, or "0" when no response arrived (last_error then holds the cause).
  std::wstring GetStatusCode() const;
  // Calls the progress callback with received * 100 / content length when both are set.
  bool ReportProgress(uint64_t received);

  void SetRequestBody(std::string body) { request_body_ = std::move(body); }
  void SetExtraHeaders(std::wstring headers) { extra_headers_ = std::move(headers); }
  void SetTimeouts(int32_t resolve, int32_t connect, int32_t send, int32_t receive);

  // Where a streamed body goes: `restart` before every attempt (a retried request starts over),
  // `write` for every chunk. False from either ends the request with ERROR_WRITE_FAULT and no
  // further attempt. With a sink the body is neither kept nor decoded.
  struct BodySink {
    std::function<bool()> restart;
    std::function<bool(const char* data, size_t size)> write;
    // When set, only an answer of this status is written: the body of another is never read
    // (the exchange ends at its first byte, without an error; the status says what happened).
    int only_status = 0;
  };
  void SetBodySink(BodySink sink) { sink_ = std::move(sink); }
  // The most body bytes one attempt may take (kept or streamed).
  void SetMaxBodyBytes(uint64_t max) { max_body_bytes_ = max; }
  // The deadline of Request as a whole, in milliseconds from its start (at least 1; a time past
// what the clock can hold is no deadline, platform/base/deadline.h).
  void SetTotalTimeout(int64_t ms) { total_timeout_ms_ = ms > 0 ? ms : 1; }

  // Looked at during every wait of the request: true ends it at once with
  // ERROR_WINHTTP_OPERATION_CANCELLED and no further attempt.
  void SetCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  // Takes only an answer whose body is framed by a length or by chunks: one framed by the
  // connection's close alone fails (ERROR_WINHTTP_INVALID_SERVER_RESPONSE). For a download that
  // will be run, which must be known whole.
  void SetFramedOnly(bool framed_only) { framed_only_ = framed_only; }
  // The kept body (Request with `raw`) as UTF-8 text, decoded by the answer's charset as the text
  // body is; the kept bytes are given up. A UTF-8 body is never widened on the way.
  std::string TakeTextBodyUtf8();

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
  BodySink sink_;
  uint64_t max_body_bytes_;
  int64_t total_timeout_ms_;
  std::function<bool()> cancelled_;
  bool framed_only_ = false;

  bool Cancelled() const;
};

