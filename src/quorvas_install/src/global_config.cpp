#include "global_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/util/crypto_util.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "impl/archive_check.h"
#include "platform/base/bounded_json.h"
#include "platform/base/fd_io.h"
#include "platform/files/folder_name.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace {

constexpr uint16_t kTrailerMagic = 0x0EF4;
constexpr size_t kTrailerSize = 40;
constexpr size_t kTrailerMd5Size = 34;
// The longest install-config record read. Real records are a few hundred bytes; a length field
// above this is refused before anything of the record is read.
constexpr uint32_t kMaxRecordLength = 1u << 20;
// What a log line shows of one ignored command-line argument, and how many such lines one parse
// gives at most.
constexpr size_t kLoggedArgumentChars = 128;
constexpr size_t kMaxIgnoredArgumentLines = 32;
// Parses a JSON text from outside (the trailer, the command line), throwing with the parser's
// message on failure; nesting deeper than the bounded parse allows is a failure too.
nlohmann::json ParseJson(const std::string& text) { return platform::ParseOutsideJson(text); }

// Merges the object `source` into the object `target`: each key of source replaces the same key
// of target, except that where both values are objects they are merged key by key the same way.
// A null in source replaces (it does not delete).
void MergeObjects(nlohmann::json& target, const nlohmann::json& source) {
  for (auto it = source.begin(); it != source.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it->is_object()) {
      MergeObjects(*existing, *it);
    } else {
      target[it.key()] = *it;
    }
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Text from outside as logs, events and the registry take it: valid UTF-8, each invalid sequence
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text) {
  if (platform::IsValidUtf8(text)) return std::string(text);
  return platform::ToUtf8(platform::FromUtf8(text));
}

// One command-line argument as a log line shows it: at most kLoggedArgumentChars characters (then
// "..." and the full length); the logger writes its control characters as \xNN.
std::string LoggedArgument(std::wstring_view text) {
  if (text.size() <= kLoggedArgumentChars) return platform::ToUtf8(text);
  return platform::ToUtf8(text.substr(0, kLoggedArgumentChars)) + fmt::format("... ({} characters)", text.size());
}

// One line for each argument the parse did not apply (the parse itself runs before the log is
// open), at most kMaxIgnoredArgumentLines, then one line with the count of the rest.
void LogIgnoredArguments(const cmdline::Parser& parser) {
  using Kind = cmdline::Parser::IgnoredArgument::Kind;
  const auto& ignored = parser.Ignored();
  for (size_t i = 0; i < ignored.size() && i < kMaxIgnoredArgumentLines; ++i) {
    const auto& argument = ignored[i];
    switch (argument.kind) {
      case Kind::kUnknownOption:
        QLOG("ignored unknown option: --{}", LoggedArgument(argument.name));
        break;
      case Kind::kSingleDash:
        QLOG("ignored option with a single dash: {}", LoggedArgument(argument.value));
        break;
      case Kind::kMissingValue:
        QLOG("ignored option without a value: --{}", LoggedArgument(argument.name));
        break;
      case Kind::kBadValue:
        QLOG("ignored option --{}: value does not parse: {}", LoggedArgument(argument.name),
             LoggedArgument(argument.value));
        break;
      case Kind::kPositional:
        QLOG("ignored argument: {}", LoggedArgument(argument.value));
        break;
    }
  }
  if (ignored.size() > kMaxIgnoredArgumentLines) {
    QLOG("ignored {} more arguments", ignored.size() - kMaxIgnoredArgumentLines);
  }
}

bool ReadAt(int fd, void* buffer, size_t size, int64_t offset) {
  if (offset < 0) return false;
  return platform::ReadExactlyAt(fd, buffer, size, static_cast<off_t>(offset)).bytes == size;
}

// The answers fixed by their first computation.
struct InstallState {
  std::recursive_mutex mutex;
  std::optional<bool> installed;
  bool unfinished = false;  // taken with `installed`
  bool store_ui_checked = false;
  bool store_ui_present = false;
  std::optional<bool> reinstall;

