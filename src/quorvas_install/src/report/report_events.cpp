/*
 * Builds the installer's analytics events and hands each to quorvas_report::Reporter under an
 * event name. Every public function fills a Params map with its event's own keys, then
 * FillCommonParams adds the run-wide keys read from GlobalConfig, then Send posts it. Impressions
 * go out as "qx_imp" at a card's start and "qx_imp_end" otherwise, clicks as "qx_clck", and errors
 * as "qx_error". The card helpers send one event per element of a card. Exit code, duration and
 * flags are read from the config at each call, so they describe the run at the moment of sending.
 */
#include "report/report_events.h"

#include <string>

#include "global_config.h"

namespace report {
namespace {

// Only this card's end impressions carry the run's result (error code and duration); several
// functions compare against it.
constexpr std::string_view kInstallingCard = "installing_card";

GlobalConfig& Config() { return GlobalConfig::Instance(); }

std::string Flag(bool value) { return value ? "1" : "0"; }
std::string Choice(bool enabled) { return enabled ? "enable" : "disable"; }

std::string PageId() {
  // An install_ui of 1 (the SDK window) gives "popup_sdk_install"; any other value gives
  // "popup_install". ReportCardImpression branches on the same value.
  return Config().install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

// The exit code as decimal text, read at each call, so a later failure shows in later events.
std::string ExitCode() { return std::to_string(Config().exit_code); }

// The last install run's duration, kept in 100-ns units, in whole milliseconds.
std::string InstallDurationMs() { return std::to_string(Config().install_duration / 10000); }

void Send(const char* name, const Params& params) {
  quorvas_report::Reporter::Instance().Report(name, params);
}

// Sends one event per element, in list order, each with its element's own extra keys.
void ReportElements(bool begin, std::string_view card,
                    std::initializer_list<std::pair<std::string_view, Params>> elements) {
  for (const auto& [element, extra] : elements) {
    // A fresh copy for each element, because ReportImpression writes page, card and common keys
    // into it.
    Params params = extra;
    ReportImpression(begin, card, element, params);
  }
}

// Every element gets the same source card and the exit code of this moment, and no other extra
// keys.
void ReportBoxElements(bool begin, std::string_view card, std::string_view source_card,
                       std::initializer_list<std::string_view> elements) {
  for (std::string_view element : elements) {
    Params params{{"source_card_id", std::string(source_card)}, {"error_code", ExitCode()}};
    ReportImpression(begin, card, element, params);
  }
}

}  // namespace

void FillCommonParams(Params& params) {
  GlobalConfig& config = Config();
  const InstallConfig& ic = config.install_config;
  params["appid"] = config.AppId();
  // The app type is printed as its unsigned number.
  params["apptype"] = std::to_string(static_cast<uint32_t>(config.AppType()));
  params["channel_id"] = std::to_string(ic.channel_id.value_or(2000));
  params["build_id"] = std::to_string(ic.build_id.value_or(0));
  params["installer_version"] = ic.version.value_or("1.0.0.0");
  params["from_source"] = config.install_source;
  params["new_install"] = IsInstalled() ? "0" : "1";
  params["exp_id"] = config.GetGuardedString();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(config.engine_type));
  params["brand_code"] = "0";
}

void ReportImpression(bool begin, std::string_view card, std::string_view element,
                      Params& params) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card);
  params["element_id"] = std::string(element);
  // Only an end impression of the installing card adds the result. For example, begin false with
  // "installing_card" adds error_code and duration_time; begin true adds neither.
  if (!begin && card == kInstallingCard) {
    params["error_code"] = ExitCode();
    params["duration_time"] = InstallDurationMs();
  }
  // Common keys go last, so they replace any caller key of the same name.
  FillCommonParams(params);
  Send(begin ? "qx_imp" : "qx_imp_end", params);
}

// legacy is sent as "1" or "0".
void ReportElementImpression(bool begin, std::string_view card, std::string_view element,
                             bool legacy, Params& params) {
  params["legacy"] = Flag(legacy);
  ReportImpression(begin, card, element, params);
}

