/*
 * Builds the setup dialog and runs what follows a press of its button. open_setup_dialog fills the
 * fields from the settings file and shows the window without waiting for it. save then passes the
 * trimmed text to save_first_run: a returned message is shown and the dialog stays open for
 * another try, while an empty one leads to the saved callback and then closes the dialog.
 */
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
  // Wide enough for a whole address with its port, and the example with it.
  url_edit->setMinimumWidth(url_edit->fontMetrics().horizontalAdvance(QStringLiteral("http://192.168.100.100:3000/")) + 2 * GAP_PX);
  instance_edit = new QLineEdit(this);
  instance_edit->setPlaceholderText(QString::fromUtf8(SETUP_INSTANCE_HINT));
  // Uses the member, not the `file` parameter, which has already been moved from.
  file_label = new QLabel(QString::fromUtf8("Se guarda en %1").arg(QString::fromStdString(path_text(file_))), this);
  // The path and the messages name what the user typed or the file system holds: text, never
  // markup.
  file_label->setTextFormat(Qt::PlainText);
  file_label->setWordWrap(true);
  file_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message = new QLabel(this);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  QPalette palette = message->palette();
  palette.setColor(QPalette::WindowText, QColor("red"));
  message->setPalette(palette);
  // Hidden until save has a problem to show, so that it takes no space in the layout.
  message->hide();
  save_button = new QPushButton(QString::fromUtf8("Guardar y conectar"), this);
  // As the default button it also answers Enter pressed in either field.
  save_button->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(QString::fromUtf8("URL del servidor:"), url_edit);
  form->addRow(QString::fromUtf8("Identificador:"), instance_edit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(save_button);
  auto* column = new QVBoxLayout(this);
  intro = new QLabel(QString::fromUtf8(SETUP_INTRO_TEXT), this);
  intro->setWordWrap(true);
  column->addWidget(intro);
  column->addLayout(form);
  column->addWidget(file_label);
  column->addWidget(message);
  column->addLayout(buttons);
  connect(save_button, &QPushButton::clicked, this, &SetupDialog::save);
}

void SetupDialog::save() {
  std::string problem = save_first_run(file_, url_edit->text().trimmed().toStdString(),
                                       instance_edit->text().trimmed().toStdString());
  if (!problem.empty()) {
    message->setText(QString::fromStdString(problem));
    message->show();
    // The wrapped message needs height: the dialog grows so that it and both boxes stay whole.
    adjustSize();
    return;
  }
  message->hide();
  // Runs before accept, while the dialog still exists: accept closes it, and a dialog set to
  // delete itself on close is then due to go, along with this callback.
  if (saved_) saved_();
  accept();
}

SetupDialog* open_setup_dialog(QWidget& beside, ConnectorApp& app, const fs::path& file, std::function<bool()> claim) {
  // The callback runs long after this function has returned, so it keeps its own copies of `file`
  // and `claim`. `app` is held by reference and must outlive the dialog.
  auto* dialog =
      new SetupDialog(file, [&app, file, claim = std::move(claim)] { connect_after_first_run(app, file, claim); });
  // The dialog has no parent to delete it, so closing frees it; the returned pointer must not be
  // used after that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  FirstRunFields held = first_run_fields(file);
  dialog->url_edit->setText(QString::fromStdString(held.server_url));
  dialog->instance_edit->setText(QString::fromStdString(held.instance_id));
  dialog->move(beside.frameGeometry().topRight() + QPoint(GAP_PX, 0));
  dialog->show();
  return dialog;
}

}  // namespace velarix::ui_qt
