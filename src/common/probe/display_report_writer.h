// Our stand-in for the diagnostic program that the display report runs: it writes the text
// report's "Display Devices" section from this machine. One block per display adapter of the PCI
// bus (pci_display.h): its name and maker from pci.ids, its hardware id, the memory the kernel
// shows, the bound kernel driver's name, version, date and size, and - on the adapter that drives
// the X display, when there is one - the X screen's monitors and their modes. A machine without
// display adapters gets the section with no block in it.
//
// The program quorvas-dxdiag calls WriteReport for "/t <file>"; tests call BuildReport with facts
// of their own. Texts are written as single-byte text (characters above 255 become "?"), and no
// value can end a block or the section early: the words that structure the report are broken
// when a name contains them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop/screen.h"

namespace display_report {

// The program that writes the report, looked up beside our own executable, then in PATH; the
// setting "/display_report/program" names another one.
inline constexpr wchar_t kReportProgram[] = L"quorvas-dxdiag";

// The report text for the adapters under "/sys_root" and the given X display (none: no monitors).
std::string BuildReport(const std::optional<platform::screen::DisplayInfo>& x_display);
// Builds the report with the X display of DISPLAY and writes it to `file`; false when the file
// could not be written completely.
bool WriteReport(const std::filesystem::path& file);

}  // namespace display_report