  void Forget() {
    installed.reset();
    unfinished = false;
    store_ui_checked = false;
    store_ui_present = false;
    reinstall.reset();
  }
};

InstallState& State() {
  static InstallState* state = new InstallState();  // never destroyed: any thread may ask
  return *state;
}

// The product's own machine "Version": the mark an install writes last, after every record and
// link it stands for (MultiInst::SetMainVersion). The user's "Version", written just before it,
// does not count: alone it is an install that ended before its mark.
bool ProductVersionWritten() {
  const std::wstring key = MultiInst::GetRegKey(0);
  const std::wstring absent = L"\x1<absent>";  // no version text holds a control character
  return win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", absent) != absent;
}

}  // namespace

GlobalConfig& GlobalConfig::Instance() {
  // Never destroyed: detached threads may read the configuration while the process exits.
  static GlobalConfig* instance = new GlobalConfig();
  return *instance;
}

// Built during static initialisation, before main, so that every later reader finds the parsed
// command line.
GlobalConfig* g_global_config = &GlobalConfig::Instance();

GlobalConfig::GlobalConfig() {
  RegisterOptions();
  parser.Parse(cmdline::ProcessArguments());  // missing options count as errors: ignored
}

GlobalConfig::GlobalConfig(const std::vector<std::wstring>& args, std::wstring module_path)
    : module_path_(std::move(module_path)) {
  RegisterOptions();
  parser.Parse(args);
}

void GlobalConfig::RegisterOptions() {
  // Channel ids are 32-bit wherever they are written or compared: a larger number is no value of
  // this option (ignored with a log line), never wrapped.
  parser.Add<uint32_t>(L"force-channel", 0);
  parser.Add<int32_t>(L"mode", 0);
  parser.Add<int32_t>(L"pullup-type", 0);
  parser.Add<int32_t>(L"show-install-tips", 0);
  parser.Add<int32_t>(L"disable-self-update", 0);
  parser.Add<int32_t>(L"full-install", 0);
  parser.Add<int32_t>(L"auto-start-market", 0);
  parser.Add<int32_t>(L"client-type", 0);
  parser.Add<int32_t>(L"create-desktop-link", 0);
  parser.Add<int32_t>(L"create-start-menu-link", 0);
  parser.Add<int32_t>(L"show-tray-icon", 0);
  parser.Add<int32_t>(L"engine-type", 0);
  parser.Add<int32_t>(L"install-action", 0);
  parser.Add<int32_t>(L"install-ui", 0);
  parser.Add<int32_t>(L"app-install-mode", 0);
  parser.Add<int32_t>(L"auto-authorize", 0);
  parser.Add(L"app-id", L"");
  parser.Add(L"from-source", L"");
  parser.Add(L"download-directory", L"");
  parser.Add(L"pseudo-protocol", L"");
  parser.Add(L"sdk-product", L"");
  parser.Add(L"window-config", L"");
}

std::wstring GlobalConfig::ModulePath() const {
  return module_path_.empty() ? win_util::GetModuleFilePath() : module_path_;
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::WriteAllWithin(STDERR_FILENO, text.data(), text.size(), kStderrRoomWaitMs);
}

