/*
 * Runs the feedback tip box: it binds the skin's buttons and diagnosis option, and the join or
 * forum click opens the group link or support site with the diagnosis choice, then reports it. The
 * constructor and destructor report the start and end of the card's impression under the same card
 * and source names. ShowFeedbackTipBox creates the box hidden, stores the group record, centres
 * and shows it, and then blocks in ShowModal.
 */
#include "ui/feedback_box.h"

#include "common/feedback/feedback.h"
#include "platform/desktop/resources.h"
#include "report/report_events.h"

namespace {


}  // namespace

FeedbackTipBox::FeedbackTipBox(std::string source_card) : source_card_(std::move(source_card)) {
  report::ReportFeedbackTipCardImpression(true, card_, source_card_);
}

FeedbackTipBox::~FeedbackTipBox() { report::ReportFeedbackTipCardImpression(false, card_, source_card_); }

void FeedbackTipBox::InitWindow() {
  SetIcon(platform::kResourceIcon);
  close_btn_ = Find<ui::Button>("close_btn");
  joinmivo_btn_ = Find<ui::Button>("joinmivo_btn");
  forum_btn_ = Find<ui::Button>("forum_btn");
  diagnosis_option_ = Find<ui::Option>("diagnosis_option");
  content_label_ = Find<ui::Label>("content_label");
}

// A skin without "diagnosis_option" counts as diagnosis not selected.
bool FeedbackTipBox::DiagnosisSelected() const {
  return diagnosis_option_ != nullptr && diagnosis_option_->IsSelected();
}

// Each handled button is disabled after its step, so a repeated click during the close is not
// handled again.
void FeedbackTipBox::Notify(ui::Notification& n) {
  if (n.type != ui::NotifyType::Click || n.sender == nullptr) return;
  if (n.sender == close_btn_) {
    Close(kBoxResultClose);
    report::Params params;
    report::ReportQuitConfirmClick(card_, source_card_, "close_btn", params);
    close_btn_->SetEnabled(false);
  } else if (n.sender == joinmivo_btn_) {
    OnJoinGroupClick();
    joinmivo_btn_->SetEnabled(false);
  } else if (n.sender == forum_btn_) {
    OnForumClick();
    forum_btn_->SetEnabled(false);
  }
}

void FeedbackTipBox::OnJoinGroupClick() {
  Close(kBoxResultConfirm);
  const bool diagnosis = DiagnosisSelected();
  feedback::OpenLinkWithDiagnosis(group_cfg_.mivo_group_link, diagnosis);
  // "setup" is "enable" when the diagnosis option was selected at the click.
  report::Params params{{"setup", diagnosis ? "enable" : "disable"}};
  report::ReportQuitConfirmClick(card_, source_card_, "joinmivo_btn", params);
}

void FeedbackTipBox::OnForumClick() {
  Close(kBoxResultCancel);
  const bool diagnosis = DiagnosisSelected();
  feedback::OpenSupportSite(diagnosis);
  report::Params params{{"setup", diagnosis ? "enable" : "disable"}};
  report::ReportQuitConfirmClick(card_, source_card_, "forum_btn", params);
}

// The group record is stored only after Create succeeds; a failed Create answers kBoxResultNone
// without showing anything.
unsigned ShowFeedbackTipBox(ui::WindowId owner, const std::string& source_card, const MivoGroupCfg& group_cfg) {
  FeedbackTipBox box(source_card);
  ui::CreateParams params;
  params.owner = owner;
  params.title = BoxWindowTitle();
  params.visible = false;
  if (!box.Create(params)) return kBoxResultNone;
  box.SetGroupCfg(group_cfg);
  box.CenterWindow();
  box.ShowWindow(ui::Show::Normal);
  return box.ShowModal();
}
