// The skin on the window kit, headless: each window builds from the archive embedded in the
// program, every control the windows look up answers its typed lookup, the layout keeps its
// promises (a lone confirm button centred, hidden controls taking no space, the custom card inside
// the grown window, the longest advice within three lines, every text in the font), and the review
// pictures of docs/ui are drawn (into $QUORVAS_UI_SNAPSHOT_DIR when set, else a scratch folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/resources.h"
#include "platform/desktop/ui/image.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/testing.h"
#include "platform/desktop/ui/window.h"
#include "skin_tables.h"

using namespace skin_tables;

namespace {

// The driver addresses each window by these class names; ClassOf maps a skin file to its class.
constexpr char kMainClass[] = "quorvas_install";
constexpr char kSdkClass[] = "quorvas_install_sdk";
constexpr char kBoxClass[] = "quorvas_install_messagebox";
constexpr char kFeedbackClass[] = "quorvas_install_feedback_box";

// The longest advice text. It is expected to wrap to exactly three lines in the box, and it is
// also drawn in box_one_button.png.
constexpr char kRemovableAdvice[] =
    "该目录所在的E盘是移动硬盘或者不是 NTFS "
    "格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
    "格式且为本地硬盘）";

// A bare SkinWindow that supplies only its class and skin file. Lookups and layout come from the
// base.
class SkinProbe : public ui::SkinWindow {
 public:
  // Takes its class and skin file by value and stores them, so the views returned below remain
  // valid for the window's lifetime.
  SkinProbe(std::string cls, std::string file) : cls_(std::move(cls)), file_(std::move(file)) {}
  std::string_view ClassName() const override { return cls_; }
  std::string_view SkinFile() const override { return file_; }

 private:
  std::string cls_, file_;
};

// One skin window on a thread of its own, running its loop until closed.
class ProbeThread {
 public:
  // Blocks on the future until the window thread has either created the window or failed, so
  // Created() and every driver call afterwards see a settled window. The promise is held through a
  // shared_ptr that the thread lambda copies, and cls and file are copied in as well, so nothing
  // the thread touches depends on this frame.
  ProbeThread(std::string cls, std::string file) {
    auto ready = std::make_shared<std::promise<ui::WindowHandle>>();
    auto handle = ready->get_future();
    thread_ = std::thread([ready, cls, file] {
      SkinProbe window(cls, file);
      const bool created = window.Create(ui::CreateParams{0, "vu栈果仓", true});
      // The value is set only after Create returns, handing back either a live handle or an empty
      // one.
      ready->set_value(created ? window.Handle() : ui::WindowHandle());
      // The window's loop runs on this thread until the window is destroyed. Without a window, the
      // thread ends at once.
      if (created) ui::RunUntilDestroyed(window);
    });
    handle_ = handle.get();
  }
  // Close must come before join, because the thread stays in RunUntilDestroyed until its window is
  // destroyed. Once the destructor returns, the window of this class is gone, so the next
  // ProbeThread of the same class addresses a fresh one.
  ~ProbeThread() {
    handle_.Close(0);
    thread_.join();
  }
  // Judged by whether the handle is alive now, not at creation time.
  bool Created() const { return handle_.Alive(); }

 private:
  std::thread thread_;
  ui::WindowHandle handle_;
};

// Any file that is not the main, SDK or box file maps to the feedback class.
const char* ClassOf(const char* file) {
  if (std::string_view(file) == kMain) return kMainClass;
  if (std::string_view(file) == kSdk) return kSdkClass;
  if (std::string_view(file) == kBox) return kBoxClass;
  return kFeedbackClass;
}

// The kind a table entry names, and the typed lookup the windows make with it.
bool TypedLookup(const ui::SkinWindow& w, std::string_view kind, std::string_view name) {
  if (kind == "Control") return w.Find<ui::Control>(name) != nullptr;
  if (kind == "Container") return w.Find<ui::Container>(name) != nullptr;
  if (kind == "HorizontalLayout") return w.Find<ui::HorizontalLayout>(name) != nullptr;
  if (kind == "VerticalLayout") return w.Find<ui::VerticalLayout>(name) != nullptr;
  if (kind == "Label") return w.Find<ui::Label>(name) != nullptr;
  if (kind == "Button") return w.Find<ui::Button>(name) != nullptr;
  if (kind == "Option") return w.Find<ui::Option>(name) != nullptr;
  if (kind == "Progress") return w.Find<ui::Progress>(name) != nullptr;
  if (kind == "Edit") return w.Find<ui::Edit>(name) != nullptr;
  return false;
}

class SkinWindows : public ::testing::Test {
 protected:
  // Selects the headless backend before any window exists, then installs the embedded ZIP as the
  // kit's resource archive so that windows build from it. A failed ASSERT in SetUp ends the test.
  void SetUp() override {
    ui::UseHeadlessBackend();
    auto zip = platform::FindResource(platform::SelfModule(), platform::kResourceSkinZip,
                                      platform::kResourceTypeZip);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(ui::Skin::SetResourceZip(*zip));
  }
  // Installing an empty archive clears the setting, so nothing carries over into the next test.
  void TearDown() override { ui::Skin::SetResourceZip({}); }

