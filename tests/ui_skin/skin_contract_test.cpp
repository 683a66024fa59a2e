// The skin contract: every control the windows look up exists in the embedded skin archive with
// a kind that answers the lookup, the texts and first states the windows rely on are there, and
// every image a window or the skin names is in the archive, decodes, and has the size the layout
// was drawn for. Read straight from the archive embedded in the program (resource 102 "ZIPRES").
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/resources.h"
#include "skin_tables.h"
#include "stb_image.h"

namespace {

using namespace skin_tables;

// ---- the embedded archive ----

class SkinArchive {
 public:
  // Looks up the ZIP resource in the running module and opens it read-only from memory. If the
  // resource is missing, empty or not a ZIP, zip_ stays null and Open() reports false.
  SkinArchive() {
    auto res = platform::FindResource(platform::SelfModule(), platform::kResourceSkinZip,
                                      platform::kResourceTypeZip);
    if (!res || res->empty()) return;
    zip_error_t error;
    zip_error_init(&error);
    // freep is 0, so libzip does not free the resource bytes it reads from.
    zip_source_t* src = zip_source_buffer_create(res->data(), res->size(), 0, &error);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
      // On a failed open the source still belongs to the caller and is freed here. On success the
      // archive owns it and zip_discard releases it.
      if (!zip_) zip_source_free(src);
    }
    zip_error_fini(&error);
  }
  // zip_discard closes without writing anything back, which suits an archive opened with
  // ZIP_RDONLY.
  ~SkinArchive() {
    if (zip_) zip_discard(zip_);
  }
  // Copying is deleted because two copies would discard the one zip_t handle twice.
  SkinArchive(const SkinArchive&) = delete;
  SkinArchive& operator=(const SkinArchive&) = delete;

  bool Open() const { return zip_ != nullptr; }

  // Returns the entries in archive index order, folder entries ending in '/' included, so callers
  // filter those themselves.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) names.emplace_back(zip_get_name(zip_, i, 0));
    return names;
  }

  // Stats the entry for its uncompressed size, then reads that many bytes in one zip_fread. It
  // returns nullopt when the name is absent, the size is unknown, the open fails, or fewer bytes
  // arrive. For example, a 1200-byte entry gives a 1200-byte vector, while a read that stops at
  // 1000 bytes gives nullopt.
  std::optional<std::vector<uint8_t>> Read(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return std::nullopt;
    zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
    if (!f) return std::nullopt;
    // The vector is sized from the stat, so one read must fill it exactly.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.size));
    const zip_int64_t got = zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    if (got < 0 || static_cast<uint64_t>(got) != st.size) return std::nullopt;
    return bytes;
  }

 private:
  zip_t* zip_ = nullptr;
};

// A function-local static, so the archive is opened once, on first use, and is shared by every
// test in the program.
const SkinArchive& Archive() {
  static const SkinArchive archive;
  return archive;
}

