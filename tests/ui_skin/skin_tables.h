// The skin contract as tables: the controls the windows look up by name and kind, the texts and
// first states they rely on, and the images they name with the sizes the layout was drawn for.
// Shared by the archive-level and the window-level tests of this folder.
#pragma once

namespace skin_tables {

// The four window description files, named as top-level archive entries, which is the only place
// ArchiveHoldsTheFourWindowsAndTheirImagesOnly accepts XML.
inline constexpr const char* kMain = "quorva_install_ui.xml";
inline constexpr const char* kSdk = "quorva_install_sdk_ui.xml";
inline constexpr const char* kBox = "quorva_install_messagebox.xml";
inline constexpr const char* kFeedback = "quorva_install_feedback_box.xml";

// ---- the tables ----

struct Lookup {
  // One of the four file constants above.
  const char* file;
  // Must name exactly one element in that file.
  const char* name;
  // The contract test checks this with KindIsA and the window test with TypedLookup. Both accept
  // only Control, Container, HorizontalLayout, VerticalLayout, Label, Button, Option, Progress and
  // Edit; any other kind fails both checks.
  const char* kind;  // the kind the window looks the control up as
};

// Every control the windows find by name, with the kind they ask for, plus the named parts of the
// window tables that no code looks up.
inline const Lookup kLookups[] = {
    // controls bound by the window base in both windows
    {kMain, "main_card", "Container"},
    {kMain, "close_btn", "Button"},
    {kMain, "install_start_card", "Container"},
    {kMain, "install_btn", "Button"},
    {kMain, "authorize_option", "Option"},
    {kMain, "agreement_label", "Button"},
    {kMain, "policy_label", "Button"},
    {kMain, "installing_card", "Container"},
    {kMain, "installing_precent_label", "Label"},
    {kMain, "installing_progress", "Progress"},
    {kSdk, "main_card", "Container"},
    {kSdk, "close_btn", "Button"},
    {kSdk, "install_start_card", "Container"},
    {kSdk, "install_btn", "Button"},
    {kSdk, "authorize_option", "Option"},
    {kSdk, "agreement_label", "Button"},
    {kSdk, "policy_label", "Button"},
    {kSdk, "installing_card", "Container"},
    {kSdk, "installing_precent_label", "Label"},
    {kSdk, "installing_progress", "Progress"},
    // the main window
    {kMain, "display_card", "Container"},
    {kMain, "mini_btn", "Button"},
    {kMain, "main_display_card", "Container"},
    {kMain, "main_logo_card", "Container"},
    {kMain, "app_logo_card", "Container"},
    {kMain, "app_install_name_label", "Label"},
    {kMain, "app_install_tips_label", "Label"},
    {kMain, "installing_display_card", "Container"},
    {kMain, "carousel_0_btn", "Button"},
    {kMain, "carousel_1_btn", "Button"},
    {kMain, "carousel_2_btn", "Button"},
    {kMain, "carousel_3_btn", "Button"},
    {kMain, "expand_btn", "Button"},
    {kMain, "expand_label", "Button"},
    {kMain, "custom_install_card", "Container"},
    {kMain, "browse_label", "Label"},
    {kMain, "browse_layout", "HorizontalLayout"},
    {kMain, "install_path_edit", "Edit"},
    {kMain, "browse_btn", "Button"},
    {kMain, "start_menu_option", "Option"},
    {kMain, "desktop_link_option", "Option"},
    {kMain, "auto_start_option", "Option"},
    {kMain, "feedback_icon", "Button"},
    {kMain, "feedback_label", "Button"},
    {kMain, "title_tag_label", "Control"},
    {kMain, "main_logo_tag_label", "Control"},
    {kMain, "complete_btn", "Button"},
    {kMain, "title_bar", "HorizontalLayout"},
    {kMain, "service_notice_label", "Label"},
    {kMain, "carousel_card", "HorizontalLayout"},
    {kMain, "installing_brand_hint", "Label"},
    // the SDK window
    {kSdk, "title_label", "Label"},
    {kSdk, "content_label", "Label"},
    {kSdk, "app_label", "Label"},
    {kSdk, "app_name_label", "Label"},
    {kSdk, "cancel_btn", "Button"},
    {kSdk, "service_notice_label", "Label"},
    {kSdk, "app_label_background", "Control"},
    // the message box
    {kBox, "close_btn", "Button"},
    {kBox, "confirm_btn", "Button"},
    {kBox, "cancel_btn", "Button"},
    {kBox, "title_label", "Label"},
    {kBox, "content_label", "Label"},
    {kBox, "feedback_icon", "Button"},
    {kBox, "feedback_label", "Button"},
    // the feedback box
    {kFeedback, "close_btn", "Button"},
    {kFeedback, "joinmivo_btn", "Button"},
    {kFeedback, "forum_btn", "Button"},
    {kFeedback, "diagnosis_option", "Option"},
    {kFeedback, "content_label", "Label"},
    {kFeedback, "title_label", "Label"},
    {kFeedback, "diagnosis_label", "Button"},
};

// An exact text a window expects on a named element.
struct Text {
  const char* file;
  // Found with Named, so only the first element in document order bearing this name is compared.
  const char* name;
  // UTF-8, compared byte for byte with the text attribute. The window test also requires the
  // installed font to have a glyph for every character.
  const char* text;
};

// In TextsFitAndHaveGlyphs, an entry named content_label must wrap to two lines and every other
// entry must fit on one, whichever file the entry belongs to.
inline const Text kTexts[] = {
    {kMain, "service_notice_label", "本页面由vu栈果仓提供服务"},
    {kMain, "app_install_name_label", "vu栈果仓"},
    {kMain, "app_install_tips_label", "安装vu栈果仓，在电脑端使用栈果仓"},
    {kMain, "install_btn", "立即安装"},
    {kMain, "complete_btn", "安装完成"},
    {kMain, "agreement_label", "用户协议"},
    {kMain, "policy_label", "隐私条款"},
    {kMain, "expand_label", "自定义安装"},
    {kMain, "browse_label", "安装位置："},
    {kMain, "browse_btn", "浏览"},
    {kMain, "start_menu_option", "添加到快捷启动栏"},
    {kMain, "desktop_link_option", "添加到桌面快捷方式"},
    {kMain, "auto_start_option", "开机自启动"},
    {kMain, "installing_precent_label", "0.00% 正在下载，请稍候..."},
    {kMain, "feedback_label", "加频道反馈"},
    {kMain, "installing_brand_hint", "vu移动应用引擎｜Powered by Nexlo"},
    {kSdk, "service_notice_label", "本页面由vu栈果仓提供服务"},
    {kSdk, "agreement_label", "用户协议"},
    {kSdk, "policy_label", "隐私条款"},
    {kSdk, "cancel_btn", "取消"},
    {kSdk, "install_btn", "安装"},
    {kSdk, "installing_precent_label", "0.00% 正在下载，请稍候..."},
    {kBox, "feedback_label", "加频道反馈"},
    {kFeedback, "title_label", "问题反馈或建议"},
    {kFeedback, "content_label",
     "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。"},
    {kFeedback, "diagnosis_label", "复制诊断信息到剪切板"},
    {kFeedback, "joinmivo_btn", "加频道反馈"},
    {kFeedback, "forum_btn", "去论坛反馈"},
};

// A control's visibility and enabled state as its window first shows it.
struct FirstState {
  const char* file;
  const char* name;
  // False when visible="false" is set on the element itself or on any ancestor below the Window.
  bool shown;  // along the ancestor chain
  // Read from the enabled attribute, which counts as true when absent.
  bool enabled;
};

// install_btn, for example, starts shown but disabled in both start windows. install_path_edit
// starts hidden and disabled.
inline const FirstState kFirstStates[] = {
    {kMain, "main_display_card", true, true},
    {kMain, "main_logo_card", true, true},
    {kMain, "app_logo_card", false, true},
    {kMain, "install_btn", true, false},
    {kMain, "complete_btn", false, true},
    {kMain, "installing_display_card", false, true},
    {kMain, "install_start_card", true, true},
    {kMain, "custom_install_card", false, true},
    {kMain, "installing_card", false, true},
    {kMain, "install_path_edit", false, false},
    {kMain, "authorize_option", true, true},
    {kSdk, "install_start_card", true, true},
    {kSdk, "installing_card", false, true},
    {kSdk, "install_btn", true, false},
    {kSdk, "cancel_btn", true, true},
    {kSdk, "authorize_option", true, true},
    {kBox, "confirm_btn", true, true},
    {kBox, "cancel_btn", true, true},
    {kFeedback, "diagnosis_option", true, true},
};

// An image a window names, with the pixel size the layout expects.
struct ImageSize {
  // The archive path, read as given, for example "img/bkg_main.png".
  const char* ref;
  // Either side may be 0 to skip it; normal_opt.png and select_opt.png are checked only for a 16
  // px height.
  int width, height;  // 0: any
};

// Every image a window sets by name, and what the skin is drawn around.
inline const ImageSize kImages[] = {
    {"img/bkg_main.png", 664, 480},
    {"img/bkg_custom_install.png", 664, 580},
    {"img/zvk_title.png", 88, 16},
    {"img/zvk.png", 120, 160},
    {"img/app_logo.png", 104, 104},
    {"img/sdk_zvk.png", 104, 104},
    {"img/main_btn_normal.png", 148, 42},
    {"img/main_btn_hover.png", 148, 42},
    {"img/main_btn_disable.png", 148, 42},
    {"img/main_app_btn_normal.png", 148, 42},
    {"img/main_app_btn_hover.png", 148, 42},
    {"img/main_app_btn_disable.png", 148, 42},
    {"img/carousel_enable_btn.png", 12, 12},
    {"img/carousel_disable_btn.png", 12, 12},
    {"img/carousel_0.png", 600, 260},
    {"img/carousel_1.png", 600, 260},
    {"img/carousel_2.png", 600, 260},
    {"img/carousel_3.png", 600, 260},
    {"img/expand_down_btn_normal.png", 12, 12},
    {"img/expand_down_btn_hover.png", 12, 12},
    {"img/expand_up_btn_normal.png", 12, 12},
    {"img/expand_up_btn_hover.png", 12, 12},
    {"img/custom_install_edit.png", 600, 32},
    {"img/browse_btn_normal.png", 72, 28},
    {"img/browse_btn_hover.png", 72, 28},
    {"img/normal_opt.png", 0, 16},
    {"img/select_opt.png", 0, 16},
    {"img/feedback_icon.png", 17, 17},
    {"img/sdk_confirm_btn_normal.png", 128, 40},
    {"img/sdk_confirm_btn_hover.png", 128, 40},
    {"img/sdk_confirm_btn_disable.png", 128, 40},
};

}  // namespace skin_tables
