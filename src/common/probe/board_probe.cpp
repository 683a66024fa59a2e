#include "common/probe/board_probe.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "platform/files/sys_root.h"

namespace sys_info {

namespace {

std::mutex g_board_mutex;
std::string g_board_manufacturer;

}  // namespace

namespace detail {

std::string BoardManufacturerFrom(std::string output) {
  auto erase_all = [&output](std::string_view what) {
    for (size_t at = output.find(what); at != std::string::npos; at = output.find(what, at)) {
      output.erase(at, what.size());
    }
  };
  erase_all("\r");
  erase_all("\n");
  erase_all(" ");
  erase_all("Manufacturer");
  return output;
}

}  // namespace detail

void GetBoardManufacturer() {
  // The console query's answer: a header line, then the maker, each line padded and ended the way
  // the console tool ends them.
  std::string output;
  if (auto vendor = platform::ReadSysLine("/sys/class/dmi/id/board_vendor")) {
    output = "Manufacturer  \r\r\n" + *vendor + "  \r\r\n\r\r\n";
  }
  std::string text = detail::BoardManufacturerFrom(std::move(output));
  std::lock_guard<std::mutex> lock(g_board_mutex);
  g_board_manufacturer = std::move(text);
}

std::string BoardManufacturer() {
  std::lock_guard<std::mutex> lock(g_board_mutex);
  return g_board_manufacturer;
}

}  // namespace sys_info
