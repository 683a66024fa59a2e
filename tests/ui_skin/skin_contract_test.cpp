// The skin contract: every control the windows look up exists in the embedded skin archive with
// a kind that answers the lookup, the texts and first states the windows rely on are there, and
// every image a window or the skin names is in the archive, decodes, and has the size the layout
// was drawn for. Read straight from the archive embedded in the program (resource 102 "ZIPRES").
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"
#include "stb_image.h"

namespace {

constexpr const char* kMain = "quorva_install_ui.xml";
constexpr const char* kSdk = "quorva_install_sdk_ui.xml";
constexpr const char* kBox = "quorva_install_messagebox.xml";
constexpr const char* kFeedback = "quorva_install_feedback_box.xml";

// ---- the embedded archive ----

class SkinArchive {
 public:
  SkinArchive() {
    auto res = platform::FindResource(platform::SelfModule(), platform::kResourceSkinZip,
                                      platform::kResourceTypeZip);
    if (!res || res->empty()) return;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(res->data(), res->size(), 0, &error);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
      if (!zip_) zip_source_free(src);
    }
    zip_error_fini(&error);
  }
  ~SkinArchive() {
    if (zip_) zip_discard(zip_);
  }
  SkinArchive(const SkinArchive&) = delete;
  SkinArchive& operator=(const SkinArchive&) = delete;

  bool Open() const { return zip_ != nullptr; }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) names.emplace_back(zip_get_name(zip_, i, 0));
    return names;
  }

  std::optional<std::vector<uint8_t>> Read(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
    if (!f) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.size));
    const zip_int64_t got = zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    if (got < 0 || static_cast<uint64_t>(got) != st.size) return std::nullopt;
    return bytes;
  }

 private:
  zip_t* zip_ = nullptr;
};

const SkinArchive& Archive() {
  static const SkinArchive archive;
  return archive;
}

// The parsed window descriptions, one per file, parsed once.
const pugi::xml_document* Skin(const std::string& file) {
  static std::map<std::string, std::unique_ptr<pugi::xml_document>> docs;
  auto it = docs.find(file);
  if (it == docs.end()) {
    auto doc = std::make_unique<pugi::xml_document>();
    auto bytes = Archive().Read(file);
    if (!bytes || !doc->load_buffer(bytes->data(), bytes->size())) doc.reset();
    it = docs.emplace(file, std::move(doc)).first;
  }
  return it->second.get();
}

pugi::xml_node Named(const std::string& file, std::string_view name) {
  const pugi::xml_document* doc = Skin(file);
  if (!doc) return {};
  return doc->find_node([&](pugi::xml_node n) { return name == n.attribute("name").as_string(); });
}

// Kind inheritance of the skin's elements: Option is a Button is a Label is a Control; Progress and
// Edit are Labels; the two layouts are Containers.
std::string_view ParentKind(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> kParent = {
      {"Option", "Button"},     {"Button", "Label"},           {"Progress", "Label"},
      {"Edit", "Label"},        {"Label", "Control"},          {"VerticalLayout", "Container"},
      {"HorizontalLayout", "Container"}, {"Container", "Control"}};
  auto it = kParent.find(kind);
  return it == kParent.end() ? std::string_view() : it->second;
}

bool KindIsA(std::string_view have, std::string_view want) {
  for (std::string_view k = have; !k.empty(); k = ParentKind(k)) {
    if (k == want) return true;
  }
  return false;
}

// Visible along the ancestor chain, as the windows first show it.
bool ShownAtStart(pugi::xml_node n) {
  for (; n && std::string_view(n.name()) != "Window"; n = n.parent()) {
    if (std::string_view(n.attribute("visible").as_string("true")) == "false") return false;
  }
  return true;
}

// ---- the tables ----

struct Lookup {
  const char* file;
  const char* name;
  const char* kind;  // the kind the window looks the control up as
};

