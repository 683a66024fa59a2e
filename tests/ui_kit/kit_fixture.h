// Fixtures of the window kit tests (skin ZIPs and PNG bytes come from support/skin_bytes.h): a
// window class that records what it is told, and a thread that runs one window's loop.
#pragma once

#include <cairo.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/ui/testing.h"
#include "platform/desktop/ui/window.h"
#include "support/skin_bytes.h"

namespace kit_test {

using Entries = quorvas_test::ZipEntries;
using quorvas_test::MakePng;
using quorvas_test::MakeZip;
using quorvas_test::SolidPng;

// What the windows of a test were told, in order; shared with the test thread.
class Events {
 public:
  void Add(std::string e);
  std::vector<std::string> All();
  size_t Count(const std::string& e);
  bool Has(const std::string& e) { return Count(e) > 0; }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class TestWindow : public ui::SkinWindow {
 public:
  TestWindow(std::string cls, std::string file, std::shared_ptr<Events> events)
      : cls_(std::move(cls)), file_(std::move(file)), events_(std::move(events)) {}
  std::string_view ClassName() const override { return cls_; }
  std::string_view SkinFile() const override { return file_; }
  void Notify(ui::Notification& n) override;
  void OnClose(bool& handled) override;
  void HandleCustomMessage(ui::Message& m, bool& handled) override;

  bool veto_close = false;
  std::function<void(TestWindow&, ui::Notification&)> on_notify;
  std::function<void(ui::Message&)> on_message;

 private:
  std::string cls_, file_;
  std::shared_ptr<Events> events_;
};

// Runs a window on its own thread: made, created and shown there, then its loop until it is
// destroyed. The thread records "created" or "create failed" and, at the end, "loop ended".
class WindowThread {
 public:
  WindowThread(std::string cls, std::string file, std::shared_ptr<Events> events,
               std::function<void(TestWindow&)> setup = {});
  ~WindowThread();  // joins; close the window first
  ui::WindowHandle Handle();
  void Join();

 private:
  std::thread thread_;
  std::mutex mutex_;
  ui::WindowHandle handle_;
};

// Pixel (x, y) of a PNG file as 0xAARRGGBB, not premultiplied.
uint32_t PixelAt(cairo_surface_t* image, int x, int y);

}  // namespace kit_test
