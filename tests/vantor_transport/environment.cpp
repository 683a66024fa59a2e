/*
 * Test helpers and a gtest global environment for the analytics transport tests. TestConfig builds
 * a VantorConfig, QuickClock replaces the platform clock so that sleeps advance time without real
 * waiting, and StoredRows reads the transport's SQLite event store directly. TransportEnvironment
 * runs once before all tests. It makes a temporary root, installs the test collector's public key,
 * creates the session key under it and checks it, and calls InitSDK to store the configuration,
 * then stops and resets the transport that call started.
 */
#include "vantor_transport/environment.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <memory>
#include <thread>

#include "platform/files/root.h"
#include "platform/base/text.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/vantor_client.h"
#include "support/test_root.h"
#include "vantor_transport/collector_process.h"

namespace vantor_test {

VantorConfig TestConfig(const std::filesystem::path& db_folder, int32_t flush_timeout_ms, int32_t transport) {
  VantorConfig config;
  config.app_key = kAppKey;
  config.transport = transport;
  // Storage is on only when a folder is given; the folder is created and passed on as a UTF-8
  // Windows-style path.
  config.enable_storage = !db_folder.empty();
  if (!db_folder.empty()) {
    std::filesystem::create_directories(db_folder);
    config.db_path = platform::ToUtf8(platform::WinPath(db_folder));
  }
  config.flush_timeout_ms = flush_timeout_ms;
  return config;
}

QuickClock::QuickClock() { platform::SetClock(this); }
QuickClock::~QuickClock() { platform::SetClock(nullptr); }

std::chrono::system_clock::time_point QuickClock::Now() {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

std::chrono::steady_clock::time_point QuickClock::Steady() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

void QuickClock::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Real time passes only 2 ms, while the offset grows by the full duration: a 5000 ms sleep moves
  // both Now and Steady 5 s ahead. The atomic lets other threads read the time while one thread
  // sleeps.
  offset_ms_ += duration.count();
}

std::vector<StoredRow> StoredRows(const std::filesystem::path& db_folder) {
  std::vector<StoredRow> rows;
  // The store's file name is built from the app key.
  const auto file = db_folder / fmt::format("vc_{}_0e.db", kAppKey);
  if (!std::filesystem::exists(file)) return rows;
  try {
    // The transport opens the store on its own thread: a store being made is waited for, and one
    // without its table yet holds no rows.
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 10000);
    if (!db.tableExists("vantor_events")) return rows;
    // Rows come back in id order.
    SQLite::Statement query(db, "SELECT id, event_code, report_count, running, event_content FROM vantor_events ORDER BY id");
    while (query.executeStep()) {
      StoredRow row;
      row.id = query.getColumn(0).getInt64();
      row.event_code = query.getColumn(1).getString();
      row.report_count = query.getColumn(2).getInt64();
      row.running = query.getColumn(3).getInt64();
      row.content = query.getColumn(4).getString();
      rows.push_back(row);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "reading the event store: " << e.what();
  }
  return rows;
}

namespace {

class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<quorvas_test::TempRoot>();
    ASSERT_FALSE(PublicKeyPem().empty());
    platform::SetSetting("/analytics/collector_public_key", PublicKeyPem());
    // The session key is made once per process: make it now, under the test collector's key.
    const VantorSessionKey& session = VantorSessionKey::Instance();
    // 172 is the Base64 length of a 1024-bit key's 128-byte block: 43 groups of three bytes give
    // 43 × 4 = 172 characters.
    ASSERT_EQ(session.wrapped.size(), 172u);
    // Opening the wrapped key with the private key must give back the session key itself.
    ASSERT_EQ(RsaOpenBase64(session.wrapped), session.key);
    // The stored configuration is written only by InitSDK, which also starts the transport.
    VantorClient::InitSDK(TestConfig({}, 1000));
    TransportMgr::Instance().Stop();
    TransportMgr::Instance().ResetForTesting();
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<quorvas_test::TempRoot> root_;
};

// Registered during static initialization so that gtest calls SetUp before the first test; gtest
// takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

}  // namespace
}  // namespace vantor_test
