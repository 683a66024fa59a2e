#include "common/util/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <fmt/format.h>

#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "common/util/winhttp_client.h"
#include "platform/base/clock.h"
#include "platform/files/part_file.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "platform/net/winhttp.h"

namespace http {
namespace {

constexpr const char* kBusinessId = "pc_zvk";
// The status a download asks for: the whole file.
constexpr long kDownloadStatus = 200;
// The deployment's backend hosts; platform.json overrides them.
constexpr const char* kDefaultProductionBackend = "https://api.quorvas.example";
constexpr const char* kDefaultTestBackend = "https://test-api.quorvas.example";

// Milliseconds of the steady clock: a request's length, which a stepped wall clock must not change.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   platform::SteadyNow().time_since_epoch())
                                   .count());
}

// Text read into memory (an answer body, a header block), refused past its limit.
struct BoundedText {
  std::string* text = nullptr;
  uint64_t limit = 0;
  bool too_large = false;
};

size_t AppendBounded(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BoundedText*>(target);
  const size_t bytes = size * count;
  if (bytes > sink->limit - std::min<uint64_t>(sink->limit, sink->text->size())) {
    // A short count makes libcurl end the transfer with a write error.
    sink->too_large = true;
    return 0;
  }
  if (sink->text->size() + bytes > sink->text->capacity()) {
    // Grows by doubling, never past the limit.
    const uint64_t wanted = std::max<uint64_t>(sink->text->capacity() * 2ull, sink->text->size() + bytes);
    sink->text->reserve(static_cast<size_t>(std::min<uint64_t>(wanted, sink->limit)));
  }
  sink->text->append(data, bytes);
  return bytes;
}

// The body of a POST's answer: bounded by kMaxAnswerBytes while the status says success. The body
// of a failed answer (status 400 or more) only goes into the event: its first kMaxEventTextBytes
// are kept and the transfer ends there.
struct AnswerBody {
  BoundedText text;
  CURL* easy = nullptr;
  bool failed_answer_cut = false;
};

size_t AppendAnswer(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<AnswerBody*>(target);
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 400) return AppendBounded(data, size, count, &sink->text);
  const size_t bytes = size * count;
  std::string& text = *sink->text.text;
  const size_t room = kMaxEventTextBytes - std::min(kMaxEventTextBytes, text.size());
  text.append(data, std::min(bytes, room));
  if (bytes < room) return bytes;
  // A short count ends the transfer; Perform reads it as the answer's end, not as a failure.
  sink->failed_answer_cut = true;
  return 0;
}

// A file a GET helper stores a body into, with the first write failure.
struct FileSink {
  FILE* file = nullptr;
  int error = 0;
  uint64_t written = 0;
  uint64_t limit = kNoSizeLimit;
  bool too_large = false;
  // libcurl: the transfer whose answer's status decides whether its body is stored at all.
  CURL* easy = nullptr;
  bool answer_refused = false;  // the answer's status is not the one asked for
};

// Stores `size` bytes; false (with sink.error set) when they were not all taken.
bool StoreBytes(FileSink& sink, const char* data, size_t size) {
  if (sink.error != 0 || sink.too_large) return false;
  if (size > sink.limit - sink.written) {
    sink.too_large = true;
    return false;
  }
  errno = 0;
  sink.written += size;
  if (std::fwrite(data, 1, size, sink.file) == size) return true;
  sink.error = errno != 0 ? errno : EIO;
  return false;
}

// Closes the file (the buffered tail is written here); false when that failed.
bool CloseSink(FileSink& sink) {
  errno = 0;
  if (std::fclose(sink.file) != 0 && sink.error == 0) sink.error = errno != 0 ? errno : EIO;
  sink.file = nullptr;
  return sink.error == 0;
}

size_t WriteToFile(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<FileSink*>(target);
  if (sink->easy) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != kDownloadStatus) {
      // Not the file: nothing of it is stored, and the transfer ends here.
      sink->answer_refused = true;
      return 0;
    }
  }
  // A short count makes libcurl end the transfer with a write error.
  return StoreBytes(*sink, data, size * count) ? size * count : 0;
}

// A download stopped by its caller: libcurl's progress callback ends the transfer.
int StopWhenAsked(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(stopped))() ? 1 : 0;
}

constexpr const char* kUnframedCause = "the answer's end is not known (no length, not chunked)";

