#include "fuzz/fuzz_targets.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/data/app_detail_fetcher.h"
#include "common/data/client_update_info.h"
#include "common/data/feedback_config_fetcher.h"
#include "common/data/zvk_recall_fetcher.h"
#include "common/ipc/ipc_packet.h"
#include "common/util/crypto_util.h"
#include "common/probe/dexil_sdk.h"
#include "common/probe/os_probe.h"
#include "common/util/http.h"
#include "common/util/process_util.h"
#include "common/util/text_encoding.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/install_interface.h"
#include "install_config.h"
#include "platform/base/bounded_json.h"
#include "platform/files/drives.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/files/sys_root.h"
#include "platform/net/teemo/resume_index.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "platform/net/winhttp.h"
#include "report/codec/records.h"
#include "report/codec/tag_codec.h"
#include "report/request.h"
#include "report/upload_packet.h"
#include "report/utils/log/log.h"
#include "tool/self_update.h"

namespace quorvas_fuzz {

namespace fs = std::filesystem;

namespace {

// Writes fields of the collector's tagged encoding with the SDK's own encoder, for wrapping fuzzed
// inner layers in valid outer ones.
class TagWriter {
 public:
  TagWriter() : stream_(tagcodec::Stream::Create()) {}
  ~TagWriter() { tagcodec::Stream::Free(stream_); }
  TagWriter(const TagWriter&) = delete;
  TagWriter& operator=(const TagWriter&) = delete;

  void Head(uint8_t type, int tag) { tagcodec::WriteHead(stream_, type, tag); }
  void Int(int64_t v, int tag) { tagcodec::writeInt64(stream_, v, tag); }
  void Str(std::string_view s, int tag) {
    tagcodec::writeString(stream_, s.data(), static_cast<int64_t>(s.size()), tag);
  }
  void Bytes(std::string_view s, int tag) {
    tagcodec::writeSimpleList(stream_, s.data(), static_cast<int64_t>(s.size()), tag);
  }
  std::string str() const {
    if (!stream_) return std::string();
    return std::string(reinterpret_cast<const char*>(tagcodec::Stream::Data(stream_)),
                       tagcodec::Stream::Length(stream_));
  }

 private:
  tagcodec::Stream* stream_;
};

}  // namespace

std::string ZupAround(std::string_view detail) {
  TagWriter entries;
  entries.Head(tagcodec::kTypeMap, 0);
  entries.Int(2, 0);
  entries.Str("server", 0);
  entries.Bytes("fuzz", 1);
  entries.Str("detail", 0);
  entries.Bytes(detail, 1);
  TagWriter zup;
  zup.Int(2, 1);
  zup.Int(0, 4);
  zup.Str("", 5);
  zup.Str("", 6);
  zup.Bytes(entries.str(), 7);
  std::string body;
  const uint32_t n = static_cast<uint32_t>(zup.str().size());
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return body + zup.str();
}

std::string FramedAnswer(std::string_view plain) {
  const std::optional<std::string> encrypted = GzipAndEncrypt(plain);
  if (!encrypted) return std::string();
  TagWriter outer;
  outer.Int(0, 0);
  outer.Head(tagcodec::kTypeMap, 1);
  outer.Int(1, 0);
  outer.Str("cmd", 0);
  outer.Str("response_v2", 1);
  outer.Bytes(*encrypted, 2);
  const size_t total = outer.str().size() + 4;
  std::string frame;
  frame.push_back(static_cast<char>((total >> 8) & 0xFF));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame += outer.str();
  frame += "\r\n";
  return frame;
}

std::string StampedProgram(uint8_t shape, std::string_view record) {
  static constexpr std::string_view kProgram = "\x7f" "ELF fuzz installer program\n";
  if (shape == 7) return std::string(record);
  const std::string md5 = crypto_util::Md5Hex(record.data(), record.size());
  std::string digits = md5;
  if (shape == 1) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (shape == 5) digits = crypto_util::Md5Hex("x", 1);
  uint32_t length = static_cast<uint32_t>(record.size());
  if (shape == 3) length = 0;
  if (shape == 4) length = static_cast<uint32_t>(kProgram.size() + record.size() + 1);
  if (shape == 6 && length > 0) --length;
  const uint16_t magic = shape == 2 ? 0x0EF5 : 0x0EF4;
  unsigned char trailer[40] = {};
  trailer[0] = static_cast<unsigned char>(magic & 0xFF);
  trailer[1] = static_cast<unsigned char>(magic >> 8);
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
  std::memcpy(trailer + 6, digits.data(), std::min<size_t>(digits.size(), 32));
  std::string file(kProgram);
  file.append(record);
  file.append(reinterpret_cast<const char*>(trailer), sizeof(trailer));
  return file;
}

namespace {

std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

void WriteFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());  // the set-up, not the reader
}

