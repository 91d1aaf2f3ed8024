/*
 * Builds and runs the server's status window: a fixed-size Qt widget whose labels, read-only
 * fields, group boxes and progress bars are placed at absolute pixel positions by small maker
 * helpers. Start runs FormCreate and defers any failure message to the event loop, and closeEvent
 * runs FormClose and keeps the window open if it throws. The constructor leaves both timers
 * stopped; once enabled, ShowTimer calls ShowTimerTimer, which reads the shared ServerState
 * counters one at a time. ShowLoad turns the byte totals into bar readings through MeasureLoad,
 * which keeps each channel's previous total and peak in ServerState.
 */
#include "main/main_form.h"

#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <exception>
#include <string>

#include "cache/maintenance.h"
#include "core/operator_message.h"
#include "core/server_state.h"
#include "main/load_meter.h"

namespace zelt {

// Nothing in this file sets it; the destructor clears it only while it still points at the window
// being destroyed.
TMainForm* MainForm = nullptr;

namespace {

// The desktop's own font at 8 points: 11 pixels at 96 dots per inch, the
// size the layout was drawn for.
constexpr int kFontPoints = 8;

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  label->move(left, top);
  // Sizes the label to its caption in the parent's font, so the font must already be set when a
  // label is made.
  label->adjustSize();
  return label;
}

// A field the operator can read but not focus, select or change; greyed
// like every disabled control.
QLineEdit* MakeField(QWidget* parent, const char* name, int left, int top) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setGeometry(left, top, 145, 21);
  field->setReadOnly(true);
  // Disabled as well as read-only, with no focus, so the operator cannot tab into the field or
  // select its text.
  field->setEnabled(false);
  field->setFocusPolicy(Qt::NoFocus);
  return field;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, int left, int top,
                     int height) {
  auto* group = new QGroupBox(QString::fromUtf8(caption), parent);
  group->setObjectName(name);
  group->setGeometry(left, top, 241, height);
  return group;
}

QProgressBar* MakeBar(QWidget* parent, const char* name, int left, int top) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setGeometry(left, top, 145, 16);
  // 0 of 0..100 is the design state, and ShowReading keeps it until a channel's first changed
  // reading.
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

void ShowNumber(QLineEdit* field, int64_t value) {
  field->setText(QString::fromStdString(DecimalText(value)));
}

void ShowReading(QProgressBar* bar, const LoadReading& reading) {
  // An unchanged reading leaves the bar as it is: with no traffic at all, both bars stay at 0 of
  // 0..100.
  if (!reading.changed) return;
  // Maximum first, then position: the position always lies inside the new
  // range, so the bar never refuses it.
  bar->setMaximum(reading.maximum);
  bar->setValue(reading.position);
}

}  // namespace

TMainForm::TMainForm(PoolCountsSource pool_counts)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      pool_counts_(std::move(pool_counts)) {
  setObjectName("MainForm");
  setWindowTitle(QString::fromUtf8("Универсальный прокси сервер"));
  QFont font = this->font();
  font.setPointSize(kFontPoints);
  // Set before any child is built, so every label inherits 8 points and adjustSize measures its
  // caption at that size.
  setFont(font);
  setFixedSize(kClientWidth, kClientHeight);

  Label1 = MakeLabel(this, "Label1", "Потоков", 16, 12);
  Edit1 = MakeField(this, "Edit1", 96, 8);
  Label2 = MakeLabel(this, "Label2", "Запросов", 16, 44);
  Edit2 = MakeField(this, "Edit2", 96, 40);

  // Coordinates of a group's children are relative to the group, not to the window.
  GroupBox2 = MakeGroup(this, "GroupBox2", " Внешний канал ", 8, 72, 73);
  Label3 = MakeLabel(GroupBox2, "Label3", "Трафик", 16, 20);
  Edit3 = MakeField(GroupBox2, "Edit3", 88, 16);
  Label5 = MakeLabel(GroupBox2, "Label5", "Загрузка", 16, 48);
  ProgressBar1 = MakeBar(GroupBox2, "ProgressBar1", 88, 48);

  GroupBox3 = MakeGroup(this, "GroupBox3", " Внутренний канал ", 8, 152, 73);
  Label4 = MakeLabel(GroupBox3, "Label4", "Трафик", 16, 20);
  Edit4 = MakeField(GroupBox3, "Edit4", 88, 16);
  Label6 = MakeLabel(GroupBox3, "Label6", "Загрузка", 16, 48);
  ProgressBar2 = MakeBar(GroupBox3, "ProgressBar2", 88, 48);

  GroupBox1 = MakeGroup(this, "GroupBox1", " Каналы подключения к БД ", 8, 232, 81);
  Label7 = MakeLabel(GroupBox1, "Label7", "Создано", 16, 22);
  Edit7 = MakeField(GroupBox1, "Edit7", 88, 20);
  Label8 = MakeLabel(GroupBox1, "Label8", "Свободно", 16, 51);
  Edit8 = MakeField(GroupBox1, "Edit8", 88, 48);

  ShowTimer.setObjectName("ShowTimer");
  // Default intervals of one second and five minutes; the interval setters can change them before
  // the Enable methods start the timers.
  ShowTimer.setInterval(1000);
  ClearTimer.setObjectName("ClearTimer");
  ClearTimer.setInterval(300000);
  connect(&ShowTimer, &QTimer::timeout, this, &TMainForm::ShowTimerTimer);
  // ClearTimerTimer is called without an object, so it is wrapped in a lambda that captures
  // nothing.
  connect(&ClearTimer, &QTimer::timeout, this, [] { ClearTimerTimer(); });
}

