/*
 * Events is a mutex-guarded log that window threads append to and the test thread reads.
 * TestWindow logs each click and every other notification before calling its optional hooks, and
 * it logs each close. WindowThread builds one window on a new thread and hands back its handle
 * once Create has run. PixelAt reads one pixel of a cairo image back as plain ARGB.
 */
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace kit_test {

void Events::Add(std::string e) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<std::string> Events::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can walk it without holding the lock.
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
    // Every notification that is not a click is logged as a timer, with param as its id.
    events_->Add("timer:" + n.sender->Name() + ":" + std::to_string(n.param));
  }
  if (on_notify) on_notify(*this, n);
}

void TestWindow::OnClose(bool& handled) {
  events_->Add(std::string("close:") + (veto_close ? "vetoed" : "accepted"));
  // Setting handled to true keeps the window open.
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
    // This is set even when Create failed, so the get in the constructor does not wait on a failed
    // window.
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
  // Undoes cairo's premultiplied alpha with rounding: a stored 64 at alpha 128 gives (64 * 255 +
  // 64) / 128 = 128, capped at 255.
  auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

}  // namespace kit_test