// Every control the windows find by name, with the kind they ask for, plus the named parts of the
// window tables that no code looks up.
const Lookup kLookups[] = {
    // controls bound by the window base in both windows
    {kMain, "main_card", "Container"}, {kMain, "close_btn", "Button"},
    {kMain, "install_start_card", "Container"}, {kMain, "install_btn", "Button"},
    {kMain, "authorize_option", "Option"}, {kMain, "agreement_label", "Button"},
    {kMain, "policy_label", "Button"}, {kMain, "installing_card", "Container"},
    {kMain, "installing_precent_label", "Label"}, {kMain, "installing_progress", "Progress"},
    {kSdk, "main_card", "Container"}, {kSdk, "close_btn", "Button"},
    {kSdk, "install_start_card", "Container"}, {kSdk, "install_btn", "Button"},
    {kSdk, "authorize_option", "Option"}, {kSdk, "agreement_label", "Button"},
    {kSdk, "policy_label", "Button"}, {kSdk, "installing_card", "Container"},
    {kSdk, "installing_precent_label", "Label"}, {kSdk, "installing_progress", "Progress"},
    // the main window
    {kMain, "display_card", "Container"}, {kMain, "mini_btn", "Button"},
    {kMain, "main_display_card", "Container"}, {kMain, "main_logo_card", "Container"},
    {kMain, "app_logo_card", "Container"}, {kMain, "app_install_name_label", "Label"},
    {kMain, "app_install_tips_label", "Label"}, {kMain, "installing_display_card", "Container"},
    {kMain, "carousel_0_btn", "Button"}, {kMain, "carousel_1_btn", "Button"},
    {kMain, "carousel_2_btn", "Button"}, {kMain, "carousel_3_btn", "Button"},
    {kMain, "expand_btn", "Button"}, {kMain, "expand_label", "Button"},
    {kMain, "custom_install_card", "Container"}, {kMain, "browse_label", "Label"},
    {kMain, "browse_layout", "HorizontalLayout"}, {kMain, "install_path_edit", "Edit"},
    {kMain, "browse_btn", "Button"}, {kMain, "start_menu_option", "Option"},
    {kMain, "desktop_link_option", "Option"}, {kMain, "auto_start_option", "Option"},
    {kMain, "feedback_icon", "Button"}, {kMain, "feedback_label", "Button"},
    {kMain, "title_tag_label", "Control"}, {kMain, "main_logo_tag_label", "Control"},
    {kMain, "complete_btn", "Button"}, {kMain, "title_bar", "HorizontalLayout"},
    {kMain, "service_notice_label", "Label"}, {kMain, "carousel_card", "HorizontalLayout"},
    {kMain, "installing_brand_hint", "Label"},
    // the SDK window
    {kSdk, "title_label", "Label"}, {kSdk, "content_label", "Label"}, {kSdk, "app_label", "Label"},
    {kSdk, "app_name_label", "Label"}, {kSdk, "cancel_btn", "Button"},
    {kSdk, "service_notice_label", "Label"}, {kSdk, "app_label_background", "Control"},
    // the message box
    {kBox, "close_btn", "Button"}, {kBox, "confirm_btn", "Button"}, {kBox, "cancel_btn", "Button"},
    {kBox, "title_label", "Label"}, {kBox, "content_label", "Label"},
    {kBox, "feedback_icon", "Button"}, {kBox, "feedback_label", "Button"},
    // the feedback box
    {kFeedback, "close_btn", "Button"}, {kFeedback, "joinmivo_btn", "Button"},
    {kFeedback, "forum_btn", "Button"}, {kFeedback, "diagnosis_option", "Option"},
    {kFeedback, "content_label", "Label"}, {kFeedback, "title_label", "Label"},
    {kFeedback, "diagnosis_label", "Button"},
};

struct Text {
  const char* file;
  const char* name;
  const char* text;
};

const Text kTexts[] = {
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
    {kMain, "installing_brand_hint",
     "vu移动应用引擎｜Powered by Intel® Bridge Technology and Celadon"},
    {kSdk, "service_notice_label", "本页面由vu栈果仓提供服务"},
    {kSdk, "agreement_label", "用户协议"},
    {kSdk, "policy_label", "隐私条款"},
    {kSdk, "cancel_btn", "取消"},
    {kSdk, "install_btn", "安装"},
    {kSdk, "installing_precent_label", "0.00% 正在下载，请稍候..."},
    {kBox, "feedback_label", "加频道反馈"},
    {kFeedback, "title_label", "问题反馈或建议"},
    {kFeedback, "content_label", "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。"},
    {kFeedback, "diagnosis_label", "复制诊断信息到剪切板"},
    {kFeedback, "joinmivo_btn", "加频道反馈"},
    {kFeedback, "forum_btn", "去论坛反馈"},
};

