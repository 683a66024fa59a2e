#include "common/probe/virtualization.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "common/probe/disk_probe.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/root.h"
#include "platform/text.h"

namespace param {

bool WriteVtState(int32_t state) {
  return win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(ComponentType::Data),
                                 L"VtState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

}  // namespace param

namespace vt_driver {
namespace {
namespace fs = std::filesystem;

constexpr char kServiceName[] = "GET_VT";
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorGeneric = 1627;
constexpr uint32_t kKernelDriver = 1;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kErrorControlIgnore = 0;

// ---- the service control manager of this machine ------------------------------------------------

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Manager = std::unique_ptr<sqlite3, DbCloser>;

uint32_t OpenManager(Manager* manager) {
  if (!win_util::IsElevated()) return kErrorAccessDenied;
  const std::string path = (platform::Root() / "services.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return kErrorAccessDenied;
  }
  manager->reset(db);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS services(name TEXT PRIMARY KEY COLLATE NOCASE, "
                   "display_name TEXT, type INTEGER, start_type INTEGER, error_control INTEGER, "
                   "path TEXT, running INTEGER NOT NULL DEFAULT 0);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    manager->reset();
    return kErrorAccessDenied;
  }
  return 0;
}

// Runs one statement with text/integer parameters; the sqlite result code.
int Exec(sqlite3* db, const char* sql, const std::string& text = {}, const std::string& text2 = {}) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return SQLITE_ERROR;
  if (sqlite3_bind_parameter_count(stmt) >= 1) sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_bind_parameter_count(stmt) >= 2) sqlite3_bind_text(stmt, 2, text2.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc;
}

uint32_t CreateDriverService(sqlite3* db, const std::wstring& driver_path) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO services(name, display_name, type, start_type, error_control, "
                         "path, running) VALUES(?1, ?1, ?2, ?3, ?4, ?5, 0);",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return kErrorGeneric;
  }
  const std::string path = platform::ToUtf8(driver_path);
  sqlite3_bind_text(stmt, 1, kServiceName, -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 2, kKernelDriver);
  sqlite3_bind_int(stmt, 3, kDemandStart);
  sqlite3_bind_int(stmt, 4, kErrorControlIgnore);
  sqlite3_bind_text(stmt, 5, path.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) return 0;
  if (rc == SQLITE_CONSTRAINT) return kErrorServiceExists;
  return kErrorGeneric;
}

// The service's driver path, none when the service does not exist.
std::optional<std::string> ServicePath(sqlite3* db, bool* running) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT path, running FROM services WHERE name = ?1;", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(stmt, 1, kServiceName, -1, SQLITE_STATIC);
  std::optional<std::string> path;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    path = text ? reinterpret_cast<const char*>(text) : "";
    if (running) *running = sqlite3_column_int(stmt, 1) != 0;
  }
  sqlite3_finalize(stmt);
  return path;
}

// Loading the driver: its file must exist.
uint32_t StartDriverService(sqlite3* db) {
  bool running = false;
  auto path = ServicePath(db, &running);
  if (!path) return kErrorServiceDoesNotExist;
  if (running) return kErrorServiceAlreadyRunning;
  std::error_code ec;
  if (!fs::is_regular_file(platform::HostPath(std::string_view(*path)), ec)) return kErrorFileNotFound;
  if (Exec(db, "UPDATE services SET running = 1 WHERE name = ?1;", kServiceName) != SQLITE_DONE) {
    return kErrorGeneric;
  }
  return 0;
}

// ---- the device of the stand-in driver --------------------------------------------------------

struct Device {
  int msr_fd = -1;
  ~Device() {
    if (msr_fd >= 0) ::close(msr_fd);
  }
};

// "\\.\InfoDriver" exists while the driver runs; the stand-in reads the processor's registers
// only from a fixture tree.
uint32_t OpenDevice(Device* device) {
  Manager manager;
  const std::string path = (platform::Root() / "services.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return kErrorFileNotFound;
  }
  manager.reset(db);
  sqlite3_busy_timeout(db, 5000);
  bool running = false;
  auto driver = ServicePath(db, &running);
  std::error_code ec;
  if (!driver || !running || !fs::is_regular_file(platform::HostPath(std::string_view(*driver)), ec)) {
    return kErrorFileNotFound;
  }
  const nlohmann::json root = platform::Setting("/sys_root", "");
  if (!root.is_string() || root.get<std::string>().empty()) return kErrorFileNotFound;
  device->msr_fd = ::open(sys_info::SysRootPath("/dev/cpu/0/msr").c_str(), O_RDONLY | O_CLOEXEC);
  return device->msr_fd >= 0 ? 0 : kErrorFileNotFound;
}

// DeviceIoControl(0x222000): the answer word for the request word.
uint32_t AskDevice(const Device& device, uint32_t request) {
  if (request != kRequestWord) return 0;
  constexpr off_t kFeatureControl = 0x3A;
  uint64_t value = 0;
  if (::pread(device.msr_fd, &value, sizeof(value), kFeatureControl) != sizeof(value)) return 0;
  const bool locked = (value & 1u) != 0;
  const bool vmx = (value & 4u) != 0;
  return locked && vmx ? kAnswerEnabled : kAnswerDisabled;
}

}  // namespace

bool ServiceInstalled() {
  const std::string path = (platform::Root() / "services.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  Manager manager(db);
  sqlite3_busy_timeout(db, 5000);
  return ServicePath(db, nullptr).has_value();
}

int32_t Probe::Query() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ != -2) return state_;
  state_ = -1;
  Ask();
  return state_;
}

void Probe::Ask() {
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  if (folder.empty()) return;
  const std::wstring driver_path = folder + L"\\cpuinfo_signed.sys";
  win_util::EnableTokenPrivilege(true, L"SeDebugPrivilege");
  [&] {
    win_util::DeleteServiceByName();
    Manager manager;
    if (OpenManager(&manager) != 0) return;
    uint32_t error = CreateDriverService(manager.get(), driver_path);
    if (error == 997 || error == kErrorServiceExists) {
      if (!ServicePath(manager.get(), nullptr)) return;
    } else if (error != 0) {
      return;
    }
    error = StartDriverService(manager.get());
    if (error != 0 && error != kErrorServiceAlreadyRunning) return;
    manager.reset();
    Device device;
    if (OpenDevice(&device) != 0) return;  // the service stays installed
    const uint32_t answer = AskDevice(device, kRequestWord);
    if (answer == kAnswerEnabled) state_ = 1;
    else if (answer == kAnswerDisabled) state_ = 0;
    param::WriteVtState(state_);
    win_util::DeleteServiceByName();
  }();
  win_util::EnableTokenPrivilege(false, L"SeDebugPrivilege");
}

}  // namespace vt_driver

int32_t QueryVtStateByDriver() {
  static vt_driver::Probe* probe = new vt_driver::Probe();  // used by threads until exit
  return probe->Query();
}
