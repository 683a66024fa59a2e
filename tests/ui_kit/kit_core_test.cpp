// The window kit's core on the headless backend: the click rule, option order, timers on the
// injectable clock, owned posts across threads, close and veto, modal boxes and their owners.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "kit_fixture.h"
#include "platform/base/clock.h"
#include "platform/desktop/ui/backend.h"
#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/skin.h"
#include "support/wait_for.h"

using namespace std::chrono_literals;
using kit_test::Events;
using kit_test::TestWindow;
using kit_test::WindowThread;

namespace {

// The top row's fixed widths put opt at x 160 while hidden_btn is hidden (ok_btn 0 to 80, off_btn
// 80 to 160) and at 240 once hidden_btn shows. hidden_card is 40 high, so lbl sits at y 40 or at y
// 80. inner_btn is visible itself, but only counts as shown while hidden_card is.
constexpr char kMainXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="400,300" caption="32">
  <VerticalLayout name="root" bkcolor="#FFFFFFFF">
    <HorizontalLayout name="top" height="40">
      <Button name="ok_btn" width="80" text="OK"/>
      <Button name="off_btn" width="80" enabled="false"/>
      <Button name="hidden_btn" width="80" visible="false" enabled="false"/>
      <Option name="opt" width="40"/>
      <Button name="open_btn" width="80"/>
    </HorizontalLayout>
    <HorizontalLayout name="hidden_card" height="40" visible="false">
      <Button name="inner_btn" width="80"/>
    </HorizontalLayout>
    <Label name="lbl" height="30" text="hello"/>
    <Control/>
  </VerticalLayout>
</Window>)";

// The three button names are the keys of kBoxResults, so a click on any of them closes the box
// with a known value.
constexpr char kBoxXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="200,100">
  <HorizontalLayout>
    <Button name="yes_btn" width="50"/>
    <Button name="no_btn" width="50"/>
    <Button name="other_btn" width="50"/>
  </HorizontalLayout>
</Window>)";

// Root's 10 px inset leaves 280 by 180 inside. The row's 40 and stack's 30, plus two 5 px child
// gaps, leave fill 180 - 40 - 30 - 10 = 100, so stack starts at 10 + 40 + 5 + 100 + 5 = 160.
// Stack's 2 px inset gives under 12,162,276,26, and small adds its own 3,1 padding to reach
// 15,163. Floater's pos counts from stack's corner: 10 + 100 and 160 - 5.
constexpr char kLayoutXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="300,200">
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="5">
    <HorizontalLayout name="row" height="40" padding="0,0,0,0">
      <Control name="fixed" width="50" padding="4,0,6,0"/>
      <Control name="share_a"/>
      <Control name="share_b" height="20"/>
    </HorizontalLayout>
    <Control name="fill"/>
    <Container name="stack" height="30" inset="2,2,2,2">
      <Control name="under"/>
      <Control name="small" width="10" height="8" padding="3,1,0,0"/>
      <Control name="floater" float="true" pos="100,-5,20,10"/>
    </Container>
  </VerticalLayout>
</Window>)";

// These are the close values of the box's buttons. std::map walks them in key order, so the modal
// test tries no_btn, then other_btn, then yes_btn.
const std::map<std::string, unsigned> kBoxResults = {{"yes_btn", 1}, {"no_btn", 2}, {"other_btn", 8}};

// Each test runs on the headless backend with one archive holding all three skins. Windows run on
// WindowThread threads and are probed through driver_.
class KitCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::UseHeadlessBackend();
    ASSERT_TRUE(ui::Skin::SetResourceZip(
        kit_test::MakeZip({{"kit_main.xml", kMainXml}, {"kit_box.xml", kBoxXml},
                           {"kit_layout.xml", kLayoutXml}})));
  }
  void TearDown() override { ui::Skin::SetResourceZip({}); }

  // Closes the main window and waits for its thread.
  void Finish(WindowThread& t) {
    // Close comes first because the window thread leaves its loop only once the window is
    // destroyed, so Join alone would wait.
    t.Handle().Close(0);
    t.Join();
  }

  // Shared with every window thread, which logs into it while the test thread reads it.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  ui::testing::Driver driver_;
};

