// quorvas-dxdiag: writes the display report of this machine.
//   quorvas-dxdiag /t <file>     the file is a Windows path text of the emulated machine; the
//                                words after "/t" are joined by blanks (the caller does not quote)
// Exit code 0 when the report is written, 1 when it could not be, 87 for a bad command line.
#include <cstdio>
#include <string>

#include "common/probe/display_report_writer.h"
#include "platform/root.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "/t" && std::string(argv[1]) != "-t")) {
    std::fprintf(stderr, "usage: quorvas-dxdiag /t <file>\n");
    return 87;
  }
  std::string path = argv[2];
  for (int i = 3; i < argc; ++i) path += std::string(" ") + argv[i];
  if (!display_report::WriteReport(platform::HostPath(std::string_view(path)))) {
    std::fprintf(stderr, "quorvas-dxdiag: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