const char* ExitCodeMeaning(int32_t code) {
  switch (code) {
    case kExitClientUpdateFailed: return "the component-list request failed";
    case kExitDownloadFailed: return "a download failed";
    case kExitSetupFailed: return "a component's setup failed";
    case kExitRegistryFailed: return "a registry write failed";
    case kExitExtractFailed: return "an archive could not be extracted";
    case kExitInvalidComponentList: return "the component list was invalid or held no component for this run";
    case kExitMd5Mismatch: return "a downloaded archive did not match its MD5";
    case kExitWriteUnzipToolFailed: return "the 7-Zip library could not be written";
    case kExitFileMissing: return "an expected file never appeared";
    case kExitModeSwitchFailed: return "the reduced-mode switch failed";
    case kExitNoCachedComponentList: return "an install-only run found no cached component list";
    case kExitEngineStartFailed: return "the install engine could not start";
    case kExitRootUnusable: return "the platform root cannot be used";
    case kExitSettingsUnreadable: return "the settings file cannot be used";
    case kExitSingleInstanceFailed: return "the single-instance check could not be made";
    case kExitEarlierSetupRunning: return "a setup of an earlier run still runs from a component's folder";
    case kExitDisplayLost: return "the installer window's display was lost";
    case kExitHangup: return "ended by SIGHUP";
    case kExitInterrupted: return "ended by SIGINT";
    case kExitTerminated: return "ended by SIGTERM";
    case kExitAnotherInstaller: return "another installer is running";
    case kExitCancelled: return "cancelled";
    case kExitStopTimeout: return "the install engine did not stop in time";
    case kExitSerializeFailed: return "the request body could not be serialised";
    default: return "";
  }
}

bool RunExitCode::store(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (decided_) return false;
  code_.store(code);
  return true;
}

bool RunExitCode::decided() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decided_;
}

void RunExitCode::ResetForTesting(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  decided_ = false;
  code_.store(code);
}

bool HelpRequested(const std::vector<std::wstring>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"-h" || args[i] == L"--help") return true;
  }
  return false;
}

void GlobalConfig::Init() {
  InitInstallConfig();
  InitDefaultDirs();
  ParseCmd();
  ParseRid();
  QLOG("install version: {}", install_config.version.value_or(""));
}

bool GlobalConfig::RecordInstallSource() {
  if (IsInstalled()) return true;
  const uint64_t channel_id = install_config.channel_id.value_or(0);
  QLOG("set channel id: {}", channel_id);
  const std::wstring key = MultiInst::GetRegKey(0);
  const char* failed = nullptr;
  if (!win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", channel_id & 0xFFFFFFFFull)) {
    failed = "ChannelId";
  } else if (!win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"InstallSource", platform::FromUtf8(install_source))) {
    failed = "InstallSource";
  }
  if (!failed) return true;
  QLOG("the record {} cannot be written; the next run writes it again", failed);
  exit_code = kExitRegistryFailed;
  return false;
}

std::optional<std::string> GlobalConfig::ReadInstallConfig() {
  const std::filesystem::path path = platform::HostPath(ModulePath());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    QLOG("GetFileSizeEx failed.");
    ::close(fd);
    return std::nullopt;
  }
  const int64_t size = static_cast<int64_t>(info.st_size);
  uint8_t trailer[kTrailerSize] = {};
  if (!ReadAt(fd, trailer, kTrailerSize, size - static_cast<int64_t>(kTrailerSize))) {
    QLOG("ReadFile read magic block failed.");
    ::close(fd);
    return std::nullopt;
  }
  const uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  const uint32_t length = static_cast<uint32_t>(trailer[2]) | (static_cast<uint32_t>(trailer[3]) << 8) |
                          (static_cast<uint32_t>(trailer[4]) << 16) |
                          (static_cast<uint32_t>(trailer[5]) << 24);
  // No magic: this copy carries no record, the normal case of a plain installer. A trailer with
  // the magic but no length is a broken record.
  if (magic != kTrailerMagic) {
    QLOG("no install config record");
    ::close(fd);
    return std::nullopt;
  }
  if (length == 0) {
    QLOG("compare magic failed.");
    ::close(fd);
    return std::nullopt;
  }
  if (length > kMaxRecordLength) {
    QLOG("install json too long: {} bytes, the limit is {}", length, kMaxRecordLength);
    ::close(fd);
    return std::nullopt;
  }
  const int64_t offset = size - static_cast<int64_t>(kTrailerSize) - static_cast<int64_t>(length);
  std::string json;
  if (offset < 0) {
    QLOG("ReadFile failed.");
    ::close(fd);
    return std::nullopt;
  }
  json.assign(length, '\0');
  if (!ReadAt(fd, json.data(), length, offset)) {
    QLOG("ReadFile failed.");
    ::close(fd);
    return std::nullopt;
  }
  const char* stored = reinterpret_cast<const char*>(trailer + 6);
  size_t stored_length = 0;
  while (stored_length < kTrailerMd5Size && stored[stored_length] != '\0') ++stored_length;
  const std::string md5 = crypto_util::Md5Hex(json.data(), length);
  if (!EqualsIgnoreCase(md5, std::string_view(stored, stored_length))) {
    QLOG("install json md5 mismatch");
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  json.resize(std::min(json.size(), json.find('\0')));
  install_source = ValidUtf8(json);
  install_json = install_source;
  return json;
}

