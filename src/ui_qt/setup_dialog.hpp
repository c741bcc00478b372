#pragma once
// The first run's setup: with no server in the settings, a small dialog beside the status
// window asks for the server's URL and the instance id, writes them into the settings file and
// lets the connector connect, without a restart.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <functional>

#include "app/connector_app.hpp"
#include "app/first_run.hpp"

namespace velarix::ui_qt {

using ::velarix::SETUP_BAD_URL_TEXT;

class SetupDialog final : public QDialog {
 public:
  // `saved` runs once the file was written, before the dialog closes.
  SetupDialog(std::filesystem::path file, std::function<void()> saved, QWidget* parent = nullptr);

  // What the user typed, checked and written; the message row says what went wrong, if any.
  void save();

  QLabel* intro;
  QLineEdit* url_edit;
  QLineEdit* instance_edit;
  QLabel* file_label;
  QLabel* message;
  QPushButton* save_button;

 private:
  std::filesystem::path file_;
  std::function<void()> saved_;
};

// Opens the dialog beside `beside` for `app`, which has no server: once saved, the app reads
// the file back as a new start would, logs where the file is and, when `claim` allows (the
// file is this copy's, not another's), connects to its server. The dialog deletes itself when
// closed.
SetupDialog* open_setup_dialog(QWidget& beside, ConnectorApp& app, const std::filesystem::path& file,
                               std::function<bool()> claim);

}  // namespace velarix::ui_qt