  // Runs `change` on the window thread, then lets the window lay itself out again.
  void Change(const char* cls, std::function<void(ui::SkinWindow&)> change) {
    ASSERT_TRUE(driver_.Run(cls, std::move(change)));
    ASSERT_TRUE(driver_.WaitFor([] { return true; }, std::chrono::seconds(5)));
  }

  template <class T>
  static T* Get(ui::SkinWindow& w, std::string_view name) {
    T* c = w.Find<T>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }

  ui::testing::Driver driver_;
};

TEST_F(SkinWindows, EveryLookupAnswersWithItsKind) {
  // Windows are built one at a time. Run executes the lambda on that window's thread, which checks
  // only the lookups listed for its file.
  for (const char* file : {kMain, kSdk, kBox, kFeedback}) {
    SCOPED_TRACE(file);
    ProbeThread t(ClassOf(file), file);
    ASSERT_TRUE(t.Created());
    ASSERT_TRUE(driver_.Run(ClassOf(file), [file](ui::SkinWindow& w) {
      for (const Lookup& l : kLookups) {
        if (std::string_view(l.file) != file) continue;
        EXPECT_TRUE(TypedLookup(w, l.kind, l.name)) << l.name << " as " << l.kind;
      }
    }));
  }
}

TEST_F(SkinWindows, WindowsHaveTheirSizes) {
  struct Case {
    const char* file;
    int w, h;
  };
  // The same sizes as the Window size attributes in the contract test, but measured here from the
  // client area the kit actually laid out.
  for (const Case& c : {Case{kMain, 664, 480}, Case{kSdk, 606, 412}, Case{kBox, 464, 220},
                        Case{kFeedback, 474, 220}}) {
    ProbeThread t(ClassOf(c.file), c.file);
    const ui::Rect r = driver_.ClientSize(ClassOf(c.file));
    EXPECT_EQ(r.w, c.w) << c.file;
    EXPECT_EQ(r.h, c.h) << c.file;
  }
}

// First the two-button layout: confirm lies left of cancel, and cancel lies left of the feedback
// link. Then cancel is hidden and confirm is padded by 130 on the left, which must place it at x
// 176 with width 112, centred since 176 * 2 + 112 = 464, the box width.
TEST_F(SkinWindows, LoneConfirmButtonIsCentred) {
  ProbeThread t(kBoxClass, kBox);
  const ui::Rect both = driver_.Pos(kBoxClass, "confirm_btn");
  const ui::Rect cancel = driver_.Pos(kBoxClass, "cancel_btn");
  const ui::Rect link = driver_.Pos(kBoxClass, "feedback_icon");
  EXPECT_LT(both.x + both.w, cancel.x);
  EXPECT_LT(cancel.x + cancel.w, link.x) << "the feedback link stays clear of the buttons";
  Change(kBoxClass, [](ui::SkinWindow& w) {
    Get<ui::Button>(w, "cancel_btn")->SetVisible(false);
    Get<ui::Button>(w, "confirm_btn")->SetPadding({130, 0, 0, 0});
  });
  const ui::Rect alone = driver_.Pos(kBoxClass, "confirm_btn");
  EXPECT_EQ(alone.x, 176);
  EXPECT_EQ(alone.w, 112);
  EXPECT_EQ(alone.x * 2 + alone.w, 464);
}

// Swaps install for complete in place. complete must take install's exact rectangle, and that slot
// must be centred: with width 148, x is 258, since 258 * 2 + 148 = 664.
TEST_F(SkinWindows, InstallAndCompleteButtonsShareOneSlot) {
  ProbeThread t(kMainClass, kMain);
  const ui::Rect install = driver_.Pos(kMainClass, "install_btn");
  Change(kMainClass, [](ui::SkinWindow& w) {
    Get<ui::Button>(w, "install_btn")->SetVisible(false);
    Get<ui::Button>(w, "complete_btn")->SetVisible(true);
  });
  EXPECT_EQ(driver_.Pos(kMainClass, "complete_btn"), install);
  EXPECT_EQ(install.x * 2 + install.w, 664) << "centred";
}

// The custom card opens below the start card, which stays where it was, and fits the grown
// window: 580 high with the folder row, 528 without it.
TEST_F(SkinWindows, CustomCardFitsTheGrownWindow) {
  ProbeThread t(kMainClass, kMain);
  // Taken before any change, so both cases compare against the untouched layout.
  const ui::Rect start = driver_.Pos(kMainClass, "install_start_card");
  struct Case {
    int height;
    bool folder_row;
  };
  // Both cases run on the same window, the second starting from the state the first left, so each
  // case sets the size and all three visibilities itself.
  for (const Case& c : {Case{580, true}, Case{528, false}}) {
    SCOPED_TRACE(c.height);
    Change(kMainClass, [c](ui::SkinWindow& w) {
      w.ResizeClient(664, c.height);
      Get<ui::Control>(w, "browse_label")->SetVisible(c.folder_row);
      Get<ui::Control>(w, "browse_layout")->SetVisible(c.folder_row);
      Get<ui::Control>(w, "custom_install_card")->SetVisible(true);
    });
    EXPECT_EQ(driver_.Pos(kMainClass, "install_start_card"), start);
    EXPECT_GE(driver_.Pos(kMainClass, "custom_install_card").y, start.y + start.h);
    for (const char* option : {"start_menu_option", "desktop_link_option", "auto_start_option"}) {
      const ui::Rect r = driver_.Pos(kMainClass, option);
      // Each option must end at least 16 px above the bottom, so at height 580 its bottom is at
      // most 564. Its right edge must stay within 632 (664 - 32).
      EXPECT_LE(r.y + r.h, c.height - 16) << option;
      EXPECT_LE(r.x + r.w, 664 - 32) << option;
    }
    if (c.folder_row) {
      const ui::Rect edit = driver_.Pos(kMainClass, "install_path_edit");
      const ui::Rect browse = driver_.Pos(kMainClass, "browse_btn");
      EXPECT_EQ(edit.w, 600);
      // The browse button must start within the last 90 px of the edit and end inside it. For an
      // edit spanning 32 to 632, that means browse.x is at least 542 and its right edge is at most
      // 632.
      EXPECT_GE(browse.x, edit.x + edit.w - 90) << "the browse button sits in the edit's inset";
      EXPECT_LE(browse.x + browse.w, edit.x + edit.w);
    }
  }
}

// The kit reads and decodes every image the windows name, and the icon of the windows.
TEST_F(SkinWindows, KitDecodesEveryNamedImage) {
  // Uses the kit's own reader and decoder rather than libzip and stb, over the same image table as
  // the contract test.
  for (const ImageSize& img : kImages) {
    auto bytes = ui::Skin::Read(img.ref);
    ASSERT_TRUE(bytes) << img.ref;
    EXPECT_NE(ui::detail::DecodeImage(*bytes, img.ref), nullptr) << img.ref;
  }
  auto icon = platform::FindResource(platform::SelfModule(), platform::kResourceIcon,
                                     platform::kResourceTypeIcon);
  ASSERT_TRUE(icon);
  EXPECT_NE(ui::detail::DecodeImage(*icon, "icon"), nullptr);
}

// The box's text area holds the longest advice in three lines, and every text of every skin
// is shown by the installed font.
TEST_F(SkinWindows, TextsFitAndHaveGlyphs) {
  struct BoxText {
    // The exact number of lines the content label must wrap this text to.
    const char* text;
    int lines;
  };
  const BoxText kBoxTexts[] = {
      {kRemovableAdvice, 3},
      {"该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的"
       "体验",
       2},
      {"确定要退出安装vu栈果仓程序吗？", 1},
  };
  {
    // A block scope, so this box window is closed before the loop below creates another window of
    // the same class.
    ProbeThread t(kBoxClass, kBox);
    for (const BoxText& b : kBoxTexts) {
      Change(kBoxClass,
             [&b](ui::SkinWindow& w) { Get<ui::Label>(w, "content_label")->SetText(b.text); });
      // Measured after Change, so the count reflects the new text as laid out.
      const auto m = driver_.MeasureText(kBoxClass, "content_label");
      EXPECT_EQ(m.lines, b.lines) << b.text;  // three lines fill the 78 px of the text area
      EXPECT_EQ(m.unknown_glyphs, 0) << b.text;
    }
  }
  for (const char* file : {kMain, kSdk, kBox, kFeedback}) {
    // Each file gets a fresh window, and its own kTexts entries are measured as the skin lays them
    // out, with no changes applied.
    ProbeThread t(ClassOf(file), file);
    for (const Text& text : kTexts) {
      if (std::string_view(text.file) != file) continue;
      const auto m = driver_.MeasureText(ClassOf(file), text.name);
      // Only the feedback box's content wraps (to two lines).
      EXPECT_EQ(m.lines, std::string_view(text.name) == "content_label" ? 2 : 1)
          << file << " " << text.name;
      EXPECT_EQ(m.unknown_glyphs, 0) << file << " " << text.name;
    }
  }
}

// ---- review pictures ----

struct Scene {
  // The file name the picture is written under in the output folder.
  const char* picture;
  const char* file;
  // When null, the window is drawn just as the skin builds it.
  std::function<void(ui::SkinWindow&)> setup;
};

// Puts the main window into its custom-install state: 580 high with the folder row, or 528 without
// it when reinstall is true. It also switches the expand arrows to their up images, fills in the
// path, selects the options, and enables the install button with its normal images.
void ShowCustomCard(ui::SkinWindow& w, bool reinstall) {
  w.ResizeClient(664, reinstall ? 528 : 580);
  w.Root()->SetBkImage("img/bkg_custom_install.png");
  auto* expand = w.Find<ui::Button>("expand_btn");
  expand->SetNormalImage("img/expand_up_btn_normal.png");
  expand->SetHotImage("img/expand_up_btn_hover.png");
  expand->SetPushedImage("img/expand_up_btn_hover.png");
  w.FindControl("browse_label")->SetVisible(!reinstall);
  w.FindControl("browse_layout")->SetVisible(!reinstall);
  w.FindControl("custom_install_card")->SetVisible(true);
  w.Find<ui::Edit>("install_path_edit")->SetText("C:\\Program Files\\Quorvas");
  w.Find<ui::Option>("start_menu_option")->Select(true);
  w.Find<ui::Option>("desktop_link_option")->Select(true);
  w.Find<ui::Option>("authorize_option")->Select(true);
  auto* install = w.Find<ui::Button>("install_btn");
  install->SetEnabled(true);
  install->SetNormalImage("img/main_btn_normal.png");
  install->SetHotImage("img/main_btn_hover.png");
  install->SetPushedImage("img/main_btn_hover.png");
  install->SetTextColor(0xFFFFFFFF);
}

// Fills in the three texts that both SDK scenes set.
void SdkTexts(ui::SkinWindow& w, const char* title, const char* content) {
  w.Find<ui::Label>("title_label")->SetText(title);
  w.Find<ui::Label>("content_label")->SetText(content);
  w.Find<ui::Label>("app_name_label")->SetText("vu栈果仓");
}

const std::vector<Scene>& Scenes() {
  // Built once on first use. ReviewPicturesAreDrawn gives each scene a window of its own.
  static const std::vector<Scene> scenes = {
      {"main_start.png", kMain, nullptr},
      {"main_start_app.png", kMain,
       [](ui::SkinWindow& w) {
         w.FindControl("main_logo_card")->SetVisible(false);
         w.FindControl("app_logo_card")->SetVisible(true);
         w.Find<ui::Label>("app_install_name_label")->SetText("星河跑酷");
         w.Find<ui::Label>("app_install_tips_label")->SetText("安装vu栈果仓，在电脑端使用星河跑酷");
         w.Find<ui::Option>("authorize_option")->Select(true);
         auto* install = w.Find<ui::Button>("install_btn");
         install->SetEnabled(true);
         install->SetNormalImage("img/main_app_btn_normal.png");
         install->SetHotImage("img/main_app_btn_hover.png");
         install->SetPushedImage("img/main_app_btn_hover.png");
         install->SetTextPadding({25, 0, 0, 0});
         install->SetTextColor(0xFFFFFFFF);
       }},
      {"main_custom_580.png", kMain, [](ui::SkinWindow& w) { ShowCustomCard(w, false); }},
      {"main_custom_528.png", kMain, [](ui::SkinWindow& w) { ShowCustomCard(w, true); }},
      {"main_installing_error.png", kMain,
       [](ui::SkinWindow& w) {
         w.FindControl("main_display_card")->SetVisible(false);
         w.FindControl("install_start_card")->SetVisible(false);
         w.FindControl("installing_display_card")->SetVisible(true);
         w.FindControl("installing_card")->SetVisible(true);
         auto* label = w.Find<ui::Label>("installing_precent_label");
         label->SetText("网络下载失败，请检查网络后重新安装");
         label->SetTextColor(0xFFFF0055);
         w.Find<ui::Progress>("installing_progress")->SetValue(37);
       }},
      {"sdk_start.png", kSdk,
       [](ui::SkinWindow& w) {
         SdkTexts(w, "是否安装【vu栈果仓】",
                  "vu栈果仓提供移动应用引擎服务，支持在电脑上使用手机软件");
       }},
      {"sdk_installing.png", kSdk,
       [](ui::SkinWindow& w) {
         SdkTexts(w, "【vu栈果仓】安装中", "移动应用引擎服务由vu栈果仓提供");
         w.FindControl("install_start_card")->SetVisible(false);
         w.FindControl("installing_card")->SetVisible(true);
         w.Find<ui::Label>("installing_precent_label")
             ->SetText("45.00% 正在下载栈果仓组件，请稍候...");
         w.Find<ui::Progress>("installing_progress")->SetValue(45);
       }},
      {"box_one_button.png", kBox,
       [](ui::SkinWindow& w) {
         w.Find<ui::Label>("title_label")->SetText("安装建议");
         w.Find<ui::Label>("content_label")->SetText(kRemovableAdvice);
         w.Find<ui::Button>("confirm_btn")->SetText("确定");
         w.Find<ui::Button>("cancel_btn")->SetVisible(false);
         w.Find<ui::Button>("confirm_btn")->SetPadding({130, 0, 0, 0});
       }},
      {"box_two_buttons.png", kBox,
       [](ui::SkinWindow& w) {
         w.Find<ui::Label>("title_label")->SetText("退出安装");
         w.Find<ui::Label>("content_label")->SetText("确定要退出安装vu栈果仓程序吗？");
         w.Find<ui::Button>("confirm_btn")->SetText("退出");
         w.Find<ui::Button>("cancel_btn")->SetText("取消");
       }},
      {"feedback_box.png", kFeedback, nullptr},
  };
  return scenes;
}

TEST_F(SkinWindows, ReviewPicturesAreDrawn) {
  std::filesystem::path dir;
  // A non-empty QUORVAS_UI_SNAPSHOT_DIR keeps the pictures. Otherwise they go to a temporary
  // folder named with the process id, so that concurrent runs do not write into each other.
  if (const char* env = std::getenv("QUORVAS_UI_SNAPSHOT_DIR"); env && *env) {
    dir = env;
  } else {
    dir = std::filesystem::temp_directory_path() / ("skin_pictures_" + std::to_string(::getpid()));
  }
  std::filesystem::create_directories(dir);
  for (const Scene& s : Scenes()) {
    SCOPED_TRACE(s.picture);
    ProbeThread t(ClassOf(s.file), s.file);
    if (s.setup) Change(ClassOf(s.file), s.setup);
    const std::filesystem::path png = dir / s.picture;
    ASSERT_TRUE(driver_.Snapshot(ClassOf(s.file), png));
    // A file of 1000 bytes or fewer counts as a failed drawing.
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
  }
  // The temporary folder is removed only when the variable is unset. A folder named by the
  // variable is left in place.
  if (!std::getenv("QUORVAS_UI_SNAPSHOT_DIR")) std::filesystem::remove_all(dir);
}

}  // namespace