void GlobalConfig::InitInstallConfig() {
  // The record's own bytes are parsed (a text that is not UTF-8 is no JSON); install_source, which
  // the log, events and the registry take, holds them as valid UTF-8.
  const std::optional<std::string> record = ReadInstallConfig();
  QLOG("install source: {}", install_source);

  nlohmann::json j;  // null: no record
  if (record) {
    try {
      j = ParseJson(*record);
    } catch (const std::exception& e) {
      QLOG("parse install json failed: {} raw: {}", ValidUtf8(e.what()), install_source);
      j = nullptr;
    }
  }

  if (parser.Exist(L"from-source")) {
    const std::string s = platform::ToUtf8(parser.Get<std::wstring>(L"from-source"));
    QLOG("from source cmd: {}", s);
    try {
      nlohmann::json source = ParseJson(s);
      if (j.is_null()) j = nlohmann::json::object();
      if (!source.is_object() || !j.is_object()) {
        QLOG("merge install json failed. raw: {}", s);
      } else {
        MergeObjects(j, source);
      }
    } catch (const std::exception&) {
      QLOG("merge install json failed. raw: {}", s);
    }
  }

  try {
    // Only an object is a record: an array, a number or a text stands for none of its fields.
    if (!j.is_null() && !j.is_object()) {
      throw InstallConfigTypeError(std::string("the record is no JSON object but ") + j.type_name());
    }
    InstallConfig record;
    from_json(j, record);
    // No record and nothing from "from-source": the source stays empty, never the text "null".
    std::string text = j.is_null() ? std::string() : j.dump();
    install_config = std::move(record);
    install_source = std::move(text);
    install_json = install_source;
  } catch (const std::exception& e) {
    QLOG("json to struct error");
    QLOG("install config record dropped: {}", ValidUtf8(std::string_view(e.what()).substr(0, 256)));
    // A dropped record is dropped everywhere: its text reaches neither "InstallSource", nor the
    // events, nor the store launch, nor the self update's request.
    install_source.clear();
    install_json.clear();
  }
  QLOG("install source after merge: {}", install_source);

  if (install_config.carousel_image_url) {
    for (const auto& url : *install_config.carousel_image_url) {
      carousel.push_back(CarouselEntry{false, url, std::wstring()});
    }
  }

  // The stored record never carries the pseudo-protocol URL: the field is emptied in the record
  // itself, so neither other text that happens to match nor JSON escaping in the URL matters.
  if (!install_config.client_pseudo_protocol.value_or("").empty() && j.is_object()) {
    auto field = j.find("client_pseudo_protocol");
    if (field != j.end() && field->is_string()) {
      *field = "";
      install_source = j.dump();
      install_json = install_source;
    }
  }
}

