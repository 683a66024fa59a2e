// Builders of the installer's own analytics events. Each adds what GlobalConfig knows and the
// common event parameters, then hands the event to quorvas_report::Reporter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/report/reporter.h"

namespace report {

using Params = quorvas_report::Params;

// The card an impression is reported for, with the legacy flag that ReportCardImpression receives
// alongside it.
struct CardRecord {
  std::string card;
  bool legacy = false;
};

void FillCommonParams(Params& params);
// `begin` tells whether the impression starts or ends; `params` is a non-const reference, so the
// builder can add to the caller's own parameters before reporting.
void ReportImpression(bool begin, std::string_view card, std::string_view element, Params& params);
void ReportElementImpression(bool begin, std::string_view card, std::string_view element,
                             bool legacy, Params& params);
void ReportClick(std::string_view card, std::string_view element, Params& params);
void ReportClickLegacy(std::string_view card, std::string_view element, bool legacy,
                       Params& params);
void ReportCardImpression(const CardRecord& record);
void ReportTitleBarImpression(bool begin, std::string_view card, bool legacy);
void ReportInstallStartCardImpression(bool begin, bool legacy);
void ReportCustomInstallCardImpression(bool begin);
void ReportInstallingCardImpression(bool begin);
void ReportInstallCompleteCardImpression(bool begin, bool legacy);
void ReportSdkInstallStartCardImpression(bool begin, bool legacy);
void ReportInstallingCloseImpression(bool begin);
void ReportFeedbackTipCardImpression(bool begin, std::string_view card,
                                     std::string_view source_card);
void ReportQuitConfirmClick(std::string_view card, std::string_view source_card,
                            std::string_view element, Params& params);
void ReportInstallError(Params& params);
// For callers with no parameters of their own. A named, empty Params is handed to the overload
// above, because its non-const reference parameter cannot bind a temporary.
inline void ReportInstallError() {
  Params params;
  ReportInstallError(params);
}
void ReportDownloadComplete(int32_t duration_ms);
void ReportInstallComplete(int32_t duration_ms);
void ReportStageError(int32_t state);
void ReportStageCancel(int32_t state);
void ReportLaunchStore(bool succeeded, std::string_view protocol);
void ReportEngineInstallFailed(std::string_view message);
void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration_ms);
void ReportInstallerUpdate(int32_t update_step, bool result);

}  // namespace report
