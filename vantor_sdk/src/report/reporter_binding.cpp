/*
 * Builds the operation table the report queue calls, each entry a lambda that forwards to a static
 * VantorClient member. init_sdk copies the shared configuration into a VantorConfig before
 * starting the client, and report always sends at normal priority.
 */
#include "report/reporter_binding.h"

#include "report/vantor_client.h"

namespace reporter_binding {

quorvas_report::Reporter::ClientOps ClientOps() {
  quorvas_report::Reporter::ClientOps ops;
  // The copy is field by field, so a field added to ReportConfig reaches the client only once it
  // is copied here.
  ops.init_sdk = [](const quorvas_report::ReportConfig& config) {
    VantorConfig sdk;
    sdk.app_key = config.app_key;
    sdk.transport = config.transport;
    sdk.debug = config.debug;
    sdk.db_path = config.db_path;
    sdk.enable_storage = config.enable_storage;
    sdk.flush_timeout_ms = config.flush_timeout_ms;
    VantorClient::InitSDK(sdk);
  };
  ops.set_common_params = [](const quorvas_report::Params& params) {
    VantorClient::set_common_params(params);
  };
  ops.set_common_param_getters = [](const quorvas_report::ParamGetters& getters) {
    VantorClient::set_common_param_getters(getters);
  };
  ops.report = [](const std::string& name, const quorvas_report::Params& params) {
    VantorClient::Report(name, params, Vantor::kPriorityNormal);
  };
  ops.device_id = [] { return VantorClient::VantorDeviceId(); };
  return ops;
}

}  // namespace reporter_binding