TMainForm::~TMainForm() {
  if (MainForm == this) MainForm = nullptr;
}

bool TMainForm::Start() {
  try {
    // Only std::exception is caught; any other exception type leaves Start.
    FormCreate();
    return true;
  } catch (const std::exception& e) {
    // Shown once the event loop runs, so that the box sits over the window
    // that start-up has left half started.
    QTimer::singleShot(0, this,
                       [message = std::string(e.what())] { ShowOperatorMessage(message); });
    return false;
  }
}

void TMainForm::CenterOnScreen() {
  const QScreen* screen = this->screen();
  // A window that is not yet on a screen is left where it is.
  if (screen == nullptr) return;
  setGeometry(
      QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
}

void TMainForm::ShowTimerTimer() {
  // Relaxed loads: each counter is read on its own, so the four values need not come from the same
  // moment.
  ShowNumber(Edit1, ServerState.ActiveThreads.load(std::memory_order_relaxed));
  ShowNumber(Edit2, ServerState.RequestCount.load(std::memory_order_relaxed));
  ShowNumber(Edit3, ServerState.ExternalBytes.load(std::memory_order_relaxed));
  ShowNumber(Edit4, ServerState.ClientBytes.load(std::memory_order_relaxed));
  ShowLoad();
  // The pool is queried only in Caching mode 2, and only when a source was supplied; otherwise
  // Edit7 and Edit8 keep their last text.
  if (ServerState.Caching == 2 && pool_counts_) {
    const PoolCounts counts = pool_counts_();
    Edit7->setText(QString::fromStdString(" " + DecimalText(counts.created)));
    Edit8->setText(QString::fromStdString(" " + DecimalText(counts.free)));
  }
}

void TMainForm::ShowLoad() {
  // MeasureLoad gets the running total and updates the channel's previous total and peak through
  // the pointers.
  ShowReading(ProgressBar1, MeasureLoad(ServerState.ExternalBytes.load(std::memory_order_relaxed),
                                        &ServerState.ExternalPrevious, &ServerState.ExternalPeak));
  ShowReading(ProgressBar2, MeasureLoad(ServerState.ClientBytes.load(std::memory_order_relaxed),
                                        &ServerState.ClientPrevious, &ServerState.ClientPeak));
}

void TMainForm::closeEvent(QCloseEvent* event) {
  try {
    FormClose();
  } catch (const std::exception& e) {
    // Ignoring the event keeps the window open, so the next close runs FormClose again.
    event->ignore();
    ShowOperatorMessage(e.what());
    return;
  }
  event->accept();
}

// A zero interval means no refresh at all (a QTimer would tick as often as
// it could).
void TMainForm::EnableShowTimer() {
  if (ShowTimer.interval() > 0) ShowTimer.start();
}

void TMainForm::EnableClearTimer() {
  if (ClearTimer.interval() > 0) ClearTimer.start();
}

void TMainForm::SetOuterHeight(int pixels) {
  // With 258 outer pixels the client area gets 258 - 26 = 232. A value below 26 clamps to 0
  // instead of going negative.
  setFixedSize(kClientWidth, std::max(0, pixels - kOriginalFrameHeight));
}

}  // namespace zelt
