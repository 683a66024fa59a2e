#include "report/vantor_config.h"

namespace {

// Lives until the process ends (never destroyed, so late reports at exit stay safe).
VantorConfig& Stored() {
  static VantorConfig* config = new VantorConfig();
  return *config;
}

}  // namespace

const VantorConfig& StoredVantorConfig() { return Stored(); }

void StoreVantorConfig(const VantorConfig& config) {
  if (&config != &Stored()) Stored() = config;
}
