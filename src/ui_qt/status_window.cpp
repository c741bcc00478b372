/*
 * Builds a small fixed-size window: label and value pairs in a two-column grid, a read-only log
 * box under them, and a context menu for the action. The constructor makes the widgets as children
 * of the window, so Qt deletes them with it, and ends by setting the disconnected state. From then
 * on the setters overwrite the value labels, while add_log appends to the box's document. Closing
 * the window and opening the log go out through callbacks, which may be left empty.
 */
#include "ui_qt/status_window.hpp"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMenu>
#include <QPalette>
#include <QScrollBar>
#include <QTextCursor>

namespace velarix::ui_qt {

namespace {

constexpr int WINDOW_WIDTH = 320;
constexpr int WINDOW_HEIGHT = 170;
constexpr int PADDING = 12;
constexpr int LOG_GAP = 8;
constexpr int LOG_LINES = 4;
constexpr int LOG_COLUMNS = 38;

QLabel* row_label(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A row may show a URL from the settings file: "<b>" in it is text, never markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

ConnectorUI::ConnectorUI(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Velarix");
  setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  status_label = row_label("Estado:", this);
  status_value = row_label("desconectado", this);
  quality_label = row_label("Calidad:", this);
  quality_value = row_label("perdida", this);
  rtt_label = row_label("Latencia:", this);
  rtt_value = row_label("-", this);
  url_label = row_label("Servidor:", this);
  url_value = row_label("-", this);
  // The grid row is the index here, so the loop bound follows this table; rows 4 and 5 below are
  // the gap and the log box.
  QLabel* rows[][2] = {{status_label, status_value}, {quality_label, quality_value}, {rtt_label, rtt_value}, {url_label, url_value}};
  for (int r = 0; r < 4; ++r) {
    grid->addWidget(rows[r][0], r, 0, Qt::AlignLeft);
    grid->addWidget(rows[r][1], r, 1, Qt::AlignLeft);
  }

  log = new QPlainTextEdit(this);
  log->setReadOnly(true);
  log->setMaximumBlockCount(LOG_MAX_LINES + 1);  // +1: the empty block after the last line break
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Sized in characters of a fixed-pitch font, as a terminal-like log box is.
  log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  log->document()->setDocumentMargin(2);
  QFontMetrics fm(log->font());
  int frame = 2 * log->frameWidth() + 2 * static_cast<int>(log->document()->documentMargin());
  log->setFixedSize(fm.horizontalAdvance(QLatin1Char('0')) * LOG_COLUMNS + frame, fm.lineSpacing() * LOG_LINES + frame);
  grid->setRowMinimumHeight(4, LOG_GAP);
  grid->addWidget(log, 5, 0, 1, 2, Qt::AlignHCenter);

  open_log_action = new QAction(QString::fromUtf8("Abrir registro"), this);
  connect(open_log_action, &QAction::triggered, this, [this] {
    if (on_open_log) on_open_log();
  });
  setContextMenuPolicy(Qt::ActionsContextMenu);
  addAction(open_log_action);
  // The box's own menu (copy, select all) stays, with the window's action below it.
  log->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(log, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // The caller owns this menu, and exec() blocks until it closes, so it can be deleted at the
    // end of the scope. The added action belongs to the window and outlives it.
    std::unique_ptr<QMenu> menu(log->createStandardContextMenu(at));
    menu->addSeparator();
    menu->addAction(open_log_action);
    menu->exec(log->viewport()->mapToGlobal(at));
  });

  set_status(false);
}

void ConnectorUI::set_status(bool connected) {
  status_value->setText(QString::fromStdString(status_text(connected)));
  // Works on a copy of the label's palette, so the other colours stay as they were.
  QPalette palette = status_value->palette();
  palette.setColor(QPalette::WindowText, QColor(connected ? "green" : "red"));
  status_value->setPalette(palette);
}

void ConnectorUI::set_quality(const std::string& quality, std::optional<double> rtt_ms) {
  quality_value->setText(QString::fromStdString(quality));
  rtt_value->setText(QString::fromStdString(latency_text(rtt_ms)));
}

void ConnectorUI::set_server_url(const std::string& url) {
  url_value->setText(QString::fromStdString(server_url_text(url)));
}

void ConnectorUI::add_log(const std::string& msg) {
  // Read-only for the user; the program writes at the end through a cursor of its own.
  QTextCursor cursor(log->document());
  // A new cursor starts at the beginning of the document; without this move, lines would go in at
  // the top.
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(QString::fromStdString(msg) + QLatin1Char('\n'));
  // This moves the box's own cursor, which drops a selection the user had made and keeps the
  // newest line in view.
  log->moveCursor(QTextCursor::End);
  log->ensureCursorVisible();
}

void ConnectorUI::closeEvent(QCloseEvent* event) {
  if (on_close) on_close();
  event->accept();
}

}  // namespace velarix::ui_qt
