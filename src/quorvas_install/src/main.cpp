#include "boot/boot_hooks.h"
#include "boot/initialize.h"
#include "common/data/config_table.h"

int main() {
  // The stores and backend requests read the analytics device id through this getter.
  config_table::SetDeviceIdGetter([] { return boot_hooks::DeviceId(); });
  return wWinMain();
}
