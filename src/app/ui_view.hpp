#pragma once
// The core reaches the screen only through these two interfaces: a view that shows the rows
// and the log, and the host that runs callbacks on the UI thread. The Qt window is one view;
// the console view of headless mode is another.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velarix {

class UiView {
 public:
  virtual ~UiView() = default;
  virtual void set_status(bool connected) = 0;
  virtual void set_quality(const std::string& quality, std::optional<double> rtt_ms) = 0;
  virtual void set_server_url(const std::string& url) = 0;
  virtual void add_log(const std::string& msg) = 0;
};

class UiHost {
 public:
  virtual ~UiHost() = default;
  // Runs `fn` on the UI thread after `ms` milliseconds. Called on the UI thread.
  virtual void call_later(int ms, std::function<void()> fn) = 0;
  // Runs `fn` on the UI thread as soon as possible. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Leaves the UI main loop. Called on the UI thread.
  virtual void quit() = 0;
};

// Several views fed from the same events (the window and the standard-error log).
class ViewFanOut final : public UiView {
 public:
  explicit ViewFanOut(std::vector<UiView*> views) : views_(std::move(views)) {}
  void set_status(bool connected) override {
    for (auto* v : views_) v->set_status(connected);
  }
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override {
    for (auto* v : views_) v->set_quality(quality, rtt_ms);
  }
  void set_server_url(const std::string& url) override {
    for (auto* v : views_) v->set_server_url(url);
  }
  void add_log(const std::string& msg) override {
    for (auto* v : views_) v->add_log(msg);
  }

 private:
  std::vector<UiView*> views_;
};

// The texts the rows show, shared by every view so they read the same everywhere.
std::string status_text(bool connected);
std::string latency_text(std::optional<double> rtt_ms);
std::string server_url_text(const std::string& url);

}  // namespace velarix
