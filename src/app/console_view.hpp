#pragma once
// Standard error as a view: every log line, and in headless mode also the rows, each written
// when it changes ("Estado: conectado", "Calidad: buena", "Latencia: 12 ms").
#include <cstdio>
#include <mutex>

#include "app/ui_view.hpp"

namespace velarix {

class ConsoleView final : public UiView {
 public:
  ConsoleView(std::FILE* out, bool show_rows) : out_(out), show_rows_(show_rows) {}
  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  void add_log(const std::string& msg) override;

 private:
  void row(std::string& last, const std::string& caption, const std::string& value);

  std::FILE* out_;
  bool show_rows_;
  std::string status_ = status_text(false), quality_ = "perdida", latency_ = "-", server_ = "-";
};

}  // namespace velarix
