/*
 * Builds the diagnosis upload's names from a 100-ns wall-clock tick, starts collection and upload
 * on a detached thread at most once per spacing interval, and composes the clipboard reference and
 * the support site's feedback URL. Machine facts come from diagnosis::CurrentSources; installer
 * facts and the clipboard writer come from process-wide hooks kept behind a mutex.
 * OpenLinkWithDiagnosis and OpenSupportSite tie the pieces together: open the browser, start or
 * reuse an upload, then copy the remote path, channel and exit-code text to the clipboard. The
 * last-upload globals have no lock and are meant for the window thread only.
 */
#include "common/feedback/feedback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_sources.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace feedback {
namespace {
namespace fs = std::filesystem;

// Measured on the steady clock; a call inside this gap starts nothing and gets the previous remote
// path back.
constexpr std::chrono::seconds kUploadSpacing{60};
constexpr const char* kSupportSite = "https://support.halcyte.example";
constexpr const char* kSupportProduct = "10427";
constexpr const char* kAvatar =
    "https://static.halcyte.example/static/desktop/img/products/def-product-logo.png";

// The last started upload (window thread only): its tick, which names it, and its time on the
// steady clock, which spaces the uploads (none yet: unset).
int64_t g_last_upload_tick = 0;
// Unset until the first upload, so the first call to StartDiagnosisUpload always starts one.
std::optional<std::chrono::steady_clock::time_point> g_last_upload_time;
// Handed out by StartDiagnosisUpload while the spacing interval has not yet passed.
std::string g_last_remote_path;

// Guards every read and write of the function-local hooks in CurrentHooks; GetHooks and SetHooks
// take it.
std::mutex g_hooks_mutex;

// Needs a non-empty DISPLAY and a program that resolves on the search path. The text is written to
// a new temp file named by pid and tick, the program is run on it, and the file is then removed.
// True only when the program exits with code 0 within 5 seconds; a timeout, a start failure or a
// short write gives false.
bool DefaultClipboardWriter(const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    QLOG("clipboard skipped: no display");
    return false;
  }
  // An unset or empty setting falls back to xclip.
  const std::string program = platform::TextSetting("/shell/clipboard_writer").value_or("");
  const std::wstring name = platform::FromUtf8(program.empty() ? "xclip" : program);
  uint32_t error = 0;
  if (platform::ResolveProgram(name, &error).empty()) return false;
  // The text goes through a private file: the clipboard program reads it before it keeps
  // serving the selection in the background.
  const std::wstring file = platform::JoinWinPath(ProductEnv::GetTempDir(0),
                            platform::FromUtf8(fmt::format("clipboard-{}-{}.txt", ::getpid(), TickCount())));
  const fs::path host = platform::HostPath(file);
  // O_EXCL makes an existing file of the same name a failure instead of being reused; 0600 keeps
  // the file readable by the owner only.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A partial write counts as failure, and the clipboard program is then never started.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  bool ok = false;
  if (written) {
    platform::StartOptions options;
    options.program = name;
    options.arguments = {L"-selection", L"clipboard", L"-in", platform::FromUtf8(host.string())};
    std::unique_ptr<platform::Process> process = platform::Process::Start(options, &error);
    if (process && process->Wait(5000)) ok = process->ExitCode() == 0;
  }
  std::error_code ec;
  // Runs whether or not the program succeeded; an error_code is used so a failed removal neither
  // throws nor changes the result.
  fs::remove(host, ec);
  return ok;
}

// Initialised once, on first use, with the defaults. Only touch it under g_hooks_mutex: it returns
// a reference to shared state.
Hooks& CurrentHooks() {
  static Hooks hooks = [] {
    Hooks h;
    h.install_facts = [] { return InstallFacts(); };
    h.clipboard_writer = &DefaultClipboardWriter;
    return h;
  }();
  return hooks;
}

// Returns a copy, so the hook runs after the lock is released and a concurrent SetHooks cannot
// change it mid-call.
Hooks GetHooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return CurrentHooks();
}

// Empty query parts become the literal text null, for example an empty reference gives "null|...".
std::string NullWhenEmpty(const std::string& text) { return text.empty() ? "null" : text; }

