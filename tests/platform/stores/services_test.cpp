/*
 * Tests the services store kept under the test root. Queries, starts and deletes of an unknown
 * name fail without creating the store file. A created driver service is found by its name in any
 * letter case, and starting it needs its driver file under the root's drives folder. Creating,
 * starting and deleting need the "/elevated" setting, while a query does not. The fixture's SetUp
 * turns elevation on, so each ServicesTest starts elevated. The last test checks how JoinWinPath
 * handles separators and empty parts.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "platform/stores/services.h"
#include "platform/base/win32_error.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
namespace services = platform::services;
using quorvas_test::RootTest;

class ServicesTest : public RootTest {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetSetting("/elevated", true)); }
  // Only name, display name and path are filled; the query in LifeOfADriverService reads the rest
  // back as kKernelDriver and kDemandStart, and as not running.
  static services::Service Driver(const std::wstring& name, const std::wstring& path) {
    services::Service service;
    service.name = name;
    service.display_name = name;
    service.path = path;
    return service;
  }
  fs::path Store() const { return root_.path() / "services.db"; }
};

TEST_F(ServicesTest, ReadsAndDeletesCreateNoTable) {
  EXPECT_EQ(services::QueryService(L"GET_VT", nullptr), services::kErrorServiceDoesNotExist);
  EXPECT_EQ(services::StartService(L"GET_VT"), services::kErrorServiceDoesNotExist);
  EXPECT_EQ(services::DeleteService(L"GET_VT"), services::kErrorServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(Store()));
}

TEST_F(ServicesTest, LifeOfADriverService) {
  ASSERT_EQ(services::CreateService(Driver(L"GET_VT", L"C:\\drv\\x.sys")), 0u);
  // A second create that differs only in letter case is refused, so names compare without case.
  // The record keeps the first spelling, GET_VT.
  EXPECT_EQ(services::CreateService(Driver(L"get_vt", L"C:\\other.sys")), services::kErrorServiceExists);
  services::Service read;
  ASSERT_EQ(services::QueryService(L"Get_Vt", &read), 0u);
  EXPECT_EQ(read.name, L"GET_VT");
  EXPECT_EQ(read.path, L"C:\\drv\\x.sys");
  EXPECT_EQ(read.type, services::kKernelDriver);
  EXPECT_EQ(read.start_type, services::kDemandStart);
  EXPECT_FALSE(read.running);

  // The path C:\drv\x.sys is looked up as drives/C/drv/x.sys under the test root, so the start
  // fails until that file is written.
  EXPECT_EQ(services::StartService(L"GET_VT"), platform::kErrorFileNotFound) << "no driver file";
  fs::create_directories(root_.path() / "drives/C/drv");
  std::ofstream(root_.path() / "drives/C/drv/x.sys") << "driver";
  EXPECT_EQ(services::StartService(L"GET_VT"), 0u);
  EXPECT_EQ(services::StartService(L"GET_VT"), services::kErrorServiceAlreadyRunning);
  ASSERT_EQ(services::QueryService(L"GET_VT", &read), 0u);
  EXPECT_TRUE(read.running);

  EXPECT_EQ(services::DeleteService(L"get_vt"), 0u);
  EXPECT_EQ(services::DeleteService(L"GET_VT"), services::kErrorServiceDoesNotExist);
}

TEST_F(ServicesTest, ChangesNeedElevation) {
  ASSERT_EQ(services::CreateService(Driver(L"GET_VT", L"C:\\x.sys")), 0u);
  ASSERT_TRUE(platform::SetSetting("/elevated", false));
  EXPECT_EQ(services::CreateService(Driver(L"Other", L"C:\\x.sys")), platform::kErrorAccessDenied);
  EXPECT_EQ(services::StartService(L"GET_VT"), platform::kErrorAccessDenied);
  EXPECT_EQ(services::DeleteService(L"GET_VT"), platform::kErrorAccessDenied);
  EXPECT_EQ(services::QueryService(L"GET_VT", nullptr), 0u) << "reading needs no rights";
}

// Runs on RootTest because it needs no elevation. A folder ending in either separator gets no
// second one, an empty folder gives the name alone, and an empty name still gets a backslash.
TEST_F(RootTest, WindowsPathJoin) {
  const struct {
    std::wstring folder, name, joined;
  } cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"}, {L"C:\\a\\", L"b", L"C:\\a\\b"}, {L"C:/a/", L"b", L"C:/a/b"},
      {L"", L"b", L"b"},             {L"C:\\a", L"", L"C:\\a\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::JoinWinPath(c.folder, c.name), c.joined) << c.joined;
}

}  // namespace
