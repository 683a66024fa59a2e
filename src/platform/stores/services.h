// The service control manager of the emulated machine: its services live in the SQLite table
// "services" of <root>/services.db (name TEXT PRIMARY KEY COLLATE NOCASE, display_name, type,
// start_type, error_control, path, running). Service names compare ignoring ASCII case.
//
// Creating, starting and deleting a service needs the process to be elevated (platform::IsElevated);
// without it they answer 5. Only CreateService makes the table; reads and deletes on a machine
// without one find no service and create nothing. Safe from any thread (each call opens the store;
// SQLite serialises writers).
// Results are Win32 error numbers: 0 success, 2 the driver file is missing, 5 access denied,
// 1056 already running, 1060 no such service, 1073 the service exists, 1627 store failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::services {

constexpr uint32_t kKernelDriver = 1;        // SERVICE_KERNEL_DRIVER
constexpr uint32_t kDemandStart = 3;         // SERVICE_DEMAND_START
constexpr uint32_t kErrorControlIgnore = 0;  // SERVICE_ERROR_IGNORE

constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorFunctionFailed = 1627;

struct Service {
  std::wstring name;
  std::wstring display_name;
  uint32_t type = kKernelDriver;
  uint32_t start_type = kDemandStart;
  uint32_t error_control = kErrorControlIgnore;
  std::wstring path;  // the Windows path of the service's program or driver
  bool running = false;
};

// Adds a stopped service; 1073 when one of that name exists.
uint32_t CreateService(const Service& service);
// Reads the service named `name`: 0 with `*service` filled, 1060 when there is none.
uint32_t QueryService(std::wstring_view name, Service* service);
// Marks the service running; its program file must exist (2 otherwise), 1056 when it runs.
uint32_t StartService(std::wstring_view name);
// Stops and removes the service named `name`; 1060 when there is none.
uint32_t DeleteService(std::wstring_view name);

}  // namespace platform::services
