// The front of the analytics SDK: static members only. A host configures it once (InitSDK), hands
// it the parameters every event carries (set_common_params, set_common_param_getters) and reports
// events (Report). Each event's full parameter map is assembled by PrepareParams, turned into an
// upload request and handed to the transport manager, which stores and uploads it. Report is where
// an event is refused when its encoded form cannot fit one upload frame (65,535 bytes): it is
// dropped with an installer-log line naming its code and size, never stored. Report never throws.
//
// The ten members marked VANTOR_EXPORT are the executable's exported interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/vantor_config.h"

#define VANTOR_EXPORT __attribute__((visibility("default")))
#define VANTOR_INTERNAL __attribute__((visibility("hidden")))

class VantorClient {
 public:
  using Params = std::map<std::string, std::string>;
  using ParamGetter = std::function<std::string()>;
  using ParamGetters = std::map<std::string, ParamGetter>;

  // The machine's device id: 32 lower-case hexadecimal characters, the same in every process.
  VANTOR_EXPORT static const std::string& VantorDeviceId();
  VANTOR_EXPORT static void InitSDK(const VantorConfig& config);
  VANTOR_EXPORT static void Report(const std::string& event_code, const Params& params,
                                   Vantor::RequestPriority priority);
  // Stops the transport (what is not delivered stays in the event store).
  VANTOR_EXPORT static void UninitSDK();
  VANTOR_EXPORT static const ParamGetters& common_param_getters();
  VANTOR_EXPORT static const Params& common_params();
  VANTOR_EXPORT static const VantorConfig& config();
  VANTOR_EXPORT static void set_common_param_getters(const ParamGetters& getters);
  VANTOR_EXPORT static void set_common_params(const Params& params);

  // The per-executable event counter, increased and stored (source of "A100").
  VANTOR_INTERNAL static std::wstring LogIdCounter();
  // Fills the device-id cache once.
  VANTOR_INTERNAL static void LoadDeviceId();

 protected:
  VANTOR_EXPORT static Params PrepareParams(const std::string& event_code, const Params& params,
                                            int64_t event_time);
};
