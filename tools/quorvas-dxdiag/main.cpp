// quorvas-dxdiag: writes the display report of this machine.
//   quorvas-dxdiag /t <file>     the file is a Windows path text of the emulated machine; the
//                                words after "/t" are joined by blanks (the caller does not quote)
//   quorvas-dxdiag --help        prints the usage
// Exit code 0 when the report is written (or the usage printed on request), 1 when it could not
// be, 87 for a bad command line.
#include <cstdio>
#include <string>

#include "common/probe/display_report_writer.h"
#include "platform/files/root.h"

namespace {

constexpr const char* kUsage = R"(usage: quorvas-dxdiag /t <file>
       quorvas-dxdiag --help

Writes the display report of the emulated machine (the platform root named by QUORVAS_ROOT) to
<file>, a Windows path text of that machine ("C:\Users\me\dxdiag.txt"); the words after "/t" are
joined by blanks, as the caller does not quote them. "-t" is taken for "/t".

Exit codes: 0 the report is written, 1 it could not be, 87 a bad command line.
)";

constexpr int kExitBadCommandLine = 87;  // ERROR_INVALID_PARAMETER

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
                    std::string(argv[1]) == "/?")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3 || (std::string(argv[1]) != "/t" && std::string(argv[1]) != "-t")) {
    std::fprintf(stderr, "usage: quorvas-dxdiag /t <file> (--help tells more)\n");
    return kExitBadCommandLine;
  }
  std::string path = argv[2];
  for (int i = 3; i < argc; ++i) path += std::string(" ") + argv[i];
  if (!display_report::WriteReport(platform::HostPath(std::string_view(path)))) {
    std::fprintf(stderr, "quorvas-dxdiag: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