void GlobalConfig::InitDefaultDirs() {
  FixedDiskDriveMap map = GetFixedDiskDriveMap();
  const std::optional<sys_info::DrivePick> best = sys_info::GetDiskMediaInfo(map, true);
  ssd_drives.clear();
  for (wchar_t letter : map.letters) {
    if (!sys_info::IsUsbDrive(letter) && sys_info::IsNtfsOrRefs(letter)) ssd_drives.push_back(letter);
  }
  wchar_t drive;
  if (best && best->free_space > 20) {
    drive = best->letter;
    ssd_drive = drive;
  } else {
    drive = sys_info::GetDrivesFreeSpace().letter;
  }
  install_dir = fmt::format(L"{}:\\Program Files\\{}\\{}", drive, L"Halcyte", L"Quorvas");
  data_dir = fmt::format(L"{}:\\{}", drive, L"QuorvasData");
  download_dir = data_dir + L"\\Component";
}

void GlobalConfig::ParseCmd() {
  LogIgnoredArguments(parser);
  InstallConfig& c = install_config;
  if (parser.Exist(L"force-channel")) {
    const uint64_t forced = parser.Get<uint32_t>(L"force-channel");
    QLOG("[ForceChannel][Origin]:{} [Force]: {}", c.channel_id.value_or(0), forced);
    c.channel_id = forced;
  }
  auto apply_int = [this](const wchar_t* name, std::optional<int32_t>& field) {
    if (parser.Exist(name)) field = parser.Get<int32_t>(name);
  };
  auto apply_flag = [this](const wchar_t* name, bool& field) {
    if (parser.Exist(name)) field = parser.Get<int32_t>(name) != 0;
  };
  auto apply_plain = [this](const wchar_t* name, int32_t& field) {
    if (parser.Exist(name)) field = parser.Get<int32_t>(name);
  };
  auto text = [this](const wchar_t* name) { return platform::ToUtf8(parser.Get<std::wstring>(name)); };

  apply_int(L"pullup-type", c.pullup_type);
  apply_int(L"mode", c.install_mode);
  apply_flag(L"show-install-tips", show_install_tips);
  apply_flag(L"disable-self-update", disable_self_update);
  apply_flag(L"full-install", full_install);
  apply_int(L"auto-start-market", c.auto_start_market);
  apply_int(L"client-type", c.client_type);
  apply_int(L"create-desktop-link", c.create_desktop_link);
  apply_int(L"create-start-menu-link", c.create_start_menu_link);
  apply_int(L"show-tray-icon", c.show_tray_icon);
  if (parser.Exist(L"app-id")) c.app_id = text(L"app-id");
  apply_int(L"app-install-mode", c.install_priority);
  if (parser.Exist(L"pseudo-protocol")) c.client_pseudo_protocol = text(L"pseudo-protocol");
  apply_int(L"auto-authorize", c.auto_authorize);
  if (parser.Exist(L"download-directory")) {
    // Taken as a folder setting is: an absolute path, kept in its full form (".." never leaves
    // the drive); anything else leaves the default.
    const std::wstring folder = parser.Get<std::wstring>(L"download-directory");
    if (!platform::IsFolderPathText(platform::ToUtf8(folder))) {
      QLOG("ignored option --download-directory: not an absolute path: {}", LoggedArgument(folder));
    } else if (const std::wstring full = platform::WinPath(platform::HostPath(folder));
               !platform::FolderPathProblem(full).empty()) {
      QLOG("ignored option --download-directory: {}", platform::FolderPathProblem(full));
    } else {
      // Archives are checked there and their setups run from what they hold: a folder another
      // user owns or may write (a shared sticky one too) is refused here, and the default kept.
      // One that does not exist yet is made when the download needs it, by the same check.
      const platform::SafePlace place = archive_check::OpenDownloadFolder(full, false);
      if (place.ok() || place.error == ENOENT) {
        download_dir = full;
      } else {
        QLOG("refused option --download-directory: {} (it must be a folder only this user can write); "
             "the default folder {} is used",
             place.cause, platform::ToUtf8(download_dir));
      }
    }
  }
  apply_plain(L"engine-type", engine_type);
  apply_plain(L"install-action", install_action);
  apply_plain(L"install-ui", install_ui);
  if (parser.Exist(L"sdk-product")) sdk_product = text(L"sdk-product");
  if (parser.Exist(L"window-config")) window_config = text(L"window-config");
  QLOG("[PullupType]: {} [InstallMode]: {}", c.pullup_type.value_or(0), c.install_mode.value_or(0));
}

