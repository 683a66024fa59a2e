// What a run found of the product's records once it held its single-instance mutex, and what
// follows from it: what the run's failure may take away, and where a run over a recorded install
// installs.
//
// A run removes only what it made itself. The failure of a run takes the product's key trees
// (HKLM and HKCU "SOFTWARE\Halcyte\Quorvas") away only when the run is an install that holds the
// install's mutex and found no record of the product there when it took it: then every record in
// them is this run's own. A download-only run writes no product record and removes none; a run
// over a recorded install (broken, unfinished, reduced) keeps every record it did not write; a
// run that does not hold the install's mutex (another run holds the install) removes nothing.
//
// A record of the product is any of: the machine's "Version" (the done mark), "InstallPath",
// "QuorvasData", the user's "Version", a component's "Version" (machine or user), the user's
// "BrandCode", the store's settings key. The values every run writes whatever the product (device
// id, machine probes, message counters) are none.
//
//   product_records::TakeStock(true);      // boot, once the install's mutex is held
//   product_records::UseRecordedFolders(config);
//   if (product_records::MayRemoveProductKeys(&why)) ... // the failure's clean-up
#pragma once

#include <optional>
#include <string>

class GlobalConfig;

namespace product_records {

struct Stock {
  bool taken = false;         // TakeStock ran in this process
  bool holds_install = false; // the run holds the install's single-instance mutex
  bool recorded = false;      // some record of the product was there
  // The recorded folders, each when it is a full folder path on a drive that Windows takes.
  std::optional<std::wstring> install_path;
  std::optional<std::wstring> data_path;
};

// Reads the product's records now; `holds_install` tells whether this run holds the install's
// single-instance mutex (an install or install-only run; not a download-only run). Called by the
// boot once the run's mutex is held; logs what was found. Any thread, once.
void TakeStock(bool holds_install);
// What TakeStock found (nothing taken: `taken` false).
Stock Current();

// Whether the failure of this run may remove the product's key trees; when not, `why_not` (may
// be null) says why in a few words for the log.
bool MayRemoveProductKeys(std::string* why_not);

// A run over a recorded install installs into the recorded folders: install_dir and data_dir of
// `config` become the recorded "InstallPath" and "QuorvasData" (each that is recorded as a folder
// Windows takes; one that is not is logged and the drive pick of the run kept), and the download
// folder follows the data folder unless the command line named one. Uses the stock taken.
void UseRecordedFolders(GlobalConfig& config);

// Forgets the stock, so a test can start a new run in the same process.
void ResetForTesting();

}  // namespace product_records
