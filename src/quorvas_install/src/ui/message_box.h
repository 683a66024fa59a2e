// The installer's small modal boxes, shown on the calling thread (the main thread or a window
// thread), which they block until the box is closed:
//  - ShowTinyMessageBox: a title, a text, up to two buttons, a close button and the feedback link
//    of the support group. The boot's notice of a second installer, the quit confirmation of the
//    windows and the folder advice use it. Its confirm button always tells the SDK peer
//    "cancel_install" (Global, then Local scope), whatever the box asked.
//  - ShowFeedbackTipBox (feedback_box.h).
//
// Results: 1 confirm, 2 cancel, 8 the close button; 0 when the box could not be shown or was
// ended by its owner's destruction (never a confirmation). Each box reports its card's exposure
// when it opens and when it goes, and every click, with the card that opened it.
#pragma once

#include <string>

#include "common/data/feedback_config_fetcher.h"
#include "platform/desktop/ui/types.h"
#include "platform/desktop/ui/window.h"

inline constexpr unsigned kBoxResultNone = 0;
inline constexpr unsigned kBoxResultConfirm = 1;
inline constexpr unsigned kBoxResultCancel = 2;
inline constexpr unsigned kBoxResultClose = 8;

inline constexpr char kMessageBoxClass[] = "quorvas_install_messagebox";
inline constexpr char kFeedbackBoxClass[] = "quorvas_install_feedback_box";

// The title of every box: the install config's "display_name" when set and not empty, else
// "vu栈果仓".
std::string BoxWindowTitle();

class TinyMessageBox : public ui::SkinWindow {
 public:
  TinyMessageBox(std::string card, std::string source_card);
  ~TinyMessageBox() override;  // reports the exposure end

  std::string_view ClassName() const override { return kMessageBoxClass; }
  std::string_view SkinFile() const override { return "quorva_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& n) override;

  // Texts and buttons (after Create): an empty confirm text hides confirm_btn; an empty cancel
  // text hides cancel_btn and centres confirm_btn.
  void SetTexts(const std::string& title, const std::string& content, const std::string& confirm,
                const std::string& cancel);
  void SetGroupCfg(MivoGroupCfg cfg) { group_cfg_ = std::move(cfg); }

 private:
  void OnConfirm();

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string card_;
  std::string source_card_;
  MivoGroupCfg group_cfg_;
};

// `owner` 0: no owner. Texts are UTF-8.
unsigned ShowTinyMessageBox(ui::WindowId owner, const std::string& card, const std::string& source_card,
                            const std::string& title, const std::string& content,
                            const MivoGroupCfg& group_cfg, const std::string& confirm_text,
                            const std::string& cancel_text);