// A main window whose open_btn shows a box owned by it and records the box's answer.
void OpensBox(TestWindow& w, const std::shared_ptr<Events>& events) {
  // TestWindow::Notify has already logged the click when this hook runs. The box is a local on the
  // owner's thread, and the handler stays inside ShowModal until the box closes.
  w.on_notify = [events](TestWindow& self, ui::Notification& n) {
    if (n.type != ui::NotifyType::Click || n.sender->Name() != "open_btn") return;
    TestWindow box("kit_box", "kit_box.xml", events);
    box.on_notify = [](TestWindow& b, ui::Notification& bn) {
      // at throws for a name outside kBoxResults, and the box skin holds only those three buttons.
      if (bn.type == ui::NotifyType::Click) b.Close(kBoxResults.at(bn.sender->Name()));
    };
    if (!box.Create(ui::CreateParams{self.Id(), "box", true})) return;
    // The answer is the value given to the box's Close, or 0 when the owner is destroyed under the
    // box.
    events->Add("box:" + std::to_string(box.ShowModal()));
  };
}

// The cases share one window and run in order, so each before hook's change lasts. The disabling
// case is undone by the next one, and the last case shows hidden_card so that inner_btn becomes
// clickable. Counts are compared with the count taken before each click, since ok_btn is clicked
// several times.
TEST_F(KitCore, ClickRuleTable) {
  struct Case {
    const char* control;
    std::function<void(ui::SkinWindow&)> before;
    bool clicked;
  };
  const std::vector<Case> cases = {
      {"ok_btn", nullptr, true},
      {"off_btn", nullptr, false},
      {"hidden_btn", nullptr, false},
      {"inner_btn", nullptr, false},  // visible itself, its card is hidden
      {"lbl", nullptr, false},        // labels take no clicks
      {"absent_btn", nullptr, false},
      {"ok_btn", [](ui::SkinWindow& w) { w.FindControl("ok_btn")->SetEnabled(false); }, false},
      {"ok_btn", [](ui::SkinWindow& w) { w.FindControl("ok_btn")->SetEnabled(true); }, true},
      {"inner_btn", [](ui::SkinWindow& w) { w.FindControl("hidden_card")->SetVisible(true); }, true},
  };
  WindowThread t("kit_main", "kit_main.xml", events_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (c.before) {
      ASSERT_TRUE(driver_.Run("kit_main", c.before));
    }
    const size_t before = events_->Count(std::string("click:") + c.control);
    // Click reports whether a click went through; it also reports false for a name with no
    // control.
    EXPECT_EQ(driver_.Click("kit_main", c.control), c.clicked);
    EXPECT_EQ(events_->Count(std::string("click:") + c.control), before + (c.clicked ? 1 : 0));
  }
  Finish(t);
}

// The rule is checked at mouse-up: a control hidden, disabled or left after the mouse-down
// gets no click, and a mouse-up elsewhere gives none.
TEST_F(KitCore, ClickRuleAtMouseUp) {
  struct Case {
    const char* name;
    std::function<void(ui::SkinWindow&)> between;
    bool move_away;
    bool clicked;
  };
  const std::vector<Case> cases = {
      {"plain", nullptr, false, true},
      {"hidden self", [](ui::SkinWindow& w) { w.FindControl("ok_btn")->SetVisible(false); }, false,
       false},
      {"hidden parent", [](ui::SkinWindow& w) { w.FindControl("top")->SetVisible(false); }, false,
       false},
      {"disabled", [](ui::SkinWindow& w) { w.FindControl("ok_btn")->SetEnabled(false); }, false,
       false},
      {"released elsewhere", nullptr, true, false},
  };
  WindowThread t("kit_main", "kit_main.xml", events_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = events_->Count("click:ok_btn");
    // This runs on the window thread in one turn. Each case first undoes what the previous case
    // hid or disabled, then lays out before reading ok_btn's rect, so that the press lands inside
    // it.
    ASSERT_TRUE(driver_.Run("kit_main", [&](ui::SkinWindow& w) {
      for (const char* n : {"ok_btn", "top"}) w.FindControl(n)->SetVisible(true);
      w.FindControl("ok_btn")->SetEnabled(true);
      ui::detail::WindowCore* core = ui::detail::CoreOf(w);
      core->EnsureLayout();
      const ui::Rect r = w.FindControl("ok_btn")->Pos();
      core->OnPointerDown(r.x + 1, r.y + 1);
      if (c.between) c.between(w);
      // Layout runs again so that a visibility change made between press and release is already in
      // the rects at release.
      core->EnsureLayout();
      // Moving away releases 100 px past ok_btn's right edge. With ok_btn at 0 to 80, that is x
      // 180, which is inside opt.
      core->OnPointerUp(c.move_away ? r.x + r.w + 100 : r.x + 1, r.y + 1);
    }));
    EXPECT_EQ(events_->Count("click:ok_btn"), before + (c.clicked ? 1 : 0));
  }
  Finish(t);
}

