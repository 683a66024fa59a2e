// The diagnosis archive for a support case: the report (diagnosis_report.h), the system and
// application event logs of the last 72 hours, and copies of the product's log files from many
// folders, each copy's name prefixed with a tag that tells where it came from. Collect builds a
// flat folder of its own beside the archive ("QuorvasDiagnosis-" and a random name, so two
// programs collecting into one temporary folder never meet), packs its regular files into a 7z
// archive with the 7-Zip library, and deletes the folder.
//
//   bool ok = diagnosis::Collect(L"C:\\Users\\me\\AppData\\Local\\Temp\\Halcyte\\Quorvas\\x.7z", {});
//
// Bounds: each log copy keeps its newest 16 MiB, each event log its newest 16 MiB (cut where an
// entry starts), and the whole collection takes at most kMaxCollected bytes; a folder walk goes at
// most 32 folders deep, and all walks of one collection together look at kMaxCollectedEntries
// entries. What a bound cut and every item that could not be read (a folder that cannot be
// opened skips that folder only; a log that cannot be opened is left out) are listed at the end
// of the report. Paths are Windows path texts; copy names are formed in the ANSI code page. Nothing
// here writes to the installer log but a failed event-log export and a failed upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace diagnosis {

// Archive files whose size is at least this are left out of the extra files.
inline constexpr uint64_t kMaxExtraFileSize = 52428800;  // 50 MiB
// What one collection copies at most, logs, event logs and extra files together.
inline constexpr uint64_t kMaxCollected = 128u << 20;
// The folder entries all walks of one collection look at, together.
inline constexpr size_t kMaxCollectedEntries = 100000;
// The largest archive Upload sends: the collection, the report and the archive's own overhead.
inline constexpr uint64_t kMaxArchiveSize = 160u << 20;

// Writes the archive; true when it was written. The folder is deleted in every case.
// Collections of one process run one after another.
bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files);

// Tests only: the entry bound of the collections that follow in place of kMaxCollectedEntries
// (0 restores it).
void SetEntryBound(size_t entries);

// "Application.evtx" and "System.evtx" in the folder: the journal of the last 72 hours, the
// user's and the system's, in the journal's export format. A failed export leaves its file out
// and logs "EvtExportLog failed for initial export with <error>.".
void ExportEventLogs(const std::wstring& folder);

// The collection's steps take the host path of its folder (`host_folder`).
// A regular file is copied to folder + tag + its name; a folder is walked (not following links)
// and every entry found goes to CopyTaggedLog. A missing source does nothing.
void CollectLogs(const std::filesystem::path& host_folder, const std::string& tag,
                 const std::wstring& source);
// Copies one entry found in a source folder when its name passes the name filter.
void CopyTaggedLog(const std::filesystem::path& host_folder, const std::string& tag,
                   const std::filesystem::directory_entry& entry);
// Every version-named folder directly in `scan_folder` that holds "logs": tag "[quorvas-<name>]".
void CollectVersionLogs(const std::wstring& scan_folder, const std::filesystem::path& host_folder);
// Every folder under the data root's "Component" that holds "logs": tag "[setup-<name>]".
void CollectSetupLogs(const std::filesystem::path& host_folder);
// The fourteen known files of the product's temporary folder, each with its tag.
void CollectTempLogs(const std::filesystem::path& host_folder);

// Four groups of decimal digits joined by dots, as the whole name (5.2.1.100).
bool IsVersionName(std::string_view name);
// The name filter of folder walks (bytes of the ANSI name, case-sensitive): ends with ".log" or
// ".xlog", or begins with "logcatd", "tombstone" or "context_menu".
bool PassesNameFilter(std::string_view name);

// Uploads the archive to "/upload/callback_log?remote_path=<remote_path>" of the backend (the
// test host in API debug mode). False without a request when nothing exists at the path; false
// (and a log line) when the archive is larger than kMaxArchiveSize, or the upload is refused or
// not delivered.
bool Upload(const std::string& remote_path, const std::wstring& archive_path);

}  // namespace diagnosis