// The parsed window descriptions, one per file, parsed once.
const pugi::xml_document* Skin(const std::string& file) {
  // The cache is keyed by file name. A failed load is cached as a null document too, so a missing
  // or malformed file is read only once and keeps answering nullptr.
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

// Uses find_node's depth-first walk to return the first element in document order whose name
// attribute equals name. It returns an empty node when the file did not load or nothing matches,
// and that node tests false. Duplicate names yield only the first match;
// EveryLookedUpControlExistsWithItsKind is where uniqueness is checked.
pugi::xml_node Named(const std::string& file, std::string_view name) {
  const pugi::xml_document* doc = Skin(file);
  if (!doc) return {};
  return doc->find_node([&](pugi::xml_node n) { return name == n.attribute("name").as_string(); });
}

// Kind inheritance of the skin's elements: Option is a Button is a Label is a Control; Progress and
// Edit are Labels; the two layouts are Containers.
std::string_view ParentKind(std::string_view kind) {
  // Maps each kind to its direct base. Any kind not listed as a key, such as Control or Window,
  // has no parent and ends the walk.
  static const std::map<std::string_view, std::string_view> kParent = {
      {"Option", "Button"},
      {"Button", "Label"},
      {"Progress", "Label"},
      {"Edit", "Label"},
      {"Label", "Control"},
      {"VerticalLayout", "Container"},
      {"HorizontalLayout", "Container"},
      {"Container", "Control"}};
  auto it = kParent.find(kind);
  return it == kParent.end() ? std::string_view() : it->second;
}

// Walks from have up through its bases until the chain runs out. For example, have "Option" and
// want "Label" goes Option, Button, Label and returns true. Have "Label" and want "Button" goes
// Label, Control, then empty, and returns false. An unknown kind matches only itself.
bool KindIsA(std::string_view have, std::string_view want) {
  for (std::string_view k = have; !k.empty(); k = ParentKind(k)) {
    if (k == want) return true;
  }
  return false;
}

// Visible along the ancestor chain, as the windows first show it.
bool ShownAtStart(pugi::xml_node n) {
  // Climbs from the node through its ancestors up to, but not including, the Window element. A
  // visible="false" on any of them hides the node, and an absent attribute counts as "true".
  // Running out of parents also ends the walk.
  for (; n && std::string_view(n.name()) != "Window"; n = n.parent()) {
    if (std::string_view(n.attribute("visible").as_string("true")) == "false") return false;
  }
  return true;
}

// The unnamed "阅读并同意" of both start cards.
TEST(SkinContract, StartCardsReadTheConsentText) {
  for (const char* file : {kMain, kSdk}) {
    pugi::xml_node card = Named(file, "install_start_card");
    ASSERT_TRUE(card) << file;
    bool found = false;
    // Only elements literally named Label count here, so a Button or Option carrying this text
    // would not satisfy the check.
    for (pugi::xpath_node x : card.select_nodes(".//Label")) {
      found = found || std::string_view(x.node().attribute("text").as_string()) == "阅读并同意";
    }
    EXPECT_TRUE(found) << file;
  }
}

// Holds just what the tests compare; the decoded pixels are freed at once.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
};

Decoded Decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  int channels = 0;
  // Asking for 4 channels makes stb decode to RGBA. Width and height are still reported as stored
  // in the file.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &d.width,
                                          &d.height, &channels, 4);
  d.ok = pixels != nullptr;
  stbi_image_free(pixels);
  return d;
}

// ---- the tests ----

TEST(SkinContract, ArchiveHoldsTheFourWindowsAndTheirImagesOnly) {
  // An ASSERT here, so that nothing below runs against an archive that failed to open.
  ASSERT_TRUE(Archive().Open()) << "resource 102 ZIPRES is missing or not a ZIP";
  std::set<std::string> names;
  for (const std::string& name : Archive().Names()) {
    // Folder entries are neither checked nor added to names.
    if (!name.empty() && name.back() == '/') continue;  // a folder entry
    names.insert(name);
    // An XML entry must sit at the top level and have at least one character before ".xml". An
    // image entry must sit under img/ and end in ".png"; size > 8 needs a character between the
    // two, so "img/a.png" (9 characters) passes and "img/.png" (8 characters) fails.
    const bool xml = name.find('/') == std::string::npos && name.size() > 4 &&
                     name.compare(name.size() - 4, 4, ".xml") == 0;
    const bool image = name.rfind("img/", 0) == 0 && name.size() > 8 &&
                       name.compare(name.size() - 4, 4, ".png") == 0;
    EXPECT_TRUE(xml || image) << "unexpected archive entry " << name;
  }
  // Each window file must be present as an entry and must also parse.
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
    // Counts every element whose name attribute equals the looked-up name, so that a duplicate is
    // caught rather than silently taking the first.
    for (pugi::xpath_node x : doc->select_nodes("//*[@name]")) {
      if (std::string_view(x.node().attribute("name").as_string()) == l.name) {
        ++count;
        found = x.node();
      }
    }
    // ASSERT inside the loop ends the whole test at the first entry that is missing or duplicated.
    ASSERT_EQ(count, 1u) << "a name must be there once";
    // Goes by the kind chain, so an Option answers a Button lookup, but a Label does not.
    EXPECT_TRUE(KindIsA(found.name(), l.kind)) << found.name() << " is not a " << l.kind;
  }
}

TEST(SkinContract, TextsAreTheWindowsOwn) {
  for (const Text& t : kTexts) {
    pugi::xml_node n = Named(t.file, t.name);
    ASSERT_TRUE(n) << t.file << " " << t.name;
    // Compared byte for byte with the text attribute; an absent attribute reads as an empty
    // string.
    EXPECT_EQ(std::string_view(n.attribute("text").as_string()), t.text) << t.file << " " << t.name;
  }
}

