// The diagnosis archive for a support case: the report (diagnosis_report.h), the system and
// application event logs of the last 72 hours, and copies of the product's log files from many
// folders, each copy's name prefixed with a tag that tells where it came from. Collect builds a
// flat folder "QuorvasDiagnosis" beside the archive, packs its regular files into a 7z archive
// with the 7-Zip library, and deletes the folder.
//
//   bool ok = diagnosis::Collect(L"C:\\Users\\me\\AppData\\Local\\Temp\\Halcyte\\Quorvas\\x.7z", {});
//
// Paths are Windows path texts; copy names are formed in the ANSI code page. Nothing here writes
// to the installer log; every file-system error skips its item.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace diagnosis {

// Archive files whose size is at least this are left out of the extra files.
inline constexpr uint64_t kMaxExtraFileSize = 52428800;  // 50 MiB

// Writes the archive; true when it was written. The folder is deleted in every case.
// Collections of one process run one after another.
bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files);

// "Application.evtx" and "System.evtx" in the folder: the journal of the last 72 hours, the
// user's and the system's, in the journal's export format. A failed export leaves its file out
// and prints "EvtExportLog failed for initial export with %lu.\n" to standard output.
void ExportEventLogs(const std::wstring& folder);

// A regular file is copied to folder + tag + its name; a folder is walked (not following links)
// and every entry found goes to CopyTaggedLog. A missing source does nothing.
void CollectLogs(const std::wstring& folder, const std::string& tag, const std::wstring& source);
// Copies one entry found in a source folder when its name passes the name filter.
void CopyTaggedLog(const std::wstring& folder, const std::string& tag,
                   const std::filesystem::directory_entry& entry);
// Every version-named folder directly in `scan_folder` that holds "logs": tag "[quorvas-<name>]".
void CollectVersionLogs(const std::wstring& scan_folder, const std::wstring& folder);
// Every folder under the data root's "Component" that holds "logs": tag "[setup-<name>]".
void CollectSetupLogs(const std::wstring& folder);
// The fourteen known files of the product's temporary folder, each with its tag.
void CollectTempLogs(const std::wstring& folder);

// Four groups of decimal digits joined by dots, as the whole name (5.2.1.100).
bool IsVersionName(std::string_view name);
// The name filter of folder walks (bytes of the ANSI name, case-sensitive): ends with ".log" or
// ".xlog", or begins with "logcatd", "tombstone" or "context_menu".
bool PassesNameFilter(std::string_view name);

// Uploads the archive to "/upload/callback_log?remote_path=<remote_path>" of the backend (the
// test host in API debug mode). False without a request when nothing exists at the path; false
// (and a log line) when the upload is refused or not delivered.
bool Upload(const std::string& remote_path, const std::wstring& archive_path);

}  // namespace diagnosis