// Notify reads the option's state when the click notification arrives, which is before the toggle.
// So the first click logs unselected, although opt is selected afterwards.
TEST_F(KitCore, OptionNotifiesItsOldStateThenToggles) {
  WindowThread t("kit_main", "kit_main.xml", events_);
  EXPECT_FALSE(driver_.Selected("kit_main", "opt"));
  ASSERT_TRUE(driver_.Click("kit_main", "opt"));
  EXPECT_TRUE(driver_.Selected("kit_main", "opt"));
  ASSERT_TRUE(driver_.Click("kit_main", "opt"));
  EXPECT_FALSE(driver_.Selected("kit_main", "opt"));
  // Select never notifies.
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) { w.Find<ui::Option>("opt")->Select(true); }));
  Finish(t);
  // created comes from WindowThread, and the close and loop entries come from Finish. The Select
  // call adds nothing between them.
  const std::vector<std::string> want = {"created", "click:opt:unselected", "click:opt:selected",
                                         "close:accepted", "loop ended"};
  EXPECT_EQ(events_->All(), want);
}

// Find<T> answers for a control of kind T or of a kind built on it. An Option passes as Button and
// as Label; a Button passes as Label but not as Option; a horizontal layout passes as Container
// but not as a vertical one. An absent name gives null.
TEST_F(KitCore, TypedLookupFollowsKinds) {
  WindowThread t("kit_main", "kit_main.xml", events_);
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    EXPECT_NE(w.Find<ui::Button>("opt"), nullptr);
    EXPECT_NE(w.Find<ui::Label>("opt"), nullptr);
    EXPECT_NE(w.Find<ui::Option>("opt"), nullptr);
    EXPECT_NE(w.Find<ui::Label>("ok_btn"), nullptr);
    EXPECT_EQ(w.Find<ui::Option>("ok_btn"), nullptr);
    EXPECT_NE(w.Find<ui::Container>("top"), nullptr);
    EXPECT_EQ(w.Find<ui::VerticalLayout>("top"), nullptr);
    EXPECT_EQ(w.Find<ui::Label>("top"), nullptr);
    EXPECT_EQ(w.Find<ui::Control>("absent"), nullptr);
  }));
  Finish(t);
}

TEST_F(KitCore, HiddenControlsTakeNoSpace) {
  WindowThread t("kit_main", "kit_main.xml", events_);
  // hidden_btn sits between off_btn and opt but takes no room.
  EXPECT_EQ(driver_.Pos("kit_main", "opt"), (ui::Rect{160, 0, 40, 40}));
  // lbl starts at y 40 because hidden_card adds no height.
  EXPECT_EQ(driver_.Pos("kit_main", "lbl"), (ui::Rect{0, 40, 400, 30}));
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.FindControl("hidden_btn")->SetVisible(true);
    w.FindControl("hidden_card")->SetVisible(true);
  }));
  // With hidden_btn shown, opt moves to 80 + 80 + 80 = 240.
  EXPECT_EQ(driver_.Pos("kit_main", "opt"), (ui::Rect{240, 0, 40, 40}));
  // hidden_card's 40 px row now sits above lbl.
  EXPECT_EQ(driver_.Pos("kit_main", "lbl"), (ui::Rect{0, 80, 400, 30}));
  Finish(t);
}

