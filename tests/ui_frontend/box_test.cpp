// The message box and the feedback tip box: what each button returns, what the SDK peer is told,
// what is reported and which links open.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/feedback/feedback.h"
#include "global_config.h"
#include "ui/feedback_box.h"
#include "ui/message_box.h"
#include "ui_frontend/ui_test_util.h"

namespace {

using namespace ui_test;
using nlohmann::json;

// Adds to UiTest a helper that shows the blocking message box without stopping the test thread.
class BoxTest : public UiTest {
 protected:
  // Shows a message box on a thread of its own (its window thread) and waits for it to appear.
  std::future<unsigned> ShowMessageBox(std::string cancel_text = "取消") {
    // std::launch::async forces a new thread, because ShowTinyMessageBox blocks until a button
    // ends the box. cancel_text is captured by value so that the thread owns its copy.
    auto result = std::async(std::launch::async, [cancel_text] {
      return ShowTinyMessageBox(0, "quit_install_card", "installing_card", "退出安装", "确定要退出安装vu栈果仓程序吗？",
                                MivoGroupCfg{}, "退出", cancel_text);
    });
    // EXPECT rather than ASSERT: gtest's fatal assertions only work in functions returning void,
    // and this helper returns the future.
    EXPECT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
    // The future is returned unwaited; the caller clicks a button and then reads the result.
    return result;
  }
};

TEST_F(BoxTest, ButtonsGiveTheirResultAndOnlyConfirmTellsThePeer) {
  // Both peers must be listening before the first box, so that the confirm packet has a place to
  // arrive.
  Listener global("global");
  Listener local("local");
  ASSERT_TRUE(global.Ready());
  ASSERT_TRUE(local.Ready());
  struct Case {
    const char* button;
    unsigned result;
    bool sends;
  };
  // The result codes are confirm 1, cancel 2, close 8, and only confirm makes the box send.
  const Case cases[] = {{"confirm_btn", 1, true}, {"cancel_btn", 2, false}, {"close_btn", 8, false}};
  for (const Case& c : cases) {
    std::future<unsigned> result = ShowMessageBox();
    EXPECT_EQ(driver_.Title(kMessageBoxClass), "vu栈果仓");
    EXPECT_EQ(driver_.Text(kMessageBoxClass, "title_label"), "退出安装");
    EXPECT_EQ(driver_.Text(kMessageBoxClass, "confirm_btn"), "退出");
    ASSERT_TRUE(driver_.Click(kMessageBoxClass, c.button)) << c.button;
    // The 5-second bound makes a box that ignores the click fail the test instead of hanging it.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.button;
    EXPECT_EQ(result.get(), c.result) << c.button;
    // Each click is reported exactly once, matched by card, source card and the clicked button.
    EXPECT_EQ(CountReports("qx_clck", {{"card_id", "quit_install_card"},
                                             {"source_card_id", "installing_card"},
                                             {"element_id", c.button}}),
              1)
        << c.button;
    if (c.sends) {
      // Confirm sends the same packet to both peers, so each listener must receive one.
      for (Listener* peer : {&global, &local}) {
        std::optional<json> packet = peer->Next();
        ASSERT_TRUE(packet.has_value()) << c.button;
        EXPECT_EQ((*packet)["msg_id"], 80005);
        EXPECT_EQ((*packet)["to"], 20001);
        EXPECT_EQ((*packet)["handle_self_ipc"], true);
        EXPECT_EQ((*packet)["data"], R"({"product_id":"AppKeep","state":"cancel_install"})");
      }
    }
  }
  // Cancel and close sent nothing.
  EXPECT_FALSE(global.Next(300ms).has_value());
  // Together with the line above, this proves that the single confirm was the only send across all
  // three boxes.
  EXPECT_FALSE(local.Next(300ms).has_value());
  // One exposure begin and one end per box (each names the box's three buttons).
  const std::map<std::string, std::string> exposure = {
      {"card_id", "quit_install_card"}, {"source_card_id", "installing_card"}, {"element_id", "confirm_btn"}};
  // Three boxes were shown in the loop, so three begin and three end records are expected, matched
  // here through the confirm button's element id.
  EXPECT_EQ(CountReports("qx_imp", exposure), 3);
  EXPECT_EQ(CountReports("qx_imp_end", exposure), 3);
}

TEST_F(BoxTest, EmptyCancelTextLeavesOneCentredButton) {
  // A two-button box is shown first to record the confirm button's position, then closed through
  // close_btn (result 8).
  std::future<unsigned> two = ShowMessageBox();
  const ui::Rect two_confirm = driver_.Pos(kMessageBoxClass, "confirm_btn");
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "close_btn"));
  ASSERT_EQ(two.get(), 8u);

  std::future<unsigned> one = ShowMessageBox("");
  EXPECT_FALSE(driver_.Visible(kMessageBoxClass, "cancel_btn"));
  EXPECT_TRUE(driver_.Visible(kMessageBoxClass, "confirm_btn"));
  // Moved by the left padding of 130 to the centre of the row.
  EXPECT_EQ(driver_.Pos(kMessageBoxClass, "confirm_btn").x, two_confirm.x + 110);
  // The absolute x pins the centred position of the lone button.
  EXPECT_EQ(driver_.Pos(kMessageBoxClass, "confirm_btn").x, 176);
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "confirm_btn"));
  EXPECT_EQ(one.get(), 1u);
}