// The unnamed "阅读并同意" of both start cards.
TEST(SkinContract, StartCardsReadTheConsentText) {
  for (const char* file : {kMain, kSdk}) {
    pugi::xml_node card = Named(file, "install_start_card");
    ASSERT_TRUE(card) << file;
    bool found = false;
    for (pugi::xpath_node x : card.select_nodes(".//Label")) {
      found = found || std::string_view(x.node().attribute("text").as_string()) == "阅读并同意";
    }
    EXPECT_TRUE(found) << file;
  }
}

struct FirstState {
  const char* file;
  const char* name;
  bool shown;    // along the ancestor chain
  bool enabled;
};

const FirstState kFirstStates[] = {
    {kMain, "main_display_card", true, true},       {kMain, "main_logo_card", true, true},
    {kMain, "app_logo_card", false, true},          {kMain, "install_btn", true, false},
    {kMain, "complete_btn", false, true},           {kMain, "installing_display_card", false, true},
    {kMain, "install_start_card", true, true},      {kMain, "custom_install_card", false, true},
    {kMain, "installing_card", false, true},        {kMain, "install_path_edit", false, false},
    {kMain, "authorize_option", true, true},        {kSdk, "install_start_card", true, true},
    {kSdk, "installing_card", false, true},         {kSdk, "install_btn", true, false},
    {kSdk, "cancel_btn", true, true},               {kSdk, "authorize_option", true, true},
    {kBox, "confirm_btn", true, true},              {kBox, "cancel_btn", true, true},
    {kFeedback, "diagnosis_option", true, true},
};

struct ImageSize {
  const char* ref;
  int width, height;  // 0: any
};

// Every image a window sets by name, and what the skin is drawn around.
const ImageSize kImages[] = {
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

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
};

Decoded Decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &d.width,
                                          &d.height, &channels, 4);
  d.ok = pixels != nullptr;
  stbi_image_free(pixels);
  return d;
}

// ---- the tests ----

TEST(SkinContract, ArchiveHoldsTheFourWindowsAndTheirImagesOnly) {
  ASSERT_TRUE(Archive().Open()) << "resource 102 ZIPRES is missing or not a ZIP";
  std::set<std::string> names;
  for (const std::string& name : Archive().Names()) {
    if (!name.empty() && name.back() == '/') continue;  // a folder entry
    names.insert(name);
    const bool xml = name.find('/') == std::string::npos && name.size() > 4 &&
                     name.compare(name.size() - 4, 4, ".xml") == 0;
    const bool image = name.rfind("img/", 0) == 0 && name.size() > 8 &&
                       name.compare(name.size() - 4, 4, ".png") == 0;
    EXPECT_TRUE(xml || image) << "unexpected archive entry " << name;
  }
  for (const char* file : {kMain, kSdk, kBox, kFeedback}) {
    EXPECT_TRUE(names.count(file)) << file;
    EXPECT_NE(Skin(file), nullptr) << file << " is not well-formed XML";
  }
}

TEST(SkinContract, EveryLookedUpControlExistsWithItsKind) {
  for (const Lookup& l : kLookups) {
    SCOPED_TRACE(std::string(l.file) + " " + l.name);
    const pugi::xml_document* doc = Skin(l.file);
    ASSERT_NE(doc, nullptr);
    size_t count = 0;
    pugi::xml_node found;
    for (pugi::xpath_node x : doc->select_nodes("//*[@name]")) {
      if (std::string_view(x.node().attribute("name").as_string()) == l.name) {
        ++count;
        found = x.node();
      }
    }
    ASSERT_EQ(count, 1u) << "a name must be there once";
    EXPECT_TRUE(KindIsA(found.name(), l.kind)) << found.name() << " is not a " << l.kind;
  }
}

TEST(SkinContract, TextsAreTheWindowsOwn) {
  for (const Text& t : kTexts) {
    pugi::xml_node n = Named(t.file, t.name);
    ASSERT_TRUE(n) << t.file << " " << t.name;
    EXPECT_EQ(std::string_view(n.attribute("text").as_string()), t.text) << t.file << " " << t.name;
  }
}