TEST(SkinContract, FirstStatesMatchTheStartOfEachWindow) {
  for (const FirstState& s : kFirstStates) {
    pugi::xml_node n = Named(s.file, s.name);
    ASSERT_TRUE(n) << s.file << " " << s.name;
    EXPECT_EQ(ShownAtStart(n), s.shown) << s.file << " " << s.name;
    // An absent enabled attribute counts as true.
    EXPECT_EQ(n.attribute("enabled").as_bool(true), s.enabled) << s.file << " " << s.name;
  }
  // selected defaults to false when absent. Both start windows must begin with the authorize
  // option unselected, and the feedback box with its diagnosis option selected.
  EXPECT_FALSE(Named(kMain, "authorize_option").attribute("selected").as_bool(false));
  EXPECT_FALSE(Named(kSdk, "authorize_option").attribute("selected").as_bool(false));
  EXPECT_TRUE(Named(kFeedback, "diagnosis_option").attribute("selected").as_bool(false));
}

TEST(SkinContract, FixedSizesOfTheWindowsAndControls) {
  struct Size {
    const char* file;
    // A zero width or height in an entry leaves that side unchecked. The app_label entry (0, 0)
    // therefore checks only that the control exists.
    const char* name;  // nullptr: the window
    int width, height;
  };
  const Size kSizes[] = {
      {kMain, nullptr, 664, 480},
      {kSdk, nullptr, 606, 412},
      {kBox, nullptr, 464, 220},
      {kFeedback, nullptr, 474, 220},
      {kMain, "install_btn", 148, 42},
      {kMain, "complete_btn", 148, 42},
      {kMain, "mini_btn", 16, 16},
      {kMain, "close_btn", 16, 16},
      {kMain, "install_path_edit", 600, 32},
      {kMain, "installing_progress", 600, 6},
      {kMain, "carousel_0_btn", 12, 12},
      {kSdk, "app_label", 0, 0},
      {kBox, "confirm_btn", 112, 40},
      {kBox, "cancel_btn", 112, 40},
      {kBox, "close_btn", 16, 16},
      {kBox, "feedback_icon", 17, 17},
      {kBox, "content_label", 0, 78},
      {kFeedback, "joinmivo_btn", 112, 40},
      {kFeedback, "forum_btn", 112, 40},
  };
  for (const Size& s : kSizes) {
    SCOPED_TRACE(std::string(s.file) + " " + (s.name ? s.name : "window"));
    if (!s.name) {
      const pugi::xml_document* doc = Skin(s.file);
      ASSERT_NE(doc, nullptr);
      // The window size is compared as the text "w,h": {kMain, nullptr, 664, 480} expects
      // size="664,480" on a top-level Window element.
      EXPECT_EQ(std::string_view(doc->child("Window").attribute("size").as_string()),
                std::to_string(s.width) + "," + std::to_string(s.height));
      continue;
    }
    pugi::xml_node n = Named(s.file, s.name);
    ASSERT_TRUE(n);
    if (s.width) {
      // A missing width attribute reads as 0 through as_int and fails against any nonzero
      // expectation.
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
  // A zero in the table skips that side. The ASSERTs end the test at the first image that is
  // absent or fails to decode.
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
    // Every attribute of every element is scanned. An attribute counts as an image when its name
    // ends in lower-case "image" (normalimage, bkimage and the like), and its value is used
    // verbatim as an archive path.
    for (pugi::xpath_node x : doc->select_nodes("//*")) {
      for (pugi::xml_attribute a : x.node().attributes()) {
        std::string_view key = a.name();
        // Names shorter than five characters cannot end in "image" and are skipped.
        if (key.size() < 5 || key.substr(key.size() - 5) != "image") continue;
        SCOPED_TRACE(std::string(file) + " " + a.value());
        auto bytes = Archive().Read(a.value());
        ASSERT_TRUE(bytes) << "not in the archive";
        EXPECT_TRUE(Decode(*bytes).ok);
      }
    }
  }
}

// The icon resource must be a PNG. 0x89 and 'P' are the first two bytes of the PNG signature, and
// the size check keeps both indexes within the buffer.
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
