// The board maker, as the console query "wmic BaseBoard get Manufacturer" answers it (here from
// /sys/class/dmi/id/board_vendor below the setting "/sys_root"). GetBoardManufacturer runs the
// query and stores the text; BoardManufacturer reads it from any thread. Nothing throws or logs;
// an unreadable maker is "".
#pragma once

#include <string>

namespace sys_info {

// Runs the board query ("wmic BaseBoard get Manufacturer"; answered from
// /sys/class/dmi/id/board_vendor) and stores the maker text; BoardManufacturer reads it.
void GetBoardManufacturer();
std::string BoardManufacturer();

namespace detail {
// The board-maker text of a console output: every "\r", "\n", " ", then "Manufacturer" removed.
std::string BoardManufacturerFrom(std::string output);
}  // namespace detail

}  // namespace sys_info