TEST(SkinContract, FirstStatesMatchTheStartOfEachWindow) {
  for (const FirstState& s : kFirstStates) {
    pugi::xml_node n = Named(s.file, s.name);
    ASSERT_TRUE(n) << s.file << " " << s.name;
    EXPECT_EQ(ShownAtStart(n), s.shown) << s.file << " " << s.name;
    EXPECT_EQ(n.attribute("enabled").as_bool(true), s.enabled) << s.file << " " << s.name;
  }
  EXPECT_FALSE(Named(kMain, "authorize_option").attribute("selected").as_bool(false));
  EXPECT_FALSE(Named(kSdk, "authorize_option").attribute("selected").as_bool(false));
  EXPECT_TRUE(Named(kFeedback, "diagnosis_option").attribute("selected").as_bool(false));
}

TEST(SkinContract, FixedSizesOfTheWindowsAndControls) {
  struct Size {
    const char* file;
    const char* name;  // nullptr: the window
    int width, height;
  };
  const Size kSizes[] = {
      {kMain, nullptr, 664, 480},          {kSdk, nullptr, 606, 412},
      {kBox, nullptr, 464, 220},           {kFeedback, nullptr, 474, 220},
      {kMain, "install_btn", 148, 42},     {kMain, "complete_btn", 148, 42},
      {kMain, "mini_btn", 16, 16},         {kMain, "close_btn", 16, 16},
      {kMain, "install_path_edit", 600, 32}, {kMain, "installing_progress", 600, 6},
      {kMain, "carousel_0_btn", 12, 12},   {kSdk, "app_label", 0, 0},
      {kBox, "confirm_btn", 112, 40},      {kBox, "cancel_btn", 112, 40},
      {kBox, "close_btn", 16, 16},         {kBox, "feedback_icon", 17, 17},
      {kBox, "content_label", 0, 78},      {kFeedback, "joinmivo_btn", 112, 40},
      {kFeedback, "forum_btn", 112, 40},
  };
  for (const Size& s : kSizes) {
    SCOPED_TRACE(std::string(s.file) + " " + (s.name ? s.name : "window"));
    if (!s.name) {
      const pugi::xml_document* doc = Skin(s.file);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(std::string_view(doc->child("Window").attribute("size").as_string()),
                std::to_string(s.width) + "," + std::to_string(s.height));
      continue;
    }
    pugi::xml_node n = Named(s.file, s.name);
    ASSERT_TRUE(n);
    if (s.width) {
      EXPECT_EQ(n.attribute("width").as_int(), s.width);
    }
    if (s.height) {
      EXPECT_EQ(n.attribute("height").as_int(), s.height);
    }
  }
  // The floating app icon of the SDK window is 104 x 104.
  EXPECT_EQ(std::string_view(Named(kSdk, "app_label").attribute("pos").as_string()).substr(6),
            "104,104");
}

TEST(SkinContract, NamedImagesDecodeAtTheirSizes) {
  for (const ImageSize& img : kImages) {
    SCOPED_TRACE(img.ref);
    auto bytes = Archive().Read(img.ref);
    ASSERT_TRUE(bytes) << "not in the archive";
    Decoded d = Decode(*bytes);
    ASSERT_TRUE(d.ok) << "does not decode";
    if (img.width) {
      EXPECT_EQ(d.width, img.width);
    }
    if (img.height) {
      EXPECT_EQ(d.height, img.height);
    }
  }
}

// Every image the skin files name, in any image attribute, is in the archive and decodes.
TEST(SkinContract, EveryImageTheSkinNamesDecodes) {
  for (const char* file : {kMain, kSdk, kBox, kFeedback}) {
    const pugi::xml_document* doc = Skin(file);
    ASSERT_NE(doc, nullptr) << file;
    for (pugi::xpath_node x : doc->select_nodes("//*")) {
      for (pugi::xml_attribute a : x.node().attributes()) {
        std::string_view key = a.name();
        if (key.size() < 5 || key.substr(key.size() - 5) != "image") continue;
        SCOPED_TRACE(std::string(file) + " " + a.value());
        auto bytes = Archive().Read(a.value());
        ASSERT_TRUE(bytes) << "not in the archive";
        EXPECT_TRUE(Decode(*bytes).ok);
      }
    }
  }
}

TEST(SkinContract, WindowIconIsA48PixelPng) {
  auto res = platform::FindResource(platform::SelfModule(), platform::kResourceIcon,
                                    platform::kResourceTypeIcon);
  ASSERT_TRUE(res);
  std::vector<uint8_t> bytes(res->begin(), res->end());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 0x89);
  EXPECT_EQ(bytes[1], 'P');
  Decoded d = Decode(bytes);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 48);
  EXPECT_EQ(d.height, 48);
}

}  // namespace
