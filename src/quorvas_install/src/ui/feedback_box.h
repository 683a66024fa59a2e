// The feedback tip box that the main window's feedback icon and label open: join the support
// group or go to the forum, each with the diagnosis upload and its clipboard reference when
// diagnosis_option is selected. Modal on the calling thread, like the message box
// (message_box.h). Results: 1 join group, 2 forum, 8 the close button, 0 not shown.
#pragma once

#include <string>

#include "common/data/feedback_config_fetcher.h"
#include "platform/desktop/ui/window.h"
#include "ui/message_box.h"

class FeedbackTipBox : public ui::SkinWindow {
 public:
  explicit FeedbackTipBox(std::string source_card);
  ~FeedbackTipBox() override;  // reports the exposure end

  std::string_view ClassName() const override { return kFeedbackBoxClass; }
  std::string_view SkinFile() const override { return "quorva_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& n) override;

  void SetGroupCfg(MivoGroupCfg cfg) { group_cfg_ = std::move(cfg); }

 private:
  bool DiagnosisSelected() const;
  void OnJoinGroupClick();
  void OnForumClick();

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinmivo_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  MivoGroupCfg group_cfg_;
  std::string card_ = "install_feedback_tip_card";
  std::string source_card_;
};

unsigned ShowFeedbackTipBox(ui::WindowId owner, const std::string& source_card, const MivoGroupCfg& group_cfg);
