#include "product_records.h"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/files/folder_name.h"
#include "platform/stores/registry.h"
#include "platform/base/text.h"

namespace product_records {

namespace {

// A recorded folder longer than this is no folder an install wrote.
constexpr size_t kMaxFolderChars = 1024;
// No value text holds a control character: a read that gives this found no value.
constexpr wchar_t kAbsent[] = L"\x1<absent>";

struct Held {
  std::mutex mutex;
  Stock stock;
};

Held& State() {
  static Held* held = new Held();  // never destroyed: any thread may ask
  return *held;
}

bool HasValue(HKEY root, const std::wstring& key, std::wstring_view name) {
  // A number or a text: either way a record. Read as bytes so no type is missed.
  uint32_t type = 0;
  std::vector<uint8_t> data;
  return platform::reg::QueryValue(root, key, name, &type, &data) == 0;
}

bool KeyExists(HKEY root, const std::wstring& key) { return platform::reg::OpenKey(root, key) == 0; }

// The product's records, in the order they are looked at; the first one found names the finding.
std::optional<std::string> FirstRecord() {
  const std::wstring product = MultiInst::GetRegKey(0);
  for (const wchar_t* name : {L"Version", L"InstallPath", L"QuorvasData"}) {
    if (HasValue(HKEY_LOCAL_MACHINE, product, name)) return "HKLM " + platform::ToUtf8(name);
  }
  if (HasValue(HKEY_CURRENT_USER, product, L"Version")) return "HKCU Version";
  // The component keys below the product key (the box's lies elsewhere and is never removed).
  for (const ComponentType type : {ComponentType::Data, ComponentType::Application, ComponentType::Image,
                                   ComponentType::ZmpfRuntime, ComponentType::ZADover, ComponentType::MivoApplet}) {
    const std::wstring key = MultiInst::GetRegKey(type);
    if (key == product) continue;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      if (HasValue(root, key, L"Version")) {
        return fmt::format("{} {}\\Version", root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU",
                           platform::ToUtf8(key.substr(product.size() + 1)));
      }
    }
  }
  if (HasValue(HKEY_CURRENT_USER, MultiInst::GetRegKey(ComponentType::Application), L"BrandCode")) {
    return "HKCU BrandCode";
  }
  const std::wstring settings = MultiInst::GetStoreSettingsKey();
  if (KeyExists(HKEY_LOCAL_MACHINE, settings)) return "HKLM store settings";
  if (KeyExists(HKEY_CURRENT_USER, settings)) return "HKCU store settings";
  return std::nullopt;
}

// The recorded folder `name`, when it is one Windows takes; a refused one is logged.
std::optional<std::wstring> RecordedFolder(const wchar_t* name) {
  const std::wstring value = win_util::RegReadString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), name, kAbsent);
  if (value == kAbsent) return std::nullopt;
  std::string problem;
  if (value.size() > kMaxFolderChars) {
    problem = fmt::format("longer than {} characters", kMaxFolderChars);
  } else {
    problem = platform::FolderPathProblem(value);
  }
  if (!problem.empty()) {
    QLOG("the recorded {} is not used: {}", platform::ToUtf8(name), problem);
    return std::nullopt;
  }
  return value;
}

}  // namespace

void TakeStock(bool holds_install) {
  Held& held = State();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (held.stock.taken) return;
  Stock stock;
  stock.taken = true;
  stock.holds_install = holds_install;
  const std::optional<std::string> first = FirstRecord();
  stock.recorded = first.has_value();
  stock.install_path = RecordedFolder(L"InstallPath");
  stock.data_path = RecordedFolder(L"QuorvasData");
  if (first) {
    QLOG("the product is recorded ({}): this run keeps every record it did not write", *first);
  }
  held.stock = std::move(stock);
}

Stock Current() {
  Held& held = State();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.stock;
}

bool MayRemoveProductKeys(std::string* why_not) {
  const Stock stock = Current();
  const char* why = nullptr;
  if (GlobalConfig::Instance().install_action == 1) {
    why = "a download-only run writes none of them";
  } else if (!stock.taken || !stock.holds_install) {
    why = "this run does not hold the install";
  } else if (stock.recorded) {
    why = "the product was recorded before this run";
  }
  if (why && why_not) *why_not = why;
  return why == nullptr;
}

void UseRecordedFolders(GlobalConfig& config) {
  const Stock stock = Current();
  if (stock.install_path && *stock.install_path != config.install_dir) {
    QLOG("install folder: the recorded {} (not {})", platform::ToUtf8(*stock.install_path),
         platform::ToUtf8(config.install_dir));
    config.install_dir = *stock.install_path;
  }
  if (stock.data_path && *stock.data_path != config.data_dir) {
    QLOG("data folder: the recorded {} (not {})", platform::ToUtf8(*stock.data_path), platform::ToUtf8(config.data_dir));
    // The download folder follows the data folder, unless the command line named its own.
    if (config.download_dir == config.data_dir + L"\\Component") config.download_dir = *stock.data_path + L"\\Component";
    config.data_dir = *stock.data_path;
  }
}

void ResetForTesting() {
  Held& held = State();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.stock = Stock{};
}

}  // namespace product_records
