#include "common/util/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "common/report/reporter.h"
#include "common/util/winhttp_client.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/tls.h"

namespace http {
namespace {

constexpr const char* kBusinessId = "pc_zvk";
// The deployment's backend hosts; platform.json overrides them.
constexpr const char* kDefaultProductionBackend = "https://api.quorvas.example";
constexpr const char* kDefaultTestBackend = "https://test-api.quorvas.example";

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   platform::SystemNow().time_since_epoch())
                                   .count());
}

size_t AppendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A file a GET helper stores a body into, with the first write failure.
struct FileSink {
  FILE* file = nullptr;
  int error = 0;
};

// Stores `size` bytes; false (with sink.error set) when they were not all taken.
bool StoreBytes(FileSink& sink, const char* data, size_t size) {
  if (sink.error != 0) return false;
  errno = 0;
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
  // A short count makes libcurl end the transfer with a write error.
  return StoreBytes(*static_cast<FileSink*>(target), data, size * count) ? size * count : 0;
}

// A fresh easy handle with the common options: URL unchanged, header sink, verified TLS,
// connect time-out and low-speed abort.
CURL* NewEasy(const std::string& url, Response& response) {
  platform::EnsureCurlGlobalInit();
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendToString);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
  platform::ApplyCurlTransportSafety(easy);
  return easy;
}

void Perform(CURL* easy, Response& response) {
  response.error_code = static_cast<int32_t>(curl_easy_perform(easy));
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int32_t>(code);
}

FILE* OpenForWriting(const std::wstring& file_path) {
  const std::string host = platform::HostPath(file_path).string();
  // "e": close-on-exec.
  return std::fopen(host.c_str(), "wbe");
}

}  // namespace

RequestRecord MakeRequestRecord(std::string url, std::string method, std::string body) {
  RequestRecord record;
  record.start = NowMs();
  record.url = std::move(url);
  record.method = std::move(method);
  record.body = std::move(body);
  return record;
}

Response CurlPostRaw(const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body) {
  RequestRecord record = MakeRequestRecord(url, "Post", body);
  Response response;
  CURL* easy = NewEasy(url, response);
  if (!easy) {
    response.error_code = CURLE_FAILED_INIT;
    CgiMonitor(record, response);
    return response;
  }
  curl_slist* list = nullptr;
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Perform(easy, response);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  CgiMonitor(record, response);
  return response;
}

Response CurlPost(const std::string& url, const std::string& body) {
  std::vector<std::string> headers = {
      "Content-Type: ",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", kBusinessId),
  };
  return CurlPostRaw(url, headers, body);
}

Response CurlGet(const std::string& url, const std::wstring& file_path) {
  RequestRecord record = MakeRequestRecord(url, "Download", "null");
  Response response;
  FileSink sink;
  sink.file = OpenForWriting(file_path);
  if (!sink.file) {
    response.error_code = response.write_error = errno;
    response.http_code = 0;
    return response;
  }
  CURL* easy = NewEasy(url, response);
  if (!easy) {
    CloseSink(sink);
    response.error_code = CURLE_FAILED_INIT;
    CgiMonitor(record, response);
    return response;
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  response.error_code = static_cast<int32_t>(curl_easy_perform(easy));
  CloseSink(sink);
  response.write_error = sink.error;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int32_t>(code);
  curl_easy_cleanup(easy);
  CgiMonitor(record, response);
  return response;
}

Response CurlUploadFile(const std::string& url, const std::wstring& file_path) {
  std::string content;
  {
    std::ifstream in(platform::HostPath(file_path), std::ios::binary);
    if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Response response;
  platform::EnsureCurlGlobalInit();
  CURL* easy = curl_easy_init();
  // The same RFC 7578 form as the library's old form API: two plain fields (names keep their
  // colons) and the file part named "file" with the file name "data".
  curl_mime* form = easy ? curl_mime_init(easy) : nullptr;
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
  RequestRecord record = MakeRequestRecord(url, "Post", std::move(content));
  if (!easy) {
    response.error_code = CURLE_FAILED_INIT;
    CgiMonitor(record, response);
    return response;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
  platform::ApplyCurlTransportSafety(easy);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendToString);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
  // The answer's body is not kept.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  Perform(easy, response);
  curl_easy_cleanup(easy);
  curl_mime_free(form);
  CgiMonitor(record, response);
  return response;
}

Response WinHttpGet(const std::string& url, const std::wstring& file_path, ProgressCallback progress,
                    std::optional<WinHttpTimeouts> timeouts) {
  std::wstring wide_url = platform::FromUtf8(url);
  RequestRecord record = MakeRequestRecord(url, "Download", "null");
  Response response;
  WinHttpClient client(wide_url, std::move(progress));
  if (timeouts) client.SetTimeouts(timeouts->resolve, timeouts->connect, timeouts->send, timeouts->receive);
  client.Request(true, L"GET");
  response.header = platform::ToUtf8(client.raw_headers());
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  if (client.body_size() > 0) {
    FileSink sink;
    sink.file = OpenForWriting(file_path);
    if (!sink.file) {
      response.write_error = errno != 0 ? errno : EIO;
    } else {
      StoreBytes(sink, client.body_bytes().data(), client.body_bytes().size());
      CloseSink(sink);
      response.write_error = sink.error;
    }
  }
  response.error_code = static_cast<int32_t>(client.last_error());
  CgiMonitor(record, response);
  return response;
}

Response WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type) {
  RequestRecord record = MakeRequestRecord(url, "Post", body);
  WinHttpClient client(platform::FromUtf8(url), nullptr);
  client.SetRequestBody(body);
  client.SetExtraHeaders(platform::FromUtf8(fmt::format(
      "Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: {}\r\n", body.size(),
      content_type, kBusinessId)));
  client.Request(false, L"POST");
  Response response;
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.body = platform::ToUtf8(client.text_body());
  response.header = platform::ToUtf8(client.raw_headers());
  response.error_code = static_cast<int32_t>(client.last_error());
  CgiMonitor(record, response);
  return response;
}

void CgiMonitor(RequestRecord& record, const Response& response) {
  std::map<std::string, std::string> params;
  params["cgi_request_url"] = record.url;
  params["cgi_request_method"] = record.method;
  const uint64_t now = NowMs();
  params["cgi_request_comsume"] = std::to_string(now > record.start ? now - record.start : 0);
  params["cgi_request_result"] = "0";
  if (Failed(response)) {
    params["cgi_request_result"] = "-1";
    params["cgi_request_body"] = std::move(record.body);
    params["cgi_request_http_code"] = std::to_string(response.http_code);
    params["cgi_request_error_code"] = std::to_string(response.error_code);
    params["cgi_request_response_body"] = response.body;
    params["cgi_request_response_header"] = response.header;
  }
  quorvas_report::Reporter::Instance().Report("cgi_monitor", params);
}

std::string BackendBaseUrl(bool test) {
  nlohmann::json value = platform::Setting(test ? "/backend/test" : "/backend/production");
  std::string url = value.is_string() && !value.get<std::string>().empty()
                        ? value.get<std::string>()
                        : std::string(test ? kDefaultTestBackend : kDefaultProductionBackend);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace http
