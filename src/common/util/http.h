// The installer's HTTP request helpers. Every request goes through these free functions: a POST
// and a GET over libcurl, a POST with a caller-made header list over libcurl, a multipart file
// upload over libcurl, and a GET and a POST over WinHTTP (WinHttpClient) used as fallbacks.
//
// Each helper runs one blocking request on the calling thread, fills one Response and reports
// it as one "cgi_monitor" event. A failed request also logs one line: the method, the URL without
// its user info, query or fragment (UrlForLog) and the cause. The helpers never throw for a failed
// transfer: the caller judges the result (see Failed()). The libcurl helpers never retry; the
// WinHTTP helpers' client makes up to three attempts of its request (winhttp_client.h): a GET is
// asked again after a failed attempt, a POST only when it never reached the server, and an
// attempt that gets its answer decides the result alone.
//
// URLs, bodies and content types are UTF-8 texts; file paths are wide Windows path texts.
//
// Transport safety: both stacks verify the peer certificate and the host name (a test backend is
// trusted through the CA bundle setting, platform/net/tls.h), and every request has a connect time-out,
// a low-speed abort and a total deadline (settings, platform/net/tls.h).
//
// Only http and https URLs are fetched (platform::IsWebUrl): another scheme fails before anything
// is opened or written, with error_code CURLE_UNSUPPORTED_PROTOCOL (libcurl helpers) or
// platform::winhttp::kErrorUnrecognizedScheme (WinHTTP helpers). The libcurl helpers follow no
// redirect: a redirect's answer is theirs (a GET helper fails on its status). The WinHTTP helpers
// follow redirects to http and https only, and a request that starts on https never follows one
// down to http.
//
// Size bounds: an answer read into memory (the POST helpers' bodies, every header block) stops at
// kMaxAnswerBytes and the request fails; a GET helper streams its body to the file and never holds
// it in memory, and stops at its `max_bytes` when given. A download's part file is locked while
// its writer holds it; parts that killed runs left beside the target are swept by the next
// download into that folder (platform/files/part_file.h). The body of a failed answer (status 400
// or more) that a POST helper reads is wanted only for the event: the first kMaxEventTextBytes
// are kept and the transfer ends there (no transport error). Every outside text of an event (the
// URL, the request body, the answer's body and header) is cut to kMaxEventTextBytes of valid UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bounded_json.h"