TEST_F(KitCore, LayoutRules) {
  WindowThread t("kit_layout", "kit_layout.xml", events_);
  // Inner width 280: fixed 50 + its padding 10 leaves 220 for two sharers.
  const std::vector<std::pair<const char*, ui::Rect>> want = {
      {"root", {0, 0, 300, 200}},      {"row", {10, 10, 280, 40}},
      {"fixed", {14, 10, 50, 40}},     {"share_a", {70, 10, 110, 40}},
      {"share_b", {180, 10, 110, 20}}, {"fill", {10, 55, 280, 100}},
      {"stack", {10, 160, 280, 30}},   {"under", {12, 162, 276, 26}},
      {"small", {15, 163, 10, 8}},     {"floater", {110, 155, 20, 10}},
  };
  for (const auto& [name, rect] : want) EXPECT_EQ(driver_.Pos("kit_layout", name), rect) << name;
  // With its size set to 0,0, fixed is laid out like a sharer, as share_b's place below shows.
  ASSERT_TRUE(driver_.Run("kit_layout", [](ui::SkinWindow& w) {
    w.ResizeClient(400, 300);
    w.FindControl("fixed")->SetFixedSize(0, 0);
  }));
  EXPECT_EQ(driver_.ClientSize("kit_layout"), (ui::Rect{0, 0, 400, 300}));
  // The inner area is now 380 by 280, so fill gets 280 - 40 - 30 - 10 = 200.
  EXPECT_EQ(driver_.Pos("kit_layout", "fill"), (ui::Rect{10, 55, 380, 200}));
  // fixed's 10 px of padding leaves 370 for three sharers. 370 / 3 leaves one spare pixel, which
  // goes to the first sharer: 124, 123, 123.
  EXPECT_EQ(driver_.Pos("kit_layout", "share_b"), (ui::Rect{10 + 4 + 124 + 6 + 123, 10, 123, 20}));
  // The title comes from the CreateParams that WindowThread passes.
  EXPECT_EQ(driver_.Title("kit_layout"), "测试");
  Finish(t);
}

TEST_F(KitCore, TimersOnTheInjectableClock) {
  // With the fake clock in place, timers come due through driver_.Advance rather than through wall
  // time.
  platform::ScopedFakeClock clock;
  WindowThread t("kit_main", "kit_main.xml", events_);
  const std::string fired = "timer:hidden_btn:101010";
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    // A timer fires for a control that is both hidden and disabled. The id comes back as the
    // notification's param, hence the 101010 in fired.
    w.SetTimer(*w.FindControl("hidden_btn"), 101010, 60000ms);  // hidden and disabled
  }));
  driver_.Advance(59999ms);
  EXPECT_EQ(events_->Count(fired), 0u);
  driver_.Advance(1ms);
  EXPECT_EQ(events_->Count(fired), 1u);
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.KillTimer(*w.FindControl("hidden_btn"), 101010);
  }));
  // After KillTimer nothing more fires, however far the clock moves.
  driver_.Advance(120000ms);
  EXPECT_EQ(events_->Count(fired), 1u);

  // Interval 0: the next loop turn, without the clock moving.
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    // A zero interval is due at once, so a real-time wait sees it without any Advance. The Advance
    // that follows shows that the killed timer stays quiet.
    w.SetTimer(*w.FindControl("off_btn"), 7, 0ms);
  }));
  EXPECT_TRUE(driver_.WaitFor([&] { return events_->Has("timer:off_btn:7"); }, 10s));
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.KillTimer(*w.FindControl("off_btn"), 7);
  }));
  driver_.Advance(1000ms);
  EXPECT_EQ(events_->Count("timer:off_btn:7"), 1u);

  // Ids are per control; setting an id again restarts it.
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.SetTimer(*w.FindControl("ok_btn"), 1, 5000ms);
    w.SetTimer(*w.FindControl("lbl"), 1, 5000ms);
  }));
  driver_.Advance(3000ms);
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.SetTimer(*w.FindControl("ok_btn"), 1, 5000ms);
  }));
  driver_.Advance(2000ms);
  EXPECT_EQ(events_->Count("timer:lbl:1"), 1u);
  EXPECT_EQ(events_->Count("timer:ok_btn:1"), 0u);
  driver_.Advance(3000ms);
  EXPECT_EQ(events_->Count("timer:ok_btn:1"), 1u);
  Finish(t);
}

