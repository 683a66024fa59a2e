/*
 * Runs a small modal box with up to two buttons, a close button and a feedback link.
 * ShowTinyMessageBox creates the box hidden, fills its texts and group config, centres it and
 * blocks in ShowModal. The button pressed decides the returned result. The box's lifetime brackets
 * its exposure reports, and every click is reported with the box's card and its source card.
 */
#include "ui/message_box.h"

#include "common/feedback/feedback.h"
#include "global_config.h"
#include "platform/desktop/resources.h"
#include "report/report_events.h"
#include "ui/installer_state.h"

namespace {

// The left padding that centres confirm_btn when it is the only button.
constexpr ui::Insets kSingleButtonPadding{130, 0, 0, 0};

// Each click report starts with empty params and carries the box's card, the card that opened it,
// and the element name.
void ReportBoxClick(const std::string& card, const std::string& source_card, std::string_view element) {
  report::Params params;
  report::ReportQuitConfirmClick(card, source_card, element, params);
}

}  // namespace

std::string BoxWindowTitle() {
  const std::string name = GlobalConfig::Instance().install_config.display_name.value_or("");
  // An unset display_name and an empty one both fall back to "vu栈果仓".
  return name.empty() ? std::string("vu栈果仓") : name;
}

TinyMessageBox::TinyMessageBox(std::string card, std::string source_card)
    : card_(std::move(card)), source_card_(std::move(source_card)) {
  // The impression start is reported when the object is built, before any window exists. The
  // destructor reports its end.
  report::ReportFeedbackTipCardImpression(true, card_, source_card_);
}

TinyMessageBox::~TinyMessageBox() { report::ReportFeedbackTipCardImpression(false, card_, source_card_); }

void TinyMessageBox::InitWindow() {
  SetIcon(platform::kResourceIcon);
  close_btn_ = Find<ui::Button>("close_btn");
  confirm_btn_ = Find<ui::Button>("confirm_btn");
  cancel_btn_ = Find<ui::Button>("cancel_btn");
  title_label_ = Find<ui::Label>("title_label");
  content_label_ = Find<ui::Label>("content_label");
  feedback_icon_ = Find<ui::Button>("feedback_icon");
  feedback_label_ = Find<ui::Button>("feedback_label");
}

void TinyMessageBox::SetTexts(const std::string& title, const std::string& content,
                              const std::string& confirm, const std::string& cancel) {
  if (title_label_) title_label_->SetText(title);
  if (content_label_) content_label_->SetText(content);
  if (confirm_btn_) {
    // An empty confirm text hides confirm_btn but leaves its previous text in place.
    if (confirm.empty()) {
      confirm_btn_->SetVisible(false);
    } else {
      confirm_btn_->SetText(confirm);
    }
  }
  // Without a cancel text, confirm_btn is padded so that it sits in the centre. This also happens
  // when confirm_btn itself was hidden above.
  if (cancel.empty()) {
    if (cancel_btn_) cancel_btn_->SetVisible(false);
    if (confirm_btn_) confirm_btn_->SetPadding(kSingleButtonPadding);
  } else if (cancel_btn_) {
    cancel_btn_->SetText(cancel);
  }
}

void TinyMessageBox::Notify(ui::Notification& n) {
  // Only clicks are handled; other notifications and null senders are ignored.
  if (n.type != ui::NotifyType::Click || n.sender == nullptr) return;
  ui::Control* sender = n.sender;
  if (sender == close_btn_) {
    Close(kBoxResultClose);
    ReportBoxClick(card_, source_card_, "close_btn");
    // Each button is disabled after it closes the box.
    close_btn_->SetEnabled(false);
  } else if (sender == confirm_btn_) {
    OnConfirm();
    confirm_btn_->SetEnabled(false);
  } else if (sender == cancel_btn_) {
    Close(kBoxResultCancel);
    ReportBoxClick(card_, source_card_, "cancel_btn");
    cancel_btn_->SetEnabled(false);
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    // The feedback link is opened from the group config set by SetGroupCfg. Clicking it neither
    // closes the box nor sets a result.
    feedback::OpenLinkWithDiagnosis(group_cfg_.mivo_group_link, true);
    ReportBoxClick(card_, source_card_, sender == feedback_icon_ ? "feedback_icon" : "feedback_label");
  }
}

// The cancel-install state is sent after every confirm, whatever the box asked. The results of
// both sends are ignored.
void TinyMessageBox::OnConfirm() {
  Close(kBoxResultConfirm);
  ReportBoxClick(card_, source_card_, "confirm_btn");
  // The peer learns of every confirmed box; the send results do not matter here.
  (void)SendInstallerState(CancelInstallState(GlobalConfig::Instance().sdk_product));
}

unsigned ShowTinyMessageBox(ui::WindowId owner, const std::string& card, const std::string& source_card,
                            const std::string& title, const std::string& content,
                            const MivoGroupCfg& group_cfg, const std::string& confirm_text,
                            const std::string& cancel_text) {
  // The box lives on this stack frame, so its exposure end is reported when this function returns,
  // whether ShowModal ran or Create failed.
  TinyMessageBox box(card, source_card);
  ui::CreateParams params;
  params.owner = owner;
  params.title = BoxWindowTitle();
  params.visible = false;
  // A failed Create returns kBoxResultNone, before any texts are set.
  if (!box.Create(params)) return kBoxResultNone;
  // Texts are set while the window is still hidden, before it is centred, so the chosen button
  // layout is in place when it appears.
  box.SetTexts(title, content, confirm_text, cancel_text);
  box.SetGroupCfg(group_cfg);
  box.CenterWindow();
  box.ShowWindow(ui::Show::Normal);
  return box.ShowModal();
}
