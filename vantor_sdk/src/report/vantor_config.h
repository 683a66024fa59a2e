// The analytics SDK's configuration record and the event priority type.
//
// One process-wide copy, the stored configuration, lives here, below every other piece of the SDK:
// VantorClient::InitSDK writes it (on the thread that initialises the SDK, before it starts the
// transport) and every piece reads its settings from it: the ini files and the event store take
// the app key, the transport the storage switch, the database folder and the flush time-out, the
// request the transport kind, the upload packet the app key. VantorClient::config() shows it.
#pragma once

#include <cstdint>
#include <string>

namespace Vantor {

// Priority of an event; the event store loads higher values first. The installer always passes 0.
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
};

}  // namespace Vantor

struct VantorConfig {
  std::string app_key;            // analytics application key (16 upper-case letters and digits)
  int32_t transport = 0;          // 1: TCP uploader; any other value: the HTTP uploader (no-op)
  std::string extra1;             // stored, never read
  std::string extra2;             // stored, never read
  std::string extra3;             // stored, never read
  bool debug = false;             // debug app key and the SDK log
  std::string db_path;            // UTF-8 folder of the event database; empty: the default folder
  bool enable_storage = false;    // keep events in the event store
  int32_t flush_timeout_ms = 0;   // how long stopping the transport waits for pending uploads
};

// The stored configuration (a default-made record until the first StoreVantorConfig).
const VantorConfig& StoredVantorConfig();
// Replaces the stored configuration; called by VantorClient::InitSDK only.
void StoreVantorConfig(const VantorConfig& config);
