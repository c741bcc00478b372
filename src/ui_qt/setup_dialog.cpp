#include "util/path_text.hpp"
#include "ui_qt/setup_dialog.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/settings.hpp"

namespace velarix::ui_qt {

namespace fs = std::filesystem;

namespace {
constexpr int GAP_PX = 8;  // between the status window and the dialog
}

SetupDialog::SetupDialog(fs::path file, std::function<void()> saved, QWidget* parent)
    : QDialog(parent), file_(std::move(file)), saved_(std::move(saved)) {
  setWindowTitle(QString::fromUtf8("Velarix: configuración"));
  url_edit = new QLineEdit(this);
  url_edit->setPlaceholderText("http://192.168.1.10:3000");
  instance_edit = new QLineEdit(this);
  instance_edit->setPlaceholderText("sala-principal");
  file_label = new QLabel(QString::fromUtf8("Se guarda en %1").arg(QString::fromStdString(path_text(file_))), this);
  file_label->setWordWrap(true);
  file_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message = new QLabel(this);
  message->setWordWrap(true);
  QPalette palette = message->palette();
  palette.setColor(QPalette::WindowText, QColor("red"));
  message->setPalette(palette);
  message->hide();
  save_button = new QPushButton(QString::fromUtf8("Guardar y conectar"), this);
  save_button->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(QString::fromUtf8("URL del servidor:"), url_edit);
  form->addRow(QString::fromUtf8("Identificador:"), instance_edit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(save_button);
  auto* column = new QVBoxLayout(this);
  column->addWidget(new QLabel(QString::fromUtf8("El conector aún no tiene servidor."), this));
  column->addLayout(form);
  column->addWidget(file_label);
  column->addWidget(message);
  column->addLayout(buttons);
  connect(save_button, &QPushButton::clicked, this, &SetupDialog::save);
}

void SetupDialog::save() {
  std::string url = url_edit->text().trimmed().toStdString();
  std::string instance = instance_edit->text().trimmed().toStdString();
  std::string problem;
  if (!is_server_url(url)) {
    problem = SETUP_BAD_URL_TEXT;
  } else {
    // An empty identifier leaves the file's own, if it has one.
    problem = write_server_settings(file_, url, instance.empty() ? std::nullopt : std::optional(instance));
  }
  if (!problem.empty()) {
    message->setText(QString::fromStdString(problem));
    message->show();
    return;
  }
  message->hide();
  if (saved_) saved_();
  accept();
}

SetupDialog* open_setup_dialog(QWidget& beside, ConnectorApp& app, const fs::path& file, std::function<bool()> claim) {
  auto* dialog = new SetupDialog(file, [&app, file, claim = std::move(claim)] {
    // Read back as the next start will read it, so this run and the next one agree.
    LoadedConfig loaded = load_config(SettingsLocation{file, false});
    std::vector<std::string> problems = std::move(loaded.problems);
    Settings settings = read_settings(loaded.cfg, path_text(file), problems);
    for (auto& line : problems) app.log(std::move(line));
    app.log("Configuracion guardada en " + path_text(file));
    if (!claim || claim()) app.connect_to(settings.server_url, settings.instance_id);
  });
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Prefilled with what the file already holds (an instance id without a server, say).
  Json held = load_config(SettingsLocation{file, false}).cfg;
  std::vector<std::string> ignored;
  Settings current = read_settings(held, path_text(file), ignored);
  if (held.is_object() && held.contains("serverUrl") && held["serverUrl"].is_string())
    dialog->url_edit->setText(QString::fromStdString(held["serverUrl"].get<std::string>()));
  if (current.instance_id.is_string())
    dialog->instance_edit->setText(QString::fromStdString(current.instance_id.get<std::string>()));
  dialog->move(beside.frameGeometry().topRight() + QPoint(GAP_PX, 0));
  dialog->show();
  return dialog;
}

}  // namespace velarix::ui_qt