// Distinct display-adapter descriptions (UTF-8), ascending, joined by ";".
std::string GraphicsList(const diagnosis::Sources& sources) {
  // std::set drops duplicates and sorts bytewise, so adapters {"B","A","B"} give "A;B"; no
  // adapters give an empty string.
  std::set<std::string> adapters;
  for (const std::wstring& adapter : sources.display_adapters()) {
    adapters.insert(sys_info::WideToUtf8(adapter));
  }
  std::string list;
  for (const std::string& adapter : adapters) {
    if (!list.empty()) list += ";";
    list += adapter;
  }
  return list;
}

void OpenUrl(const std::string& url) {
  const std::wstring wide = sys_info::Utf8ToWide(url);
  // Only web links are handed to the browser: a link is outside input and must never name a
  // program to start.
  const std::wstring lower = [&] {
    std::wstring s = wide.substr(0, 8);
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
  }();
  // rfind with position 0 is a prefix test. Any other scheme returns silently, and the shell
  // call's result is ignored.
  if (lower.rfind(L"http://", 0) != 0 && lower.rfind(L"https://", 0) != 0) return;
  (void)util::ShellExecuteAndWait(wide, L"", false, L"", util::SW_SHOWNORMAL, 0);
}

}  // namespace

// Empty fields are reset to the defaults instead of being kept, so the stored hooks are never
// empty.
void SetHooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  Hooks& current = CurrentHooks();
  current.install_facts = hooks.install_facts ? std::move(hooks.install_facts)
                                              : [] { return InstallFacts(); };
  current.clipboard_writer =
      hooks.clipboard_writer ? std::move(hooks.clipboard_writer) : &DefaultClipboardWriter;
}

// Integer division truncates the nanoseconds; 1.5 s after the epoch gives 15000000.
int64_t TickCount() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::SystemNow().time_since_epoch())
             .count() /
         100;
}

// Uses the local time zone of the truncated seconds; the 32-byte buffer holds "YYYY/MM/DD" with
// room to spare.
std::string FormatDatePath() {
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::SystemNow().time_since_epoch())
          .count());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y/%m/%d", &local);
  return buffer;
}

// Queries the device id on every call, so a changed source changes the next path; for example
// "quorvas/diagnosis/2024/05/01/<id>/<tick>.7z".
std::string FormatRemotePath(const std::string& tick_text) {
  return fmt::format("quorvas/diagnosis/{}/{}/{}.7z", FormatDatePath(),
                     diagnosis::CurrentSources().device_id(), tick_text);
}

// Uses the same tick text as FormatRemotePath, so the local archive and the remote path name the
// same upload.
std::wstring LocalArchivePath(const std::string& tick_text) {
  return platform::JoinWinPath(ProductEnv::GetTempDir(0),
                  platform::FromUtf8(fmt::format("{}-{}.7z", "QuorvasDiagnosis", tick_text)));
}

namespace {
// Raised before the thread starts and lowered when it ends, so UploadsInFlight never misses a
// thread that is being started.
std::atomic<int> g_uploads_in_flight{0};
}  // namespace

int UploadsInFlight() { return g_uploads_in_flight.load(); }

// Example: a call at t=0 s starts an upload and returns its path, a call at t=30 s returns that
// same path, and a call at t=60 s starts a new one. The remote path is recorded before the thread
// is created, so even when thread creation throws, the path is handed out and the interval still
// counts.
std::string StartDiagnosisUpload() {
  const auto now = platform::SteadyNow();
  if (!g_last_upload_time || now - *g_last_upload_time >= kUploadSpacing) {
    g_last_upload_time = now;
    g_last_upload_tick = TickCount();
    const std::string tick_text = std::to_string(g_last_upload_tick);
    std::string remote_path = FormatRemotePath(tick_text);
    std::wstring archive_path = LocalArchivePath(tick_text);
    g_last_remote_path = remote_path;
    try {
      ++g_uploads_in_flight;
      // remote_path is copied because it is also returned; archive_path is moved into the thread.
      std::thread([remote_path, archive_path = std::move(archive_path)]() mutable {
        DiagnosisUploadThread(remote_path, std::move(archive_path));
        --g_uploads_in_flight;
      }).detach();
    } catch (const std::system_error&) {
      --g_uploads_in_flight;
      // No thread: no upload; the remote path is still handed out.
    }
    return remote_path;
  }
  return g_last_remote_path;
}

// Both results are ignored, so the upload is tried even when collection reported a failure.
void DiagnosisUploadThread(std::string remote_path, std::wstring archive_path) {
  (void)diagnosis::Collect(archive_path, {});
  (void)diagnosis::Upload(remote_path, archive_path);
}

