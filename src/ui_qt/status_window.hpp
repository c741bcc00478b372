#pragma once
// The program's only window: connection status, link quality, latency, server URL and the log.
// Qt lives in this file and the window run (window_run.*) only; the core talks to it as a UiView.
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>
#include <functional>

#include "app/ui_view.hpp"

namespace velarix::ui_qt {

// The log box keeps this many lines; older ones leave from the top, so a connector that runs
// for days never grows the box (or its memory) without bound. Standard error gets them all,
// unless its reader falls behind (then the lost ones are counted there).
inline constexpr int LOG_MAX_LINES = 10000;

class ConnectorUI final : public QWidget, public UiView {
 public:
  explicit ConnectorUI(QWidget* parent = nullptr);

  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  void add_log(const std::string& msg) override;

  // Called when the user closes the window, before it goes.
  std::function<void()> on_close;
  // "Abrir registro" in the window's context menu (and the log box's, below its own entries):
  // the window keeps its fixed size, so its actions live there.
  std::function<void()> on_open_log;

  QLabel* status_label;
  QLabel* status_value;
  QLabel* quality_label;
  QLabel* quality_value;
  QLabel* rtt_label;
  QLabel* rtt_value;
  QLabel* url_label;
  QLabel* url_value;
  QPlainTextEdit* log;
  QAction* open_log_action;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace velarix::ui_qt