// Each posted payload carries a token; the token's deleter counts how often it went.
struct Ledger {
  std::mutex mutex;
  std::map<int, int> destroyed;
  // The sum is taken under the lock because deleters may run on the window thread.
  int total() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto& [k, v] : destroyed) n += v;
    return n;
  }
};

struct Payload {
  int sender = 0;
  int seq = 0;
  // Copies of a Payload share this token, so its deleter runs once, when the last copy goes.
  std::shared_ptr<int> token;
};

Payload MakePayload(const std::shared_ptr<Ledger>& ledger, int key, int sender, int seq) {
  // The deleter holds its own reference to the ledger, so it can count whichever thread frees the
  // last copy.
  return Payload{sender, seq, std::shared_ptr<int>(new int(key), [ledger](int* k) {
                   std::lock_guard<std::mutex> lock(ledger->mutex);
                   ++ledger->destroyed[*k];
                   delete k;
                 })};
}

TEST_F(KitCore, PostsKeepOrderPerThreadAndEveryPayloadGoesOnce) {
  auto ledger = std::make_shared<Ledger>();
  auto received = std::make_shared<std::vector<std::pair<int, int>>>();
  // setup runs on the window thread before Create, so the hook is in place before any post can be
  // taken.
  WindowThread t("kit_main", "kit_main.xml", events_, [received](TestWindow& w) {
    w.on_message = [received](ui::Message& m) {
      const Payload& p = std::any_cast<const Payload&>(m.payload);
      received->emplace_back(p.sender, p.seq);  // window thread only
    };
  });
  // Before Create nothing is taken, and what was given is freed.
  {
    TestWindow never("kit_main", "kit_main.xml", events_);
    // A window that was never created refuses the post, and the payload is freed rather than kept:
    // key 1000000 counts once.
    EXPECT_FALSE(never.Post(0x410, MakePayload(ledger, 1000000, 9, 0)));
  }
  EXPECT_EQ(ledger->destroyed[1000000], 1);

  // There are 4 senders of 300 posts each. Keys s * 300 + i run from 0 to 1199 without repeats,
  // and seq is each sender's own counter.
  constexpr int kThreads = 4, kPerThread = 300;
  ui::WindowHandle handle = t.Handle();
  std::vector<std::thread> senders;
  for (int s = 0; s < kThreads; ++s) {
    senders.emplace_back([=] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(handle.Post(0x410, MakePayload(ledger, s * kPerThread + i, s, i)));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(driver_.WaitFor([&] { return received->size() == kThreads * kPerThread; }, 30s));
  std::vector<int> next(kThreads, 0);
  // The order check runs on the window thread, which is the thread that writes received. For each
  // sender, seq must rise by one each time; how the senders interleave does not matter.
  ASSERT_TRUE(driver_.Run("kit_main", [&](ui::SkinWindow&) {
    for (auto [sender, seq] : *received) {
      EXPECT_EQ(seq, next[sender]) << "sender " << sender;
      next[sender] = seq + 1;
    }
  }));

  // Pending at destroy: a close queued before them ends the window; they are dropped.
  ASSERT_TRUE(handle.Close(0));
  // These 50 posts sit behind the close. Post's answer is ignored here, since only their freeing
  // is checked.
  for (int i = 0; i < 50; ++i) handle.Post(0x411, MakePayload(ledger, 500000 + i, 0, i));
  t.Join();
  // After destroy: refused and freed.
  EXPECT_FALSE(handle.Post(0x413, MakePayload(ledger, 600000, 0, 0)));
  EXPECT_FALSE(handle.PostTask([] {}));
  EXPECT_FALSE(handle.Alive());
  EXPECT_EQ(handle.Id(), 0u);

  std::lock_guard<std::mutex> lock(ledger->mutex);
  // 1200 sent, 50 behind the close, plus keys 1000000 and 600000, make 1252 keys, each freed
  // exactly once.
  EXPECT_EQ(ledger->destroyed.size(), static_cast<size_t>(kThreads * kPerThread + 50 + 2));
  for (auto& [key, count] : ledger->destroyed) EXPECT_EQ(count, 1) << "payload " << key;
  EXPECT_EQ(received->size(), static_cast<size_t>(kThreads * kPerThread));
}

// A window created and destroyed without its loop ever running: the queued close and messages
// are freed, not replayed.
TEST_F(KitCore, WindowWithoutLoopFreesItsQueue) {
  auto ledger = std::make_shared<Ledger>();
  {
    // A bare TestWindow rather than a WindowThread, so nothing logs created or loop ended, and no
    // loop runs.
    TestWindow w("kit_main", "kit_main.xml", events_);
    ASSERT_TRUE(w.Create(ui::CreateParams{}));
    EXPECT_FALSE(w.IsVisible());
    // While the window lives, Close and Post only queue and answer true, and nothing is freed yet.
    EXPECT_TRUE(w.Close(0));
    EXPECT_TRUE(w.Post(0x410, MakePayload(ledger, 1, 0, 0)));
    EXPECT_TRUE(w.Post(0x412));
    EXPECT_EQ(ledger->total(), 0);
    EXPECT_TRUE(ui::FindTopLevelByClass("kit_main").has_value());
  }
  EXPECT_EQ(ledger->total(), 1);
  EXPECT_TRUE(events_->All().empty());  // no OnClose, no message handled
  EXPECT_FALSE(ui::FindTopLevelByClass("kit_main").has_value());
  EXPECT_FALSE(driver_.Exists("kit_main"));
}

TEST_F(KitCore, OnCloseVetoKeepsTheWindow) {
  // veto_close makes OnClose report the close as handled, which keeps the window.
  WindowThread t("kit_main", "kit_main.xml", events_,
                 [](TestWindow& w) { w.veto_close = true; });
  // Close only queues the request, so the test waits for OnClose's log entry.
  ASSERT_TRUE(t.Handle().Close(3));
  ASSERT_TRUE(driver_.WaitFor([&] { return events_->Has("close:vetoed"); }, 10s));
  EXPECT_TRUE(t.Handle().Alive());
  EXPECT_TRUE(driver_.WindowVisible("kit_main"));
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    // The flag changes on the window thread. The cast holds because WindowThread's window is a
    // TestWindow.
    static_cast<TestWindow&>(w).veto_close = false;
  }));
  ASSERT_TRUE(t.Handle().Close(4));
  t.Join();
  EXPECT_FALSE(t.Handle().Alive());
  EXPECT_TRUE(events_->Has("close:accepted"));
  EXPECT_TRUE(events_->Has("loop ended"));
}