// Whether the last header block of `blocks` (the final answer's, after redirects and interim
// answers) frames its body by a length or by chunks.
bool FramedByHeaders(std::string_view blocks) {
  size_t start = 0;
  for (size_t at = blocks.find("HTTP/"); at != std::string_view::npos; at = blocks.find("HTTP/", at + 1)) {
    if (at == 0 || blocks[at - 1] == '\n') start = at;
  }
  bool framed = false;
  std::string_view rest = blocks.substr(start);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "transfer-encoding") {
      if (value != "chunked") return false;
      framed = true;
    } else if (name == "content-length" && !value.empty()) {
      framed = true;
    }
  }
  return framed;
}

// One libcurl request: the easy handle with the common options (URL unchanged, bounded header
// sink, verified TLS, connect time-out, low-speed abort, the total deadline) and what its sinks
// saw.
struct CurlRequest {
  CURL* easy = nullptr;
  BoundedText header;
  AnswerBody body;

  CurlRequest(const std::string& url, Response& response, int64_t total_timeout_ms) {
    header = {&response.header, kMaxHeaderBytes, false};
    body.text = {&response.body, kMaxAnswerBytes, false};
    platform::EnsureCurlGlobalInit();
    easy = curl_easy_init();
    body.easy = easy;
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendBounded);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header);
    platform::ApplyCurlTransportSafety(easy, url);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_ms));
  }
  ~CurlRequest() {
    if (easy) curl_easy_cleanup(easy);
  }
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // The answer body goes into response.body, bounded (a failed answer's to the event's bound).
  void KeepBody() {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  }

  // Runs the transfer. `file`: the file sink of a download (its limit and its refused answer).
  void Perform(Response& response, const FileSink* file = nullptr) {
    CURLcode code = curl_easy_perform(easy);
    if (header.too_large || body.text.too_large || (file && file->too_large)) {
      code = CURLE_FILESIZE_EXCEEDED;
    } else if (code == CURLE_WRITE_ERROR && (body.failed_answer_cut || (file && file->answer_refused))) {
      code = CURLE_OK;  // the answer's status says what went wrong
    }
    response.error_code = static_cast<int32_t>(code);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.http_code = static_cast<int32_t>(status);
  }
};

// The log's words for a failed response of either stack.
void DescribeCurl(Response& response) {
  if (response.write_error != 0) {
    response.cause = std::strerror(response.write_error);
  } else if (response.error_code != 0) {
    response.cause = curl_easy_strerror(static_cast<CURLcode>(response.error_code));
  } else if (Failed(response)) {
    response.cause = response.http_code == 0 ? std::string("no http status received")
                                             : fmt::format("http status {}", response.http_code);
  }
}

void DescribeWinHttp(Response& response) {
  if (response.write_error != 0) {
    response.cause = std::strerror(response.write_error);
  } else if (response.error_code != 0) {
    response.cause = platform::winhttp::ErrorText(static_cast<uint32_t>(response.error_code));
  } else if (Failed(response)) {
    response.cause = response.http_code == 0 ? std::string("no http status received")
                                             : fmt::format("http status {}", response.http_code);
  }
}

// A URL that is not http or https is refused before anything is opened, sent or written.
bool RefuseScheme(const std::string& url, Response& response, int32_t error_code) {
  if (platform::IsWebUrl(url)) return false;
  response.error_code = error_code;
  response.cause = "the URL's scheme is not http or https";
  return true;
}

// The end of every request: the log line of a failed one (a failure that repeats, as in a series
// of tries, is written once and counted), then the event.
void Finish(RequestRecord& record, const std::string& url, const Response& response) {
  if (Failed(response)) {
    // A certificate that does not verify (either stack): the line says what was trusted.
    const bool certificate = response.error_code == CURLE_PEER_FAILED_VERIFICATION ||
                             response.error_code == CURLE_SSL_CACERT_BADFILE ||
                             static_cast<uint32_t>(response.error_code) == platform::winhttp::kErrorSecureFailure;
    QLOG_COUNTED("{} {} failed: {}{}", record.method == "Download" ? "GET" : "POST", UrlForLog(url),
                 response.cause.empty() ? std::string("no cause") : response.cause,
                 certificate ? "; trusted: " + platform::TrustedCaText() : std::string());
  }
  CgiMonitor(record, response);
}