void ReportClick(std::string_view card, std::string_view element, Params& params) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card);
  params["element_id"] = std::string(element);
  FillCommonParams(params);
  Send("qx_clck", params);
}

void ReportClickLegacy(std::string_view card, std::string_view element, bool legacy,
                       Params& params) {
  params["legacy"] = Flag(legacy);
  ReportClick(card, element, params);
}

// Two events, close_btn then mini_btn, each carrying the legacy flag.
void ReportTitleBarImpression(bool begin, std::string_view card, bool legacy) {
  ReportElements(begin, card, {{"close_btn", {{"legacy", Flag(legacy)}}},
                               {"mini_btn", {{"legacy", Flag(legacy)}}}});
}

// Six events per call: the two title-bar buttons, then the four card elements.
void ReportInstallStartCardImpression(bool begin, bool legacy) {
  const std::string l = Flag(legacy);
  ReportTitleBarImpression(begin, "install_start_card", legacy);
  ReportElements(begin, "install_start_card",
                 {{"install_btn", {{"legacy", l}}},
                  {"authorize_option", {{"setup", Choice(Config().authorized)}, {"legacy", l}}},
                  {"terms_label", {{"legacy", l}}},
                  {"expand_btn", {{"legacy", l}}}});
}

void ReportCustomInstallCardImpression(bool begin) {
  const InstallConfig& ic = Config().install_config;
  // An absent option counts as enabled (value_or(1)). A stored 0 reports "disable", and any other
  // number reports "enable".
  ReportElements(begin, "custom_install_card",
                 {{"browse_btn", {}},
                  {"start_menu_option", {{"setup", Choice(ic.create_start_menu_link.value_or(1) != 0)}}},
                  {"desktop_link_option", {{"setup", Choice(ic.create_desktop_link.value_or(1) != 0)}}},
                  {"auto_start_option", {{"setup", Choice(ic.auto_start_market.value_or(1) != 0)}}}});
}

void ReportInstallingCardImpression(bool begin) {
  ReportTitleBarImpression(begin, kInstallingCard, false);
  ReportElements(begin, kInstallingCard, {{"feedback_icon", {}}, {"feedback_label", {}}});
}

void ReportInstallCompleteCardImpression(bool begin, bool legacy) {
  ReportTitleBarImpression(begin, "install_complete_card", legacy);
  ReportElements(begin, "install_complete_card", {{"complete_btn", {{"legacy", Flag(legacy)}}}});
}

// The SDK start card reports its close button among its own elements, not through the title-bar
// helper, and adds a cancel button.
void ReportSdkInstallStartCardImpression(bool begin, bool legacy) {
  const std::string l = Flag(legacy);
  ReportElements(begin, "install_start_card",
                 {{"install_btn", {{"legacy", l}}},
                  {"cancel_btn", {{"legacy", l}}},
                  {"authorize_option", {{"setup", Choice(Config().authorized)}, {"legacy", l}}},
                  {"terms_label", {{"legacy", l}}},
                  {"close_btn", {{"legacy", l}}}});
}

void ReportInstallingCloseImpression(bool begin) {
  ReportElements(begin, kInstallingCard, {{"none_element", {}}, {"close_btn", {}}});
}

void ReportFeedbackTipCardImpression(bool begin, std::string_view card,
                                     std::string_view source_card) {
  // The install feedback tip card reports close, join and forum buttons; any other card name gets
  // close, confirm and cancel.
  if (card == "install_feedback_tip_card") {
    ReportBoxElements(begin, card, source_card, {"close_btn", "joinmivo_btn", "forum_btn"});
  } else {
    ReportBoxElements(begin, card, source_card, {"close_btn", "confirm_btn", "cancel_btn"});
  }
}

// Always sends end impressions. With install_ui 1 only the start and installing cards are
// reported. In either mode an unknown card name sends nothing.
void ReportCardImpression(const CardRecord& record) {
  const std::string& card = record.card;
  if (Config().install_ui == 1) {
    if (card == "install_start_card") ReportSdkInstallStartCardImpression(false, record.legacy);
    else if (card == kInstallingCard) ReportInstallingCloseImpression(false);
    return;
  }
  if (card == "install_start_card") ReportInstallStartCardImpression(false, record.legacy);
  else if (card == "custom_install_card") ReportCustomInstallCardImpression(false);
  else if (card == kInstallingCard) ReportInstallingCardImpression(false);
  else if (card == "install_complete_card") ReportInstallCompleteCardImpression(false, record.legacy);
}

