#include "boot/boot_hooks.h"
#include "boot/initialize.h"
#include "common/data/config_table.h"
#include "common/feedback/feedback.h"
#include "global_config.h"

int main() {
  // The stores, backend requests and diagnosis read the analytics device id through this getter.
  config_table::SetDeviceIdGetter([] { return boot_hooks::DeviceId(); });
  // The feedback links describe the run's result from the configuration.
  feedback::SetHooks({.install_facts = [] {
    const GlobalConfig& config = GlobalConfig::Instance();
    feedback::InstallFacts facts;
    facts.exit_code = config.exit_code;
    facts.detail_code[0] = config.detail_code_0;
    facts.detail_code[1] = config.detail_code_1;
    facts.detail_code[2] = config.detail_code_2;
    facts.detail_code[3] = config.detail_code_3;
    facts.version = config.install_config.version.value_or("1.0.0.0");
    return facts;
  }});
  return wWinMain();
}