// Example: exit code 5 with details {1,0,0,2} gives "code-5-d0-1-d1-0-d2-0-d3-2".
std::string FormatExitCodeText(const InstallFacts& facts) {
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", facts.exit_code, facts.detail_code[0],
                     facts.detail_code[1], facts.detail_code[2], facts.detail_code[3]);
}

// Reads the facts through the current install_facts hook.
std::string FormatExitCodeText() { return FormatExitCodeText(GetHooks().install_facts()); }

// The channel id is cast to uint32_t so that it is formatted as a plain number.
std::string FormatClipboardText(const std::string& remote_path, const std::string& exit_code_text) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                     static_cast<uint32_t>(ProductEnv::GetChannelId()), exit_code_text);
}

void CopyDiagnosisInfoToClipboard(const std::string& remote_path,
                                  const std::string& exit_code_text) {
  const std::string text = FormatClipboardText(remote_path, exit_code_text);
  // Both a false return and a thrown exception from the writer are dropped.
  try {
    (void)GetHooks().clipboard_writer(text);
  } catch (...) {
    // The clipboard text is lost; nothing is logged.
  }
}

// The nickname ends with the device id's last four characters, or the whole id when it has four or
// fewer. Memory is shifted right by 30 bits, so it is truncated to whole GiB: 8.5 GiB gives 8. An
// empty client_version falls back to installed|component|a fixed product name. The pairs are
// joined in their listed order as key=value with "&", without any encoding.
std::string BuildSupportUrl(const std::string& device_id, const std::string& source,
                            const std::string& reference, const std::string& custom_third,
                            const std::string& client_version) {
  const diagnosis::Sources sources = diagnosis::CurrentSources();
  const std::string last_four = device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id;
  const std::string client_info = fmt::format("{}|{}|{}", sources.cpu_brand(), GraphicsList(sources),
                                              sources.total_physical_memory() >> 30);
  const std::string version =
      !client_version.empty()
          ? client_version
          : fmt::format("{}|{}|{}", sys_info::WideToUtf8(ProductEnv::GetInstalledVersion()),
                        sys_info::WideToUtf8(ProductEnv::GetComponentVersion(1)), "Halcyte");
  const std::string custom_info =
      fmt::format("{}|{}|{}|{}|{}|{}", NullWhenEmpty(source), NullWhenEmpty(reference),
                  NullWhenEmpty(custom_third), "null", "null", 0);
  // The avatar value is wrapped in double quotes as part of the value itself.
  const std::vector<std::pair<const char*, std::string>> pairs = {
      {"nickname", "\xE9\x9A\x90\xE5\xA3\xAB" + last_four},  // "隐士"
      {"avatar", fmt::format("\"{}\"", kAvatar)},
      {"openid", device_id},
      {"clientInfo", client_info},
      {"clientVersion", version},
      {"osVersion", fmt::format("windows|{}", sources.os_version())},
      {"customInfo", custom_info},
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += "&";
    query += key;
    query += "=";
    query += value;
  }
  return fmt::format("{}/product/{}?{}", kSupportSite, kSupportProduct, query);
}

// The upload starts even when OpenUrl rejected the link, because OpenUrl gives no result back.
void OpenLinkWithDiagnosis(const std::string& link, bool with_diagnosis) {
  OpenUrl(link);
  if (!with_diagnosis) return;
  const std::string remote_path = StartDiagnosisUpload();
  const std::string exit_code_text = FormatExitCodeText();
  CopyDiagnosisInfoToClipboard(remote_path, exit_code_text);
}

// The facts are read once, so the clipboard text and the URL use the same exit code and version.
// With diagnosis the reference is the remote path; without it, the reference is the exit-code
// text. The facts' version is passed as client_version, so an empty version selects the fallback
// version text.
void OpenSupportSite(bool with_diagnosis) {
  std::string reference;
  const InstallFacts facts = GetHooks().install_facts();
  if (with_diagnosis) {
    const std::string remote_path = StartDiagnosisUpload();
    const std::string exit_code_text = FormatExitCodeText(facts);
    CopyDiagnosisInfoToClipboard(remote_path, exit_code_text);
    reference = remote_path;
  } else {
    reference = FormatExitCodeText(facts);
  }
  const std::string url = BuildSupportUrl(diagnosis::CurrentSources().device_id(), "quorvas-install",
                                          reference, "", facts.version);
  OpenUrl(url);
}

}  // namespace feedback
