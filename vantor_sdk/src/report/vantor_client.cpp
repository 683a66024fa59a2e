/*
 * Builds analytics events and hands them to the transport manager. One never-destroyed ClientState
 * holds the process-wide common parameters, per-event getters, a sequence counter and the lazily
 * computed device id. InitSDK is meant to run first: it stores the configuration, switches the
 * diagnostic log off outside debug mode and starts the transport. Each Report merges the caller's
 * parameters, the common ones, fixed fields and getter values, in that order, into one map. It
 * turns that map into a request and queues it, dropping events that are too large or cannot be
 * built.
 */
#include "report/vantor_client.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cwchar>
#include <mutex>

#include "common/probe/machine_id.h"
#include "common/util/logger.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "report/request.h"
#include "report/settings_store.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/utils/log/log.h"
#include "report/utils/vantorutils.h"

namespace {

// The SDK's fixed debug app key; a setting so that a deployment can name its own.
constexpr const char* kDefaultDebugAppKey = "QVWTA4L0J8X8V3C5";

struct ClientState {
  VantorClient::Params common_params;
  VantorClient::ParamGetters getters;
  // fetch_add returns the previous value, so the first event gets seq "0" and concurrent reports
  // get distinct numbers.
  std::atomic<uint64_t> seq{0};
  std::string device_id;
  std::once_flag device_once;
};

// Lives until the process ends (never destroyed, so late reports at exit stay safe).
ClientState& State() {
  // Allocated once and never freed, so reports made during static destruction still find valid
  // state.
  static ClientState* state = new ClientState();
  return *state;
}

std::string DebugAppKey() {
  // A missing setting falls back to the built-in key.
  return platform::TextSetting("/report/debug_app_key").value_or(kDefaultDebugAppKey);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::SystemNow().time_since_epoch())
      .count();
}

void MergeParams(VantorClient::Params& target, const VantorClient::Params& source, bool convert) {
  // Assignment overwrites, so when the same key appears in a later merge, that later value wins.
  for (const auto& [key, value] : source) target[key] = convert ? EnsureUtf8(value) : value;
}

}  // namespace

void VantorClient::LoadDeviceId() {
  ClientState& state = State();
  // call_once makes concurrent first callers wait for a single machine-id lookup; an id that is
  // already set is kept.
  std::call_once(state.device_once, [&state] {
    if (!state.device_id.empty()) return;
    const ZJMacID::MachineId id = ZJMacID::ObtainMachineId();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : id) {
      // Each byte becomes two lower-case hex digits, high nibble first; for example, 0x3A gives
      // "3a".
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
    }
    state.device_id = std::move(text);
  });
}

const std::string& VantorClient::VantorDeviceId() {
  LoadDeviceId();
  return State().device_id;
}

void VantorClient::InitSDK(const VantorConfig& config) {
  VantorConfig stored = config;
  if (stored.debug) {
    stored.app_key = DebugAppKey();
  } else {
    // Called before anything else in InitSDK logs, so outside debug mode the log line at the end
    // of this function is skipped, as are all later lines.
    Vantor::SetLogOff();
  }
  StoreVantorConfig(stored);
  utils::GetVantorConfigIniPath();
  utils::GetQxConfigIniPath();
  TransportMgr::Instance().Start();
  // Written after the transport has started, so it is the last step of initialisation.
  VLOG_FN(1, "VantorClient::InitSDK") << "sdk init debug:" << (stored.debug ? "true" : "false")
                                      << ", db path:" << stored.db_path;
}

// Stops only the transport; the log switches and the client state stay as they are.
void VantorClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void VantorClient::set_common_params(const Params& params) {
  Params& common = State().common_params;
  // Keys not present in params keep their earlier values, and every new value passes through
  // EnsureUtf8.
  for (const auto& [key, value] : params) common[key] = EnsureUtf8(value);
  // The device id fills A3 only when no caller has set it. PrepareParams overwrites A3 with the
  // device id on every event anyway.
  if (common.find("A3") == common.end()) common["A3"] = VantorDeviceId();
  VLOG_FN(1, "VantorClient::set_common_params") << "Live Debug Device Id: " << common["A3"];
}

void VantorClient::set_common_param_getters(const ParamGetters& getters) {
  // Replaces the whole set of getters instead of merging with the earlier set.
  State().getters = getters;
}

