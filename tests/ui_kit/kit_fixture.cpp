#include "kit_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

namespace kit_test {

std::vector<uint8_t> MakeZip(const Entries& entries) {
  char pattern[] = "/tmp/ui_kit_zipXXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  int error = 0;
  zip_t* zip = zip_open(pattern, ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(zip), 0);
  std::ifstream in(pattern, std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(pattern);
  return out;
}

std::string MakePng(int w, int h, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

std::string SolidPng(int w, int h, double r, double g, double b, double a) {
  return MakePng(w, h, [=](cairo_t* cr) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_paint(cr);
  });
}

void Events::Add(std::string e) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<std::string> Events::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t Events::Count(const std::string& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
}

void TestWindow::Notify(ui::Notification& n) {
  if (n.type == ui::NotifyType::Click) {
    std::string e = "click:" + n.sender->Name();
    if (n.sender->kind() == ui::Kind::Option) {
      e += static_cast<ui::Option*>(n.sender)->IsSelected() ? ":selected" : ":unselected";
    }
    events_->Add(e);
  } else {
    events_->Add("timer:" + n.sender->Name() + ":" + std::to_string(n.param));
  }
  if (on_notify) on_notify(*this, n);
}

void TestWindow::OnClose(bool& handled) {
  events_->Add(std::string("close:") + (veto_close ? "vetoed" : "accepted"));
  handled = veto_close;
}

void TestWindow::HandleCustomMessage(ui::Message& m, bool& handled) {
  if (on_message) on_message(m);
  handled = true;
}

WindowThread::WindowThread(std::string cls, std::string file, std::shared_ptr<Events> events,
                           std::function<void(TestWindow&)> setup) {
  auto ready = std::make_shared<std::promise<ui::WindowHandle>>();
  auto handle = ready->get_future();
  thread_ = std::thread([ready, cls, file, events, setup] {
    TestWindow window(cls, file, events);
    if (setup) setup(window);
    const bool created = window.Create(ui::CreateParams{0, "测试", true});
    events->Add(created ? "created" : "create failed");
    ready->set_value(window.Handle());
    if (created) ui::RunUntilDestroyed(window);
    events->Add("loop ended");
  });
  handle_ = handle.get();
}

WindowThread::~WindowThread() {
  // A test that stopped early must not hang here.
  Handle().Close(0);
  Join();
}

void WindowThread::Join() {
  if (thread_.joinable()) thread_.join();
}

ui::WindowHandle WindowThread::Handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_;
}

uint32_t PixelAt(cairo_surface_t* image, int x, int y) {
  const uint8_t* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  const uint32_t a = p >> 24;
  if (a == 0) return 0;
  auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

}  // namespace kit_test