TEST_F(KitCore, ShowModalAnswersTheCloseValue) {
  // Each pass opens the box, checks the owner while the box is up, then closes the box with one
  // button; kBoxResults gives the value expected in the log.
  WindowThread t("kit_main", "kit_main.xml", events_, [this](TestWindow& w) { OpensBox(w, events_); });
  for (const auto& [button, result] : kBoxResults) {
    SCOPED_TRACE(button);
    ASSERT_TRUE(driver_.Click("kit_main", "open_btn"));
    ASSERT_TRUE(driver_.WaitForWindow("kit_box", 10s));
    // The owner takes no input while the box is open, but its posts and timers go on.
    EXPECT_FALSE(driver_.Click("kit_main", "ok_btn"));
    std::atomic<bool> task_ran{false};
    // A task posted to the owner still runs while ShowModal waits, so the owner's queue is served
    // under the box.
    ASSERT_TRUE(t.Handle().PostTask([&] { task_ran = true; }));
    ASSERT_TRUE(driver_.WaitFor([&] { return task_ran.load(); }, 10s));
    ASSERT_TRUE(driver_.Click("kit_box", button));
    // result is copied into r so that the lambda holds its own value.
    ASSERT_TRUE(driver_.WaitFor([&, r = result] { return events_->Has("box:" + std::to_string(r)); },
                                10s));
    EXPECT_FALSE(driver_.Exists("kit_box"));
  }
  EXPECT_EQ(events_->Count("click:ok_btn"), 0u);
  // Input comes back after the box.
  EXPECT_TRUE(driver_.Click("kit_main", "ok_btn"));
  Finish(t);
}