namespace http {

// The largest answer body read into memory: the bound of JSON text from outside.
inline constexpr uint64_t kMaxAnswerBytes = platform::kJsonMaxBytes;
// The largest header block of one answer.
inline constexpr uint64_t kMaxHeaderBytes = 1024 * 1024;
// `max_bytes` of the GET helpers when the caller sets none.
inline constexpr uint64_t kNoSizeLimit = UINT64_MAX;
// The most bytes of one outside text in an event or a log line: enough to tell what went wrong.
inline constexpr size_t kMaxEventTextBytes = 4096;

struct Response {
  std::string body;    // POST helpers: the response body; empty for the GET helpers and the upload
  std::string header;  // the response header lines as received (CR LF line ends)
  int32_t http_code = 0;
  int32_t error_code = 0;
  // GET helpers: the errno of a failed local open, write or close of the file (no space, a
  // file-size limit, a name too long, ...), 0 when the body was stored whole.
  int32_t write_error = 0;
  // What went wrong, in words, for the log ("" on success): the transport's own text for
  // error_code, or the HTTP status.
  std::string cause;
  // The one status a download succeeds on (the GET helpers: 200); 0 for the other helpers, which
  // take any status below 400. A download answered otherwise (a redirect not followed, 204, ...)
  // has not fetched the file.
  int32_t asked_status = 0;
};

// The failure rule every caller applies: http_code 400 or more, error_code not 0, the body
// could not be stored, or a download answered with another status than the one it asked for.
// The callers of the JSON POSTs also count an empty body as failure (FailedJson).
inline bool Failed(const Response& r) {
  return r.http_code >= 400 || r.error_code != 0 || r.write_error != 0 ||
         (r.asked_status != 0 && r.http_code != r.asked_status);
}
inline bool FailedJson(const Response& r) { return Failed(r) || r.body.empty(); }

// Made at the start of each request and consumed by CgiMonitor. MakeRequestRecord keeps only the
// first kMaxEventTextBytes of the URL and the body (valid UTF-8), all the event reports.
struct RequestRecord {
  uint64_t start = 0;  // steady clock, milliseconds: what the request's length is measured from
  std::string url;
  std::string method;  // "Download" or "Post"
  std::string body;    // "null" for the GET helpers
};
RequestRecord MakeRequestRecord(std::string_view url, std::string method, std::string_view body);

// Optional time-outs of WinHttpGet, in milliseconds: resolve, connect, send, receive.
struct WinHttpTimeouts {
  int32_t resolve = 0;
  int32_t connect = 60000;
  int32_t send = 30000;
  int32_t receive = 30000;
};

// What a download asks beyond its status and size.
struct DownloadRules {
  // Looked at while the transfer runs (at least every 100 ms while it waits): true ends it at once,
  // as a failure, and removes its part. Empty: no stop but the bounds.
  std::function<bool()> stopped = nullptr;
  // The answer's body must be framed by a length or by chunks, so that a cut one is known: a body
  // framed by the connection's close alone is refused. For a download that will be run.
  bool framed_only = false;
};

// Percentage received (not capped at 100); may be empty.
using ProgressCallback = std::function<void(double)>;

// The URL as a log line shows it: scheme, host, port and path; user info, query and fragment
// (where secrets travel) left out; at most kMaxEventTextBytes of valid UTF-8.
std::string UrlForLog(std::string_view url);

// `timeout_ms` of the POST helpers: the request's total deadline in milliseconds; 0 (or less)
// takes the "/http/total_timeout_ms" setting.
//
// POST over libcurl with the fixed header lines "Content-Type: " (sends no Content-Type at all),
// "Content-Length: <body bytes>" and "Ual-Access-Businessid: pc_zvk".
Response CurlPost(const std::string& url, const std::string& body, int64_t timeout_ms = 0);
// POST over libcurl with the caller's header lines, sent unchanged.
Response CurlPostRaw(const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body, int64_t timeout_ms = 0);
// The GET helpers are downloads: they succeed only on status 200 (asked_status), with the whole
// body stored. The body streams into a new temporary file beside `file_path`; only a download
// that succeeded is then renamed to `file_path`. On failure (any other status, a transport
// error, a body past `max_bytes`, a failed write) the temporary file is removed and `file_path`
// is left as it was, and the log line names the URL and the cause ("http status 302").
//
// GET over libcurl. When the temporary file cannot be made: error_code = write_error = the C
// runtime error number, no request, no event. A failed write, close or rename sets write_error.
// A body longer than `max_bytes` (declared or received) ends the request with
// CURLE_FILESIZE_EXCEEDED. The body of an answer with another status than 200 is not stored:
// the transfer ends at its first byte.
Response CurlGet(const std::string& url, const std::wstring& file_path,
                 uint64_t max_bytes = kNoSizeLimit, const DownloadRules& rules = {});
// Removes the part files of the GET helpers that runs which have ended (killed) left beside
// `file_path` (bounded, never one a running download holds: platform/files/part_file.h). Each GET
// helper does this beside its own target too; a caller whose downloads may go another way calls
// it where they land.
void SweepStaleParts(const std::wstring& file_path);
// multipart/form-data POST of the file's content over libcurl (unreadable file: empty part).
Response CurlUploadFile(const std::string& url, const std::wstring& file_path);
// GET over WinHTTP (redirects followed). Only a complete answer (status 200, no transport error,
// every declared byte, written and closed whole) gets the final name; the body of an answer with
// another status is never stored (the transfer ends at its first byte). A failed create, write,
// close or rename sets write_error; a body longer than `max_bytes` fails with
// ERROR_FILE_TOO_LARGE; a stop fails with ERROR_WINHTTP_OPERATION_CANCELLED.
Response WinHttpGet(const std::string& url, const std::wstring& file_path,
                    ProgressCallback progress = {},
                    std::optional<WinHttpTimeouts> timeouts = std::nullopt,
                    uint64_t max_bytes = kNoSizeLimit, const DownloadRules& rules = {});
// POST over WinHTTP with the header block Content-Length / Content-Type / Ual-Access-Businessid.
Response WinHttpPost(const std::string& url, const std::string& body,
                     const std::string& content_type, int64_t timeout_ms = 0);

// Reports one "cgi_monitor" event for the request: 4 parameters on success, 9 on failure. Each
// outside text is cut to kMaxEventTextBytes at a character boundary (valid UTF-8).
void CgiMonitor(RequestRecord& record, const Response& response);

// Base URL of the backend (no trailing "/"): the "/backend/test" setting when `test` is true, else
// "/backend/production"; each falls back to the deployment's default host.
std::string BackendBaseUrl(bool test);

}  // namespace http