// The installer file with its appended record, read at start-up as the boot reads it: the record,
// the command line over it (none here), the rid of its pseudo-protocol URL.
void Trailer(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The first byte picks the trailer's shape (see StampedProgram), the rest is the record.
  const fs::path file = platform::Root() / "fuzz-installer.exe";
  WriteFile(file, StampedProgram(data[0] % 8, Text(data + 1, size - 1)));
  GlobalConfig config({L"QuorvasInstaller.exe"}, platform::WinPath(file));
  config.InitInstallConfig();
  config.ParseCmd();
  config.ParseRid();
}

// The command line: arguments separated by NUL bytes, applied as the boot applies them (the
// "from-source" record merged over the program's own, every option, the rid).
void CommandLine(const uint8_t* data, size_t size) {
  std::vector<std::wstring> args = {L"QuorvasInstaller.exe"};
  std::string_view rest = Text(data, size);
  while (!rest.empty() && args.size() < 64) {
    const size_t end = rest.find('\0');
    args.push_back(platform::FromUtf8(std::string(rest.substr(0, end))));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  GlobalConfig config(args, L"Z:\\nonexistent\\QuorvasInstaller.exe");
  config.InitInstallConfig();
  config.ParseCmd();
  config.ParseRid();
}

// An install-config record as the "from-source" option or the trailer hands it over.
void InstallRecord(const uint8_t* data, size_t size) {
  try {
    InstallConfig config;
    from_json(platform::ParseOutsideJson(Text(data, size)), config);
  } catch (const std::exception&) {
  }
}

void IpcPacket(const uint8_t* data, size_t size) {
  try {
    ipc::IpcPacket packet = ipc::ParsePacket(Text(data, size));
    (void)ipc::ParseQueryData(packet.data);
  } catch (const std::exception&) {
  }
}

// The records other processes send to the engine.
void EngineRecords(const uint8_t* data, size_t size) {
  nlohmann::json doc;
  try {
    doc = platform::ParseOutsideJson(Text(data, size));
  } catch (const std::exception&) {
    return;
  }
  try {
    AppStatus status;
    from_json(doc, status);
  } catch (const std::exception&) {
  }
  try {
    InstallCtrl ctrl;
    from_json(doc, ctrl);
  } catch (const std::exception&) {
  }
  try {
    InstallerParamsChange params;
    from_json(doc, params);
  } catch (const std::exception&) {
  }
  try {
    (void)ParseQueryStopDownload(doc);
  } catch (const std::exception&) {
  }
}

// The backend's component-list answer (and the cached copy, which is read the same way).
void ComponentList(const uint8_t* data, size_t size) {
  try {
    const nlohmann::json answer = platform::ParseOutsideJson(Text(data, size));
    (void)answer.at("data").get<data::ClientUpdateInfo>();
  } catch (const std::exception&) {
  }
}

// The collector's answer: the framed socket package, and a bare tag-coded response record.
void AnalyticsResponse(const uint8_t* data, size_t size) {
  SocketResponsePackagePtr outer = ParseSocketResponsePackage(data, size);
  (void)DecodeResponseDetail(Text(data, size));
  tagcodec::Stream* stream = tagcodec::Stream::Create();
  common::ResponsePackage* response = nullptr;
  if (stream && common::ResponsePackage::Create(&response) == tagcodec::kOk &&
      tagcodec::Stream::SetInput(stream, data, static_cast<int64_t>(size)) == tagcodec::kOk) {
    (void)tagcodec::readStruct(stream, response);
  }
  if (response) common::ResponsePackage::Free(response);
  if (stream) tagcodec::Stream::Free(stream);
}

// Stored registry values of any type and bytes, read back as the installer reads them.
void RegistryValue(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint32_t type = data[0] % 12;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const std::wstring key = L"SOFTWARE\\Fuzz";
  platform::reg::CreateKey(platform::reg::Root::kLocalMachine, key);
  platform::reg::SetValue(platform::reg::Root::kLocalMachine, key, L"v", type, bytes);
  (void)win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"v", L"default");
  (void)win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"v", 7);
}

// A resume index left beside a part file, loaded for the identity it was saved with.
void PartIndex(const uint8_t* data, size_t size) {
  const fs::path file = platform::Root() / "fuzz.part.idx";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  teemo::IndexIdentity identity;
  identity.url = "https://127.0.0.1/a.7z";
  identity.total = 1 << 20;
  identity.etag = "\"e\"";
  (void)teemo::LoadResumeIndex(file, identity);
}

// The downloader-policy answer of the self-update check, read by the reader IsNeedSelfUpdate calls
// on the body of a request that succeeded (only the exceptions it catches are caught).
void SelfUpdatePolicy(const uint8_t* data, size_t size) {
  try {
    (void)ParseDownloaderPolicyAnswer(std::string(Text(data, size)));
  } catch (const nlohmann::json::exception&) {
  }
}

