#include <gtest/gtest.h>

#include "environment.h"
#include "report/vantor_client.h"

namespace {

// No uploader that touches the network (transport 0), no event store: events that reach the
// transport fail their runs locally.
class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    VantorConfig config;
    config.app_key = vantor_test::kAppKey;
    config.transport = 0;
    config.enable_storage = false;
    config.flush_timeout_ms = 0;
    VantorClient::InitSDK(config);
  }
  void TearDown() override { VantorClient::UninitSDK(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment());

}  // namespace
