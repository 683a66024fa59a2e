// The outer layers the fuzz targets put around their input must be the ones the readers accept,
// or the fuzzer never gets past them (as the trailer target once stayed at the file's first check).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/fuzz_targets.h"
#include "global_config.h"
#include "platform/files/root.h"
#include "report/request.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;

class FuzzLayers : public quorvas_test::RootTest {};

TEST_F(FuzzLayers, OnlyTheStampedShapesGiveTheRecord) {
  const std::string record =
      R"({"channel_id":3101,"client_pseudo_protocol":"quorvas://open?rid=42"})";
  struct Case {
    uint8_t shape;
    bool read;
  };
  const Case cases[] = {{0, true},  {1, true},  {2, false}, {3, false},
                        {4, false}, {5, false}, {6, false}, {7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    const fs::path file = root_.path() / "stamped.exe";
    {
      const std::string bytes = quorvas_fuzz::StampedProgram(c.shape, record);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    GlobalConfig config({L"QuorvasInstaller.exe"}, platform::WinPath(file));
    config.InitInstallConfig();
    config.ParseRid();
    EXPECT_EQ(config.install_config.channel_id, c.read ? 3101u : 2000u);
    EXPECT_EQ(config.rid, c.read ? "42" : "");
  }
}

TEST_F(FuzzLayers, AWrappedDetailReachesTheVerdict) {
  // common.ResponsePackage as a struct: result, "", time 0, "".
  const std::string accepted("\x0A\x0C\x16\x00\x2C\x36\x00\x0B", 8);
  const std::string refused("\x0A\x00\xFF\x16\x00\x2C\x36\x00\x0B", 9);
  auto request = MakeVantorRequest("fuzz_event", {});
  EXPECT_FALSE(request->HandleResponse(quorvas_fuzz::FramedAnswer(quorvas_fuzz::ZupAround(refused))));
  EXPECT_TRUE(request->HandleResponse(quorvas_fuzz::FramedAnswer(quorvas_fuzz::ZupAround(accepted))));
}

}  // namespace
