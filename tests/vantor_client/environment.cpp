#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "environment.h"
#include "report/transport_mgr.h"
#include "report/utils/log/log.h"
#include "report/vantor_client.h"
#include "support/test_root.h"

namespace {

// The SDK log file a program beside the test programs would write.
std::filesystem::file_time_type BinLogTime() {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(quorvas_test::BinDir() / "vantor_report.log", ec);
  return ec ? std::filesystem::file_time_type::min() : time;
}

// No uploader that touches the network (transport 0), no event store, and the transport stopped
// once InitSDK has started it: its thread would otherwise keep sleeping on whatever clock a test
// installs (a fake clock would record its 300 ms passes). Reports are still accepted. The SDK log
// goes into this program's own temporary folder, never beside the executable.
class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_dir_ = std::make_unique<quorvas_test::TempDir>();
    bin_log_time_ = BinLogTime();
    Vantor::Logger::SetInstancePathForTesting(log_dir_->path() / "vantor_report.log");
    VantorConfig config;
    config.app_key = vantor_test::kAppKey;
    config.transport = 0;
    config.enable_storage = false;
    config.flush_timeout_ms = 0;
    VantorClient::InitSDK(config);
    TransportMgr::Instance().Stop();
  }
  void TearDown() override {
    VantorClient::UninitSDK();
    EXPECT_EQ(BinLogTime(), bin_log_time_) << "a test wrote the SDK log beside the test programs";
  }

 private:
  std::unique_ptr<quorvas_test::TempDir> log_dir_;
  std::filesystem::file_time_type bin_log_time_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment());

}  // namespace
