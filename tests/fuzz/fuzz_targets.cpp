#include "fuzz/fuzz_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "common/ipc/ipc_packet.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/install_interface.h"
#include "install_config.h"
#include "platform/bounded_json.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/teemo/resume_index.h"
#include "platform/text.h"
#include "report/codec/records.h"
#include "report/codec/tag_codec.h"
#include "report/upload_packet.h"

namespace quorvas_fuzz {
namespace {

namespace fs = std::filesystem;

std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The installer file with its appended record: read at start-up, merged and stored.
void Trailer(const uint8_t* data, size_t size) {
  const fs::path file = platform::Root() / "fuzz-installer.exe";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  GlobalConfig config({L"QuorvasInstaller.exe"}, platform::WinPath(file));
}

// The command line: arguments separated by NUL bytes.
void CommandLine(const uint8_t* data, size_t size) {
  std::vector<std::wstring> args = {L"QuorvasInstaller.exe"};
  std::string_view rest = Text(data, size);
  while (!rest.empty() && args.size() < 64) {
    const size_t end = rest.find('\0');
    args.push_back(platform::FromUtf8(std::string(rest.substr(0, end))));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  GlobalConfig config(args, L"Z:\\nonexistent\\QuorvasInstaller.exe");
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
  };
  return targets;
}

void SetUpOnce() {
  static std::once_flag once;
  static char folder[] = "/tmp/quorvas-fuzz-XXXXXX";
  std::call_once(once, [] {
    if (!::mkdtemp(folder)) return;
    ::setenv("QUORVAS_ROOT", folder, 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
  });
}

}  // namespace quorvas_fuzz