void ReportQuitConfirmClick(std::string_view card, std::string_view source_card,
                            std::string_view element, Params& params) {
  params["source_card_id"] = std::string(source_card);
  params["error_code"] = ExitCode();
  // Duration is added only when the quit card's confirm button is clicked, that is, when the user
  // confirms leaving the run.
  if (card == "quit_install_card" && element == "confirm_btn") {
    params["duration_time"] = InstallDurationMs();
  }
  ReportClick(card, element, params);
}

// Sends the component in work, the exit code, the four detail codes and the three messages as they
// stand in the config at this moment.
void ReportInstallError(Params& params) {
  GlobalConfig& config = Config();
  params["page_id"] = PageId();
  params["card_id"] = std::string(kInstallingCard);
  params["current_component"] = config.current_component;
  params["error_code"] = ExitCode();
  params["detail_code_0"] = std::to_string(config.detail_code_0);
  params["detail_code_1"] = std::to_string(config.detail_code_1);
  params["detail_code_2"] = std::to_string(config.detail_code_2);
  params["detail_code_3"] = std::to_string(config.detail_code_3);
  params["error_message"] = config.error_message;
  params["error_message_1"] = config.error_message_1;
  params["error_message_2"] = config.error_message_2;
  params["duration_time"] = InstallDurationMs();
  FillCommonParams(params);
  Send("qx_error", params);
}

// The duration comes from the caller, not from the config's install_duration, and the result is
// always "0".
void ReportDownloadComplete(int32_t duration_ms) {
  Params params{{"error_code", ExitCode()}, {"result", "0"}, {"duration", std::to_string(duration_ms)}};
  FillCommonParams(params);
  Send("installer_download_complete", params);
}

void ReportInstallComplete(int32_t duration_ms) {
  Params params{{"error_code", ExitCode()}, {"result", "0"}, {"duration", std::to_string(duration_ms)}};
  FillCommonParams(params);
  Send("installer_install_complete", params);
}

namespace {
void ReportStageResult(int32_t state, const char* result) {
  Params params{{"error_code", ExitCode()}, {"result", result}};
  FillCommonParams(params);
  // States 2, 3 and 4 count as the download stage; any other state reports
  // installer_install_complete. For example, ReportStageCancel(3) sends
  // installer_download_complete with result "-2".
  const bool download = state == 2 || state == 3 || state == 4;
  Send(download ? "installer_download_complete" : "installer_install_complete", params);
}
}  // namespace

// "-1" marks an error and "-2" a cancel; the complete events above send "0" for success.
void ReportStageError(int32_t state) { ReportStageResult(state, "-1"); }
void ReportStageCancel(int32_t state) { ReportStageResult(state, "-2"); }

void ReportLaunchStore(bool succeeded, std::string_view protocol) {
  Params params{{"result", Flag(succeeded)}, {"protocol", std::string(protocol)}};
  FillCommonParams(params);
  Send("installer_launch_store", params);
}

void ReportEngineInstallFailed(std::string_view message) {
  Params params;
  FillCommonParams(params);
  // msg is set after the common keys, so no common key can replace it.
  params["msg"] = std::string(message);
  Send("engine_install_failed", params);
}

// begin is sent as "1" or "0", and duration as given by the caller.
void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration_ms) {
  Params params{{"state", std::to_string(state)},
                {"begin", Flag(begin)},
                {"type", std::to_string(type)},
                {"duration", std::to_string(duration_ms)}};
  FillCommonParams(params);
  Send("installer_stage", params);
}

// result is "1" for true and "0" for false.
void ReportInstallerUpdate(int32_t update_step, bool result) {
  Params params{{"update_step", std::to_string(update_step)}, {"result", Flag(result)}};
  FillCommonParams(params);
  Send("installer_update", params);
}

}  // namespace report