// The support-group answer of the recall service, read by the readers FetchZvkRecall and
// FetchMivoGroupCfg call (each catches what its fetcher catches).
void GroupConfig(const uint8_t* data, size_t size) {
  nlohmann::json payload;
  try {
    payload = ParseZvkRecallAnswer(std::string(Text(data, size)));
  } catch (const std::exception&) {
    return;
  }
  MivoGroupCfg cfg;
  try {
    ReadMivoGroupPayload(std::move(payload), cfg);
  } catch (const std::exception&) {
  }
}

// The app-detail answer, read by the reader AppDetailFetcher::Fetch calls (the entry of one
// package), and the same bytes as the stored row that stands in when the answer does not describe
// the app.
void AppDetailAnswer(const uint8_t* data, size_t size) {
  try {
    (void)AppDetailFetcher::ParseAnswer(std::string(Text(data, size)), "com.fuzz.game");
  } catch (const std::exception&) {
  }
  try {
    (void)platform::ParseOutsideJson(Text(data, size)).get<AppDetail>();
  } catch (const std::exception&) {
  }
}

// The collector's answer as the upload worker's read loop hands it over (everything read up to
// the end of the connection), judged by VantorRequest::HandleResponse. The first input byte picks
// the layer the rest stands for: 0 the bytes off the socket, 1 the decrypted and inflated answer
// body, 2 the "detail" record inside it; the layers around it are made valid.
void CollectorAnswer(const uint8_t* data, size_t size) {
  static const std::shared_ptr<VantorRequest> request = MakeVantorRequest("fuzz_event", {});
  if (size == 0) return;
  const std::string_view rest = Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)request->HandleResponse(std::string(rest));
      break;
    case 1:
      (void)request->HandleResponse(FramedAnswer(rest));
      break;
    default:
      (void)request->HandleResponse(FramedAnswer(ZupAround(rest)));
      break;
  }
}

// config/platform.json of the machine, read through the cache and by the settings readers that
// only read (none that starts a program or makes a folder a setting names).
void PlatformJson(const uint8_t* data, size_t size) {
  const fs::path folder = platform::Root() / "config";
  const fs::path file = folder / "platform.json";
  std::error_code ec;
  fs::create_directories(folder, ec);
  WriteFile(file, Text(data, size));
  // A new modification time each time, so the cache never answers with the previous input.
  static int64_t stamp = 0;
  fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(++stamp)), ec);

  (void)platform::Config();
  (void)platform::ConfigProblem();
  for (const char* pointer : {"", "/", "/backend", "/a~1b", "/drives/0/letter", "/~2", "/0"}) {
    (void)platform::Setting(pointer, 1);
  }
  (void)platform::IsElevated();
  (void)platform::CaBundlePath();
  (void)platform::GetTransportLimits();
  (void)platform::GetWinHttpDefaultTimeouts();
  (void)platform::drives::Table();
  (void)platform::SysRootPath("/proc/meminfo");
  (void)platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false);
  platform::winhttp::IeProxyConfig proxy;
  uint32_t proxy_error = 0;
  (void)platform::winhttp::GetIEProxyConfigForCurrentUser(proxy, proxy_error);
  (void)http::BackendBaseUrl(false);
  (void)http::BackendBaseUrl(true);
  (void)sys_info::AnsiToWide("caf\xe9");
  (void)win_util::IsWindows7();
  (void)sys_info::GetOsVersion();
  (void)util::GetLocaleName();
  (void)dexil_sdk::ApplicationKey();
  (void)CollectorAddress::FromSettings();
  (void)VantorSessionKey::Default();
  (void)RsaWrapBase64("0123456789ABCDEF");

  fs::remove(file, ec);  // the next target of the process finds the machine's defaults again
}

}  // namespace

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"trailer", &Trailer},
      {"command_line", &CommandLine},
      {"install_record", &InstallRecord},
      {"ipc_packet", &IpcPacket},
      {"engine_records", &EngineRecords},
      {"component_list", &ComponentList},
      {"analytics_response", &AnalyticsResponse},
      {"registry_value", &RegistryValue},
      {"part_index", &PartIndex},
      {"self_update_policy", &SelfUpdatePolicy},
      {"group_config", &GroupConfig},
      {"app_detail", &AppDetailAnswer},
      {"collector_answer", &CollectorAnswer},
      {"platform_json", &PlatformJson},
  };
  return targets;
}

void SetUpOnce() {
  static std::once_flag once;
  static char folder[] = "/tmp/quorvas-fuzz-XXXXXX";
  std::call_once(once, [] {
    if (!::mkdtemp(folder)) return;
    ::setenv("QUORVAS_ROOT", folder, 1);
    // The analytics SDK's debug log would grow beside the program with every collector answer.
    Vantor::SetLogOff();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
  });
}

}  // namespace quorvas_fuzz