// A nested loop that ends on its condition leaves no post behind unseen: a task posted from
// another thread after the condition came true, and before the loop woke to look, runs in the
// outer loop at once, without waiting for some later wake (the window has no timer to give one).
TEST_F(KitCore, APostThatCameAsABlockedWaitEndedRunsWithoutAnotherWake) {
  std::atomic<bool> done{false};
  // done is captured by reference. t is declared after done, so the window thread is joined before
  // done goes out of scope.
  WindowThread t("kit_main", "kit_main.xml", events_, [&done](TestWindow& w) {
    w.on_notify = [&done](TestWindow& self, ui::Notification& n) {
      if (n.type == ui::NotifyType::Click && n.sender->Name() == "open_btn") {
        // The click handler stays in this wait until done reads true.
        self.RunBlockedUntil([&done] { return done.load(); });
      }
    };
  });
  ASSERT_TRUE(driver_.Click("kit_main", "open_btn"));  // answered once the blocked wait runs
  ASSERT_TRUE(driver_.Blocked("kit_main"));
  // The condition comes true with no wake of its own; the post is the wake the blocked wait takes.
  done = true;
  std::atomic<bool> task_ran{false};
  ASSERT_TRUE(t.Handle().PostTask([&task_ran] { task_ran = true; }));
  // Watched from this thread: the driver's own waits post to the window, which would wake it.
  EXPECT_TRUE(quorvas_test::WaitFor([&task_ran] { return task_ran.load(); }, 10s))
      << "the post was left in the queue when the blocked wait ended";
  Finish(t);
}

TEST_F(KitCore, OwnerDestroyedUnderItsBoxEndsTheBoxWithZero) {
  // The fake clock lets the owner's timer come due while the box is up.
  platform::ScopedFakeClock clock;
  WindowThread t("kit_main", "kit_main.xml", events_, [this](TestWindow& w) { OpensBox(w, events_); });
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    w.SetTimer(*w.FindControl("lbl"), 1, 5000ms);
  }));
  ASSERT_TRUE(driver_.Click("kit_main", "open_btn"));
  ASSERT_TRUE(driver_.WaitForWindow("kit_box", 10s));
  driver_.Advance(5000ms);  // the owner's timer runs under its box
  EXPECT_EQ(events_->Count("timer:lbl:1"), 1u);
  // Closing the owner with its box open makes ShowModal answer 0, and that answer is logged before
  // the owner's loop ends.
  ASSERT_TRUE(t.Handle().Close(5));
  t.Join();
  const std::vector<std::string> all = events_->All();
  const auto box = std::find(all.begin(), all.end(), "box:0");
  const auto ended = std::find(all.begin(), all.end(), "loop ended");
  EXPECT_NE(box, all.end());
  EXPECT_LT(box, ended);
  EXPECT_FALSE(driver_.Exists("kit_box"));
  EXPECT_FALSE(driver_.Exists("kit_main"));
}

TEST_F(KitCore, WindowManagerCloseIsDroppedWhileABoxIsOpen) {
  WindowThread t("kit_main", "kit_main.xml", events_, [this](TestWindow& w) { OpensBox(w, events_); });
  ASSERT_TRUE(driver_.Click("kit_main", "open_btn"));
  ASSERT_TRUE(driver_.WaitForWindow("kit_box", 10s));
  // With the box open, this close request to the owner is dropped, so no close:accepted is logged
  // for the owner.
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    ui::detail::CoreOf(w)->OnCloseRequest();
  }));
  ASSERT_TRUE(driver_.Click("kit_box", "yes_btn"));
  ASSERT_TRUE(driver_.WaitFor([&] { return events_->Has("box:1"); }, 10s));
  EXPECT_EQ(events_->Count("close:accepted"), 1u);  // the box's own
  // The same request after the box is gone closes the owner. Its OnClose logs the second
  // close:accepted, and its loop ends, so Join returns.
  ASSERT_TRUE(driver_.Run("kit_main", [](ui::SkinWindow& w) {
    ui::detail::CoreOf(w)->OnCloseRequest();
  }));
  t.Join();
  EXPECT_EQ(events_->Count("close:accepted"), 2u);
}

}  // namespace