// The temporary file a download streams into: a new file with a short random name (`prefix`
// and hex digits) in the target's folder (so any legal target name still works and the final
// rename stays in one file system), made new and locked for as long as this download holds it
// (platform/files/part_file.h). Parts of the same kind that killed runs left there are swept first.
struct PartFile {
  std::filesystem::path path;
  FileSink sink;
  platform::UniqueFd lock;  // released only after the part got its final name or was removed
};

constexpr const char* kCurlPartPrefix = ".curl-";
constexpr const char* kWinHttpPartPrefix = ".winhttp-";

bool CreatePartFile(const std::filesystem::path& target, const char* prefix, PartFile& part) {
  platform::SweepStaleParts(target.parent_path(), prefix);
  platform::PartFile made;
  if (!platform::CreatePartFile(target.parent_path(), prefix, made)) return false;
  part.path = made.path;
  part.lock = std::move(made.lock);
  part.sink.file = ::fdopen(made.fd.get(), "wb");
  if (!part.sink.file) {
    const int error = errno;
    ::unlink(part.path.c_str());
    errno = error;
    return false;
  }
  made.fd.release();
  return true;
}

// Starts the part over (a retried request): empty and at its start.
bool RestartPartFile(PartFile& part) {
  FileSink& sink = part.sink;
  if (sink.error != 0) return false;
  sink.written = 0;
  sink.too_large = false;
  errno = 0;
  if (std::fflush(sink.file) != 0 || ::ftruncate(::fileno(sink.file), 0) != 0 ||
      std::fseek(sink.file, 0, SEEK_SET) != 0) {
    sink.error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// The end of a download: a file that succeeded gets its final name, any other is removed.
void LandPartFile(PartFile& part, const std::filesystem::path& target, Response& response) {
  if (!Failed(response) && ::rename(part.path.c_str(), target.c_str()) != 0) {
    response.write_error = errno != 0 ? errno : EIO;
  }
  if (Failed(response)) ::unlink(part.path.c_str());
  part.lock.reset();
}

}  // namespace

RequestRecord MakeRequestRecord(std::string_view url, std::string method, std::string_view body) {
  RequestRecord record;
  record.start = NowMs();
  record.url = platform::Utf8Head(url, kMaxEventTextBytes);
  record.method = std::move(method);
  record.body = platform::Utf8Head(body, kMaxEventTextBytes);
  return record;
}

std::string UrlForLog(std::string_view url) {
  // scheme "://" authority path: the authority loses its user info, the path its query and
  // fragment.
  const size_t scheme_end = url.find("://");
  std::string_view scheme;
  std::string_view rest = url;
  if (scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end + 3);
    rest = url.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string shown;
  shown.reserve(std::min(url.size(), kMaxEventTextBytes));
  shown.append(scheme.substr(0, kMaxEventTextBytes));
  shown.append(authority.substr(0, kMaxEventTextBytes));
  shown.append(path.substr(0, kMaxEventTextBytes));
  return platform::Utf8Head(shown, kMaxEventTextBytes);
}

Response CurlPostRaw(const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body, int64_t timeout_ms) {
  RequestRecord record = MakeRequestRecord(url, "Post", body);
  Response response;
  if (RefuseScheme(url, response, CURLE_UNSUPPORTED_PROTOCOL)) {
    Finish(record, url, response);
    return response;
  }
  {
    CurlRequest request(url, response, timeout_ms > 0 ? timeout_ms : platform::GetTransportLimits().total_timeout_ms);
    if (!request.easy) {
      response.error_code = CURLE_FAILED_INIT;
    } else {
      curl_slist* list = nullptr;
      for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
      curl_easy_setopt(request.easy, CURLOPT_HTTPHEADER, list);
      request.KeepBody();
      curl_easy_setopt(request.easy, CURLOPT_POST, 1L);
      curl_easy_setopt(request.easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(request.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      request.Perform(response);
      curl_slist_free_all(list);
    }
  }
  // A refused answer is not half kept.
  if (response.error_code == CURLE_FILESIZE_EXCEEDED) std::string().swap(response.body);
  DescribeCurl(response);
  Finish(record, url, response);
  return response;
}

Response CurlPost(const std::string& url, const std::string& body, int64_t timeout_ms) {
  std::vector<std::string> headers = {
      "Content-Type: ",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", kBusinessId),
  };
  return CurlPostRaw(url, headers, body, timeout_ms);
}

Response CurlGet(const std::string& url, const std::wstring& file_path, uint64_t max_bytes,
                 const DownloadRules& rules) {
  RequestRecord record = MakeRequestRecord(url, "Download", "null");
  Response response;
  response.asked_status = static_cast<int32_t>(kDownloadStatus);
  if (RefuseScheme(url, response, CURLE_UNSUPPORTED_PROTOCOL)) {
    Finish(record, url, response);
    return response;
  }
  const std::filesystem::path target = platform::HostPath(file_path);
  PartFile part;
  if (!CreatePartFile(target, kCurlPartPrefix, part)) {
    response.error_code = response.write_error = errno != 0 ? errno : EIO;
    response.http_code = 0;
    DescribeCurl(response);
    QLOG("GET {} failed: the file cannot be opened: {}", UrlForLog(url), response.cause);
    return response;
  }
  FileSink& sink = part.sink;
  sink.limit = max_bytes;
  {
    CurlRequest request(url, response, platform::GetTransportLimits().download_timeout_ms);
    if (!request.easy) {
      CloseSink(sink);
      response.error_code = CURLE_FAILED_INIT;
    } else {
      sink.easy = request.easy;
      curl_easy_setopt(request.easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
      curl_easy_setopt(request.easy, CURLOPT_WRITEDATA, &sink);
      if (max_bytes != kNoSizeLimit) {
        curl_easy_setopt(request.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
      }
      if (rules.stopped) {
        curl_easy_setopt(request.easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(request.easy, CURLOPT_XFERINFOFUNCTION, &StopWhenAsked);
        curl_easy_setopt(request.easy, CURLOPT_XFERINFODATA, &rules.stopped);
      }
      request.Perform(response, &sink);
      CloseSink(sink);
      response.write_error = sink.error;
    }
  }
  const bool unframed = rules.framed_only && !Failed(response) && !FramedByHeaders(response.header);
  if (unframed) response.error_code = CURLE_PARTIAL_FILE;
  LandPartFile(part, target, response);
  DescribeCurl(response);
  if (unframed) response.cause = kUnframedCause;
  Finish(record, url, response);
  return response;
}

void SweepStaleParts(const std::wstring& file_path) {
  const std::filesystem::path folder = platform::HostPath(file_path).parent_path();
  for (const char* prefix : {kCurlPartPrefix, kWinHttpPartPrefix}) platform::SweepStaleParts(folder, prefix);
}

Response CurlUploadFile(const std::string& url, const std::wstring& file_path) {
  Response response;
  if (RefuseScheme(url, response, CURLE_UNSUPPORTED_PROTOCOL)) {
    RequestRecord record = MakeRequestRecord(url, "Post", "");
    Finish(record, url, response);
    return response;
  }
  std::string content;
  {
    std::ifstream in(platform::HostPath(file_path), std::ios::binary);
    if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  CurlRequest request(url, response, platform::GetTransportLimits().total_timeout_ms);
  // The same RFC 7578 form as the library's old form API: two plain fields (names keep their
  // colons) and the file part named "file" with the file name "data".
  curl_mime* form = request.easy ? curl_mime_init(request.easy) : nullptr;
  if (form) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "cache-control:");
    curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "content-type:");
    curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "data");
    curl_mime_data(part, content.data(), content.size());
  }
  RequestRecord record = MakeRequestRecord(url, "Post", content);
  if (!request.easy) {
    response.error_code = CURLE_FAILED_INIT;
    DescribeCurl(response);
    Finish(record, url, response);
    return response;
  }
  curl_easy_setopt(request.easy, CURLOPT_MIMEPOST, form);
  // The answer's body is not kept.
  curl_easy_setopt(request.easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  request.Perform(response);
  curl_easy_cleanup(request.easy);
  request.easy = nullptr;
  curl_mime_free(form);
  DescribeCurl(response);
  Finish(record, url, response);
  return response;
}


Response WinHttpGet(const std::string& url, const std::wstring& file_path, ProgressCallback progress,
                    std::optional<WinHttpTimeouts> timeouts, uint64_t max_bytes, const DownloadRules& rules) {
  std::wstring wide_url = platform::FromUtf8(url);
  RequestRecord record = MakeRequestRecord(url, "Download", "null");
  Response response;
  response.asked_status = static_cast<int32_t>(kDownloadStatus);
  if (RefuseScheme(url, response, static_cast<int32_t>(platform::winhttp::kErrorUnrecognizedScheme))) {
    Finish(record, url, response);
    return response;
  }
  const std::filesystem::path target = platform::HostPath(file_path);
  PartFile part;
  if (!CreatePartFile(target, kWinHttpPartPrefix, part)) {
    response.write_error = errno != 0 ? errno : EIO;
    DescribeWinHttp(response);
    Finish(record, url, response);
    return response;
  }
  WinHttpClient client(wide_url, std::move(progress));
  if (timeouts) client.SetTimeouts(timeouts->resolve, timeouts->connect, timeouts->send, timeouts->receive);
  client.SetTotalTimeout(platform::GetTransportLimits().download_timeout_ms);
  client.SetMaxBodyBytes(max_bytes);
  client.SetBodySink({[&part] { return RestartPartFile(part); },
                      [&part](const char* data, size_t size) { return StoreBytes(part.sink, data, size); },
                      static_cast<int>(kDownloadStatus)});
  client.SetCancel(rules.stopped);
  client.SetFramedOnly(rules.framed_only);
  client.Request(true, L"GET");
  response.header = platform::ToUtf8(client.raw_headers());
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.error_code = static_cast<int32_t>(client.last_error());
  CloseSink(part.sink);
  response.write_error = part.sink.error;
  // Only a whole answer gets the final name: every declared byte, and nothing the checks refuse.
  if (!Failed(response) && client.content_length() != 0 && client.body_size() != client.content_length()) {
    response.error_code = static_cast<int32_t>(platform::winhttp::kErrorConnectionError);
  }
  LandPartFile(part, target, response);
  DescribeWinHttp(response);
  Finish(record, url, response);
  return response;
}

Response WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                     int64_t timeout_ms) {
  RequestRecord record = MakeRequestRecord(url, "Post", body);
  Response response;
  if (RefuseScheme(url, response, static_cast<int32_t>(platform::winhttp::kErrorUnrecognizedScheme))) {
    Finish(record, url, response);
    return response;
  }
  WinHttpClient client(platform::FromUtf8(url), nullptr);
  if (timeout_ms > 0) client.SetTotalTimeout(timeout_ms);
  client.SetRequestBody(body);
  client.SetExtraHeaders(platform::FromUtf8(fmt::format(
      "Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: {}\r\n", body.size(),
      content_type, kBusinessId)));
  // The body is kept as bytes and made UTF-8 text without a wide copy of it.
  client.Request(true, L"POST");
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.body = client.TakeTextBodyUtf8();
  // The client kept the failed answer's head; its last character may have been cut.
  if (response.http_code >= 400) response.body = platform::Utf8Head(response.body, kMaxEventTextBytes);
  response.header = platform::ToUtf8(client.raw_headers());
  response.error_code = static_cast<int32_t>(client.last_error());
  DescribeWinHttp(response);
  Finish(record, url, response);
  return response;
}

void CgiMonitor(RequestRecord& record, const Response& response) {
  std::map<std::string, std::string> params;
  const auto bounded = [](std::string_view text) { return platform::Utf8Head(text, kMaxEventTextBytes); };
  params["cgi_request_url"] = bounded(record.url);
  params["cgi_request_method"] = record.method;
  const uint64_t now = NowMs();
  params["cgi_request_comsume"] = std::to_string(now > record.start ? now - record.start : 0);
  params["cgi_request_result"] = "0";
  if (Failed(response)) {
    params["cgi_request_result"] = "-1";
    params["cgi_request_body"] = bounded(record.body);
    params["cgi_request_http_code"] = std::to_string(response.http_code);
    params["cgi_request_error_code"] = std::to_string(response.error_code);
    params["cgi_request_response_body"] = bounded(response.body);
    params["cgi_request_response_header"] = bounded(response.header);
  }
  quorvas_report::Reporter::Instance().Report("cgi_monitor", params);
}

std::string BackendBaseUrl(bool test) {
  std::string url = platform::TextSetting(test ? "/backend/test" : "/backend/production").value_or("");
  if (url.empty()) url = test ? kDefaultTestBackend : kDefaultProductionBackend;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace http