void GlobalConfig::ParseRid() {
  const std::string url = install_config.client_pseudo_protocol.value_or("");
  if (url.empty()) return;
  const auto params = util::ParseUrlQuery(url).params;
  auto it = params.find("rid");
  rid = it == params.end() ? std::string() : it->second;
}

std::string GlobalConfig::GetGuardedString() {
  std::lock_guard<std::mutex> lock(mutex);
  return experiment_id;
}

void GlobalConfig::SetExperimentId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex);
  experiment_id = id;
}

std::string GlobalConfig::AppId() const {
  std::lock_guard<std::mutex> lock(mutex);
  return install_config.app_id.value_or("");
}

int32_t GlobalConfig::AppType() const {
  std::lock_guard<std::mutex> lock(mutex);
  return install_config.app_type.value_or(0);
}

void GlobalConfig::SetAppId(std::string id) {
  std::lock_guard<std::mutex> lock(mutex);
  install_config.app_id = std::move(id);
}

std::wstring GetStoreUiDllPath() {
  return MultiInst::GetComponentVersionDir(1) + L"\\store_ui_dll.dll";
}

bool IsInstalled() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.installed) {
    state.installed = MultiInst::IsProductInstalled();
    state.unfinished = *state.installed && !ProductVersionWritten();
    if (state.unfinished) QLOG("the last install ended before its records: installing again");
  }
  return *state.installed;
}

bool IsInstallUnfinished() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  IsInstalled();
  return state.unfinished;
}

bool IsInstalledNormally() { return IsInstalled() && !IsInstallUnfinished() && !IsReinstall(); }

void CheckBrandCodeStoreUi() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.store_ui_checked) return;
  state.store_ui_checked = true;
  if (!IsInstalled()) return;
  const uint64_t brand_code =
      win_util::RegReadQword(HKEY_CURRENT_USER, MultiInst::GetRegKey(1), L"BrandCode", 0);
  state.store_ui_present = true;
  if (brand_code == 10) state.store_ui_present = util::FileExists(GetStoreUiDllPath());
}

bool IsReinstall() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.reinstall) {
    bool reinstall = false;
    // An unfinished install (its done mark missing) is installed again, never switched: the
    // switch writes no done mark and would leave it missing.
    if (IsInstalled() && !IsInstallUnfinished()) {
      CheckBrandCodeStoreUi();
      reinstall = !state.store_ui_present;
    }
    state.reinstall = reinstall;
  }
  return *state.reinstall;
}

bool IsAppPullupInstall(const GlobalConfig& config) {
  const InstallConfig& c = config.install_config;
  const std::string app_id = config.AppId();
  if (app_id.empty()) return false;
  if (app_id.rfind(fmt::format("com.vuzodade.install.{}", ""), 0) == 0) return false;
  return !(c.app_pullup_type && *c.app_pullup_type == 2);
}

bool IsFromZvkSdk(const GlobalConfig& config) {
  return config.install_config.source_trace.value_or("") == "VuzodAde";
}

void ReadInstallStateAgain() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  const bool was_installed = state.installed.value_or(false);
  const bool was_unfinished = state.unfinished;
  const bool was_reinstall = state.reinstall.value_or(false);
  state.Forget();
  const bool reinstall = IsReinstall();
  if (IsInstalled() != was_installed || IsInstallUnfinished() != was_unfinished || reinstall != was_reinstall) {
    QLOG("the product's state changed while this run waited for its turn: installed {}, unfinished {}, reduced {}",
         IsInstalled(), IsInstallUnfinished(), reinstall);
  }
}

void ResetInstallStateForTesting() {
  InstallState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.Forget();
}
