// The installer's feedback tool: the diagnosis upload in the background, the short reference put
// on the clipboard (where the archive was uploaded, the channel and the installer's failure
// code), and opening the support group's join link or the support site's feedback form.
//
//   feedback::OpenLinkWithDiagnosis(cfg.mivo_group_link, true);   // window thread
//   feedback::OpenSupportSite(option_selected);
//
// The last-upload values are read and written only on the window thread (no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace feedback {

// What the feedback tool reads of the installer's configuration.
struct InstallFacts {
  int32_t exit_code = 0;
  int32_t detail_code[4] = {0, 0, 0, 0};
  std::string version = "1.0.0.0";  // the install configuration's version
};

struct Hooks {
  // The installer's exit code, failure details and install-config version. Default: the
  // defaults of InstallFacts.
  std::function<InstallFacts()> install_facts;
  // Puts a text on the clipboard; false when it could not. Default: with an X display, the
  // clipboard program (setting "/shell/clipboard_writer", default "xclip") run with an argument
  // list; without a display nothing is done but one log line.
  std::function<bool(const std::string& text)> clipboard_writer;
};
// Replaces the process-wide hooks; empty fields take their defaults.
void SetHooks(Hooks hooks);

// 100-ns intervals since 1970-01-01 00:00 UTC, from the injectable clock.
int64_t TickCount();
// The current local date "%Y/%m/%d".
std::string FormatDatePath();
// "quorvas/diagnosis/<date path>/<device id>/<tick text>.7z"
std::string FormatRemotePath(const std::string& tick_text);
// The local archive: the product's temporary folder + "QuorvasDiagnosis-<tick text>.7z".
std::wstring LocalArchivePath(const std::string& tick_text);

// Starts the collection and upload on a detached thread unless one started less than 60 s ago (on
// the steady clock: a wall clock stepped back spaces nothing);
// returns the remote path of the upload just started, or of the last one.
std::string StartDiagnosisUpload();
// How many upload threads have not finished yet.
int UploadsInFlight();
// The body of the upload thread: collect, then upload whatever archive exists.
void DiagnosisUploadThread(std::string remote_path, std::wstring archive_path);

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" of the installer's exit code and failure details.
std::string FormatExitCodeText();
std::string FormatExitCodeText(const InstallFacts& facts);
// "Diagnosis Path: {}\nChannel Id: {}\n{}"
std::string FormatClipboardText(const std::string& remote_path, const std::string& exit_code_text);
// Puts the clipboard text on the clipboard; any failure is swallowed.
void CopyDiagnosisInfoToClipboard(const std::string& remote_path,
                                  const std::string& exit_code_text);

// The support site's feedback URL (UTF-8), its query values inserted without percent-encoding.
std::string BuildSupportUrl(const std::string& device_id, const std::string& source,
                            const std::string& reference, const std::string& custom_third,
                            const std::string& client_version);

// Opens the link in the default browser (http and https links only); with the flag, then starts
// the diagnosis upload and copies the clipboard text.
void OpenLinkWithDiagnosis(const std::string& link, bool with_diagnosis);
// With the flag starts the upload and copies the clipboard text; then opens the support site.
void OpenSupportSite(bool with_diagnosis);

}  // namespace feedback