const VantorClient::ParamGetters& VantorClient::common_param_getters() { return State().getters; }
const VantorClient::Params& VantorClient::common_params() { return State().common_params; }
const VantorConfig& VantorClient::config() { return StoredVantorConfig(); }

std::wstring VantorClient::LogIdCounter() {
  const std::wstring& file = utils::GetVantorConfigIniPath();
  const std::wstring section = utils::GetModuleName();
  IniStore& store = IniStore::Instance();
  const std::wstring value = store.Get(file, section, L"logid", L"");
  // Read like a C decimal conversion: leading blanks and a sign, up to the first other character.
  const long long read = std::wcstoll(value.c_str(), nullptr, 10);
  // The addition is done unsigned, so a value clamped to the largest long long wraps to the lowest
  // one instead of overflowing a signed number.
  const long long next = static_cast<long long>(static_cast<unsigned long long>(read) + 1ULL);
  const std::wstring text = std::to_wstring(next);
  store.Set(file, section, L"logid", text);
  // Flushed on every call, so each prepared event writes the counter file once.
  store.Flush();
  return text;
}

VantorClient::Params VantorClient::PrepareParams(const std::string& event_code,
                                                 const Params& params, int64_t event_time) {
  ClientState& state = State();
  Params out;
  MergeParams(out, params, true);
  // Common parameters merge after the event's own, so a common key replaces an event parameter of
  // the same name. They are already UTF-8 checked by set_common_params.
  MergeParams(out, state.common_params, false);
  out["event_time"] = std::to_string(event_time);
  out["event_code"] = event_code;
  out["seq"] = std::to_string(state.seq.fetch_add(1));
  out["log_version"] = "1.1.2.3";
  out["log_id"] = utils::NewGuid();
  out["report_count"] = "0";
  out["platform"] = "win";
  // Always set from the device id, whatever the caller or the common parameters held for A3.
  out["A3"] = VantorDeviceId();
  out["A34"] = std::to_string(event_time);
  out["A99"] = "Y";
  out["A100"] = utils::WideToUtf8(LogIdCounter());
  // Copies A3 after it has been set just above, so both carry the device id.
  out["A50"] = out["A3"];
  out["A67"] = utils::WideToUtf8(utils::GetModuleName());
  out["A88"] = utils::WideToUtf8(utils::GetQxSeqTimestamp());
  // Getters run on every event and go last, so their values override every field set before them,
  // the fixed ones included.
  for (const auto& [key, getter] : state.getters) out[key] = EnsureUtf8(getter());
  return out;
}

void VantorClient::Report(const std::string& event_code, const Params& params,
                          Vantor::RequestPriority priority) {
  // An event that cannot be built (memory runs out, a getter throws) is dropped: the caller, often
  // the report worker, must never see an exception from here.
  try {
    // The same timestamp goes into event_time, A34 and the request's own event_time field.
    const int64_t t = NowMs();
    Params m = PrepareParams(event_code, params, t);
    auto r = MakeVantorRequest(event_code, m);
    // A nonzero oversize means the encoded event exceeds a frame limit, so the event is logged and
    // dropped.
    if (r && r->oversize != 0) {
      // It could never be sent: refused here, before the store and the transport see it.
      QLOG("analytics event {} refused: its encoded form takes {} bytes, more than one upload frame carries ({} "
           "after compression, {} before)",
           utils::LoggedEventCode(event_code), r->oversize, kMaxFramePayload, kMaxEventEncoding);
      VLOG_FN(3, "VantorClient::Report") << "event too large for one upload frame. event_code: "
                                         << utils::LoggedEventCode(event_code) << ", size: " << r->oversize;
      return;
    }
    // A null request or an empty body is treated as a build failure and only logged.
    if (r && !r->body.empty()) {
      r->priority = priority;
      r->event_time = t;
      TransportMgr::Instance().AddRequest(r);
    } else {
      VLOG_FN(3, "VantorClient::Report") << "MakeVantorRequest FAILED. event_code: " << event_code;
    }
  } catch (const std::exception& e) {
    try {
      // Formatting the log line can throw as well, so it is wrapped again to keep exceptions from
      // leaving Report.
      QLOG("analytics event {} dropped: it could not be built ({})", utils::LoggedEventCode(event_code), e.what());
    } catch (...) {
      // Not even the log line could be made; the event is dropped all the same.
    }
  }
}