TEST_F(BoxTest, FeedbackLinkOpensTheGroupAndKeepsTheBoxOpen) {
  // A display_name in the install config replaces the window title.
  GlobalConfig::Instance().install_config.display_name = "云上小镇";
  std::future<unsigned> result = ShowMessageBox();
  EXPECT_EQ(driver_.Title(kMessageBoxClass), "云上小镇");
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "feedback_label"));
  // URLs are opened asynchronously, so the test waits for the list to fill before reading it.
  ASSERT_TRUE(WaitUntil([this] { return !OpenedUrls().empty(); }));
  EXPECT_EQ(OpenedUrls().front(), MivoGroupCfg{}.mivo_group_link);
  EXPECT_TRUE(driver_.Exists(kMessageBoxClass));
  // A zero wait that times out shows the link did not end the box.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "cancel_btn"));
  EXPECT_EQ(result.get(), 2u);
  // The link asked for the diagnosis upload; it ends (failing against no backend) before the
  // machine goes.
  EXPECT_TRUE(WaitUntil([] { return feedback::UploadsInFlight() == 0; }, 60s));
}

TEST_F(BoxTest, FeedbackBoxJoinAndForumFollowTheDiagnosisOption) {
  struct Case {
    const char* button;
    bool clear_diagnosis;
    unsigned result;
    const char* setup;
  };
  // The diagnosis option starts selected, so clicking it clears it, and both clicks are then
  // reported with setup "disable". The result is 1 for join and 2 for forum.
  const Case cases[] = {{"joinmivo_btn", true, 1, "disable"}, {"forum_btn", true, 2, "disable"}};
  for (const Case& c : cases) {
    auto result = std::async(std::launch::async,
                             [] { return ShowFeedbackTipBox(0, "installing_card", MivoGroupCfg{}); });
    ASSERT_TRUE(driver_.WaitForWindow(kFeedbackBoxClass, 5s));
    EXPECT_TRUE(driver_.Selected(kFeedbackBoxClass, "diagnosis_option"));
    if (c.clear_diagnosis) {
      ASSERT_TRUE(driver_.Click(kFeedbackBoxClass, "diagnosis_option"));
    }
    EXPECT_FALSE(driver_.Selected(kFeedbackBoxClass, "diagnosis_option"));
    ASSERT_TRUE(driver_.Click(kFeedbackBoxClass, c.button));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result) << c.button;
    EXPECT_EQ(CountReports("qx_clck", {{"card_id", "install_feedback_tip_card"},
                                             {"element_id", c.button},
                                             {"setup", c.setup}}),
              1)
        << c.button;
  }
  // The join link opened, then the support site.
  ASSERT_TRUE(WaitUntil([this] { return OpenedUrls().size() >= 2; }));
  EXPECT_EQ(OpenedUrls()[0], MivoGroupCfg{}.mivo_group_link);
  EXPECT_NE(OpenedUrls()[1], MivoGroupCfg{}.mivo_group_link);
}

}  // namespace
