#include "src/desktop/tcu_window.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

#include <QCoreApplication>
#include <QDial>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QGuiApplication>
#include <QScreen>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "engine/tcu/tcu_input.h"

using namespace OrvaneSDK;

namespace {

struct ButtonSpec {
  uint16_t bit;
  const char* title;
};
// The deck module's buttons, in their order on the controller.
constexpr ButtonSpec kButtons[] = {
    {TCUBTN_LOAD, "Load"}, {TCUBTN_0004, "Grab page"}, {TCUBTN_0008, "Play"}, {TCUBTN_0100, "Bend -"},
    {TCUBTN_0200, "Config"}, {TCUBTN_0400, "Cue"}, {TCUBTN_0800, "Grab"}, {TCUBTN_1000, "Bend +"},
    {TCUBTN_2000, "Search"}, {TCUBTN_SHIFT, "Shift"},
};

// What a key does to the controls of its deck.
struct DeckControl {
  uint16_t bit;      // a button, or 0
  int jog;           // jog steps, or 0
  int encoder;       // encoder changes, or 0
  int fader;         // fader steps (of kFaderStep), or 0; up is positive
  int selector;      // selector positions, or 0
};
struct KeySpec : DeckControl {
  int key;
  uint8_t module;
};
// A key moves the fader by a step, onto the steps' grid, which holds the centre; the ends lie just
// past the last steps.
constexpr int kFaderStep = 16;
int faderStepped(int position, int steps) {
  // The grid points at or below and at or above the position.
  const int below = (position >= 0 ? position / kFaderStep : -((kFaderStep - 1 - position) / kFaderStep)) * kFaderStep;
  const int above = below == position ? below : below + kFaderStep;
  const int to = (steps > 0 ? below : above) + steps * kFaderStep;
  return std::clamp(to, -CtovraTcuModel::kFaderTravel, CtovraTcuModel::kFaderTravel);
}
// Keys: deck A on the left half of the keyboard, deck B on the right; every control has one. Each
// control of a deck is listed once, with its key for deck A and for deck B.
struct DeckKeys {
  DeckControl control;
  int keys[2];
};
constexpr DeckKeys kDeckKeys[] = {
    {{TCUBTN_LOAD, 0, 0, 0, 0}, {Qt::Key_1, Qt::Key_0}},
    {{TCUBTN_0004, 0, 0, 0, 0}, {Qt::Key_Q, Qt::Key_U}},
    {{TCUBTN_0008, 0, 0, 0, 0}, {Qt::Key_W, Qt::Key_I}},
    {{TCUBTN_0100, 0, 0, 0, 0}, {Qt::Key_E, Qt::Key_O}},
    {{TCUBTN_0200, 0, 0, 0, 0}, {Qt::Key_R, Qt::Key_P}},
    {{TCUBTN_0400, 0, 0, 0, 0}, {Qt::Key_A, Qt::Key_H}},
    {{TCUBTN_0800, 0, 0, 0, 0}, {Qt::Key_S, Qt::Key_J}},
    {{TCUBTN_1000, 0, 0, 0, 0}, {Qt::Key_D, Qt::Key_K}},
    {{TCUBTN_2000, 0, 0, 0, 0}, {Qt::Key_F, Qt::Key_L}},
    {{TCUBTN_SHIFT, 0, 0, 0, 0}, {Qt::Key_G, Qt::Key_Semicolon}},
    {{0, -4, 0, 0, 0}, {Qt::Key_Z, Qt::Key_N}},
    {{0, 4, 0, 0, 0}, {Qt::Key_X, Qt::Key_M}},
    {{0, 0, -2, 0, 0}, {Qt::Key_C, Qt::Key_Comma}},
    {{0, 0, 2, 0, 0}, {Qt::Key_V, Qt::Key_Period}},
    {{0, 0, 0, -1, 0}, {Qt::Key_2, Qt::Key_8}},
    {{0, 0, 0, 1, 0}, {Qt::Key_3, Qt::Key_9}},
    {{0, 0, 0, 0, -1}, {Qt::Key_4, Qt::Key_6}},
    {{0, 0, 0, 0, 1}, {Qt::Key_5, Qt::Key_7}},
};
// Every key of both decks, deck A's first.
constexpr auto kKeys = [] {
  std::array<KeySpec, 2 * std::size(kDeckKeys)> keys{};
  std::size_t at = 0;
  for (uint8_t module = 0; module < 2; ++module)
    for (const DeckKeys& k : kDeckKeys) keys[at++] = {k.control, k.keys[module], module};
  return keys;
}();

// The selector as a shuttle: reverse speeds on the left, forward on the right, and the rest in the
// middle, where a spring brings it back when it is let go.
class SelectorSlider : public QSlider {
 public:
  explicit SelectorSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(-7, 7);
    setValue(0);
    setPageStep(0);  // no jumps by a click beside the handle: the handle is taken and let go
    setTickPosition(QSlider::TicksBelow);
    setTickInterval(7);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QSlider::mouseReleaseEvent(event);
    setValue(0);
  }
  // A wheel would leave it turned, which a spring does not.
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

QString selectorText(int speed) {
  if (speed == 0) return "Rest";
  return QString("%1 %2").arg(speed > 0 ? "Forward" : "Reverse").arg(std::abs(speed));
}

}  // namespace

TcuWindow::TcuWindow(CtovraTcuModel* model, QWidget* parent) : QWidget(parent), m_model(model) {
  setObjectName("tcuWindow");
  setWindowTitle("TARN TCU");
  setFocusPolicy(Qt::StrongFocus);

  m_lcd = new QLabel(this);
  m_lcd->setObjectName("lcd");
  m_lcd->setFixedSize(TCU_LCD_WIDTH * kScale, TCU_LCD_HEIGHT * kScale);
  m_lcd->installEventFilter(this);

  auto* leds = new QHBoxLayout;
  for (int i = 0; i < 8; ++i) {
    auto* led = new QLabel(i < 3 ? QString("A%1").arg(i) : i < 6 ? QString("B%1").arg(i - 3) : QString("LED %1").arg(i - 3), this);
    led->setObjectName(QString("led%1").arg(i));
    led->setAlignment(Qt::AlignCenter);
    led->setMinimumWidth(48);
    m_leds.append(led);
    leds->addWidget(led);
  }

  auto* centre = new QVBoxLayout;
  centre->addWidget(m_lcd, 0, Qt::AlignHCenter);
  centre->addLayout(leds);
  auto* help = new QLabel(
      "Keys, deck A / deck B: Load 1 / 0, buttons Q W E R A S D F / U I O P H J K L, Shift G / ;\n"
      "jog Z X / N M, encoder C V / , .  fader down, up 2 3 / 8 9, selector (held) reverse, forward 4 5 / 6 7",
      this);
  help->setObjectName("keyHelp");
  centre->addWidget(help);
  // What the modules' height leaves below the LEDs.
  centre->addStretch(1);
  m_help = help;
  m_centre = centre;

  m_outer = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  m_outer->addLayout(top);
  top->addWidget(buildModule(0));
  top->addLayout(centre);
  top->addWidget(buildModule(1));

  // Both sizes, measured before the window is shown.
  m_fullSize = minimumSizeHint();
  setSmall(true);
  m_smallSize = minimumSizeHint();
  setSmall(false);
  adjustSize();

  OVIdleCenter::defaultCenter()->addListener(this);
  refresh();
}

void TcuWindow::setSmall(bool small) {
  if (small == m_small && m_lcd->width() == TCU_LCD_WIDTH * lcdScale()) return;
  m_small = small;
  m_lcd->setFixedSize(TCU_LCD_WIDTH * lcdScale(), TCU_LCD_HEIGHT * lcdScale());
  // Small, the LCD leaves the key help too narrow a column: it goes below everything, across.
  m_centre->removeWidget(m_help);
  m_outer->removeWidget(m_help);
  if (small)
    m_outer->addWidget(m_help);
  else
    m_centre->insertWidget(2, m_help);
  const int wheel = small ? 64 : 120;
  for (int module = 0; module < 2; ++module) {
    findChild<QDial*>(QString("jog%1").arg(module))->setFixedSize(wheel, wheel);
    findChild<QSlider*>(QString("fader%1").arg(module))->setMinimumHeight(wheel);
    auto* box = findChild<QWidget*>(module == 0 ? "moduleA" : "moduleB");
    box->layout()->setSpacing(small ? 2 : -1);
    box->layout()->setContentsMargins(small ? QMargins(4, 2, 4, 2) : QMargins(-1, -1, -1, -1));
    // At once, also while the window is hidden (a hidden window's layouts wait for it to be shown):
    // both sizes are measured before it is.
    box->layout()->invalidate();
    box->layout()->activate();
  }
  m_outer->setSpacing(small ? 4 : -1);
  m_outer->setContentsMargins(small ? QMargins(4, 4, 4, 4) : QMargins(-1, -1, -1, -1));
  m_outer->invalidate();
  m_outer->activate();
  // The image at the new scale.
  m_shown = false;
  refresh();
}

void TcuWindow::resizeTo(QSize size) {
  setSmall(size.width() < m_fullSize.width() || size.height() < m_fullSize.height());
  resize(size);
}

TcuWindow::~TcuWindow() { OVIdleCenter::defaultCenter()->removeListener(this); }

QWidget* TcuWindow::buildModule(uint8_t module) {
  auto* box = new QGroupBox(module == 0 ? "Deck A" : "Deck B", this);
  box->setObjectName(module == 0 ? "moduleA" : "moduleB");
  auto* grid = new QGridLayout(box);
  int row = 0;
  for (const ButtonSpec& b : kButtons) {
    auto* button = new QPushButton(b.title, box);
    button->setObjectName(QString("button%1_%2").arg(module).arg(b.title));
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::pressed, this, [this, module, bit = b.bit] { pressButton(module, bit); });
    connect(button, &QPushButton::released, this, [this, module, bit = b.bit] { releaseButton(module, bit); });
    m_buttons.append({button, module, b.bit});
    grid->addWidget(button, row / 2, row % 2);
    ++row;
  }
  row = (row + 1) / 2;

  auto* fader = new QSlider(Qt::Vertical, box);
  fader->setObjectName(QString("fader%1").arg(module));
  // As on the TCU: the centre plays at the track's own speed, up slows the deck and down speeds it
  // up, as the main window's pitch fader does.
  fader->setRange(-CtovraTcuModel::kFaderTravel, CtovraTcuModel::kFaderTravel);
  fader->setValue(0);
  fader->setTickPosition(QSlider::TicksBothSides);
  fader->setTickInterval(CtovraTcuModel::kFaderTravel);
  fader->setMinimumHeight(120);
  fader->setFocusPolicy(Qt::NoFocus);
  connect(fader, &QSlider::valueChanged, this, [this, module](int v) { m_model->SetFaderPosition(module, v); });

  auto* jog = new QDial(box);
  jog->setObjectName(QString("jog%1").arg(module));
  jog->setWrapping(true);
  jog->setRange(0, 255);
  jog->setFixedSize(120, 120);
  jog->setFocusPolicy(Qt::NoFocus);
  connect(jog, &QDial::valueChanged, this, [this, module, last = 0](int v) mutable {
    int d = v - last;
    if (d > 128) d -= 256;
    if (d < -128) d += 256;
    last = v;
    if (d) m_model->TurnJog(module, d);
  });

  auto captioned = [box](QWidget* w, const char* caption) {
    auto* l = new QVBoxLayout;
    auto* c = new QLabel(caption, box);
    c->setAlignment(Qt::AlignHCenter);
    l->addWidget(c);
    l->addWidget(w, 0, Qt::AlignHCenter);
    return l;
  };
  auto* wheels = new QHBoxLayout;
  wheels->addLayout(captioned(fader, "Fader"));
  wheels->addLayout(captioned(jog, "Jog"));
  grid->addLayout(wheels, row, 0, 1, 2);

  auto* encoder = new QSpinBox(box);
  encoder->setObjectName(QString("encoder%1").arg(module));
  encoder->setRange(-100000, 100000);
  encoder->setPrefix("Encoder ");
  encoder->setFocusPolicy(Qt::NoFocus);
  connect(encoder, &QSpinBox::valueChanged, this, [this, module, last = 0](int v) mutable {
    // One notch of the knob is two changes of its counter.
    m_model->TurnEncoder(module, 2 * (v - last));
    last = v;
  });
  grid->addWidget(encoder, row + 1, 0, 1, 2);

  auto* selector = new SelectorSlider(box);
  selector->setObjectName(QString("selector%1").arg(module));
  selector->setFocusPolicy(Qt::NoFocus);
  m_selectors[module] = selector;
  auto* selectorState = new QLabel(selectorText(0), box);
  selectorState->setObjectName(QString("selectorState%1").arg(module));
  selectorState->setAlignment(Qt::AlignHCenter);
  connect(selector, &QSlider::valueChanged, this, [this, module, selectorState](int speed) {
    selectorState->setText(selectorText(speed));
    m_model->SetSelector(module, CtovraTcuInput::SelectorPosition(speed));
  });
  auto* selectorBox = captioned(selector, "Selector");
  selector->setMinimumWidth(180);
  selectorBox->addWidget(selectorState);
  grid->addLayout(selectorBox, row + 2, 0, 1, 2);
  grid->setRowStretch(row + 3, 1);
  return box;
}

TcuWindow::Placement TcuWindow::arrange(const QRect& room, const QRect& mainFrame, const QRect& library,
                                        QSize modelFrame, QSize smallFrame, const QRect& message) {
  Placement p = arrangeWindows(room, mainFrame, library, modelFrame, smallFrame);
  const QRect model(p.model, p.small ? smallFrame : modelFrame);
  const QRect text = message.translated(p.main - mainFrame.topLeft());
  // A little room between the text and the model's border.
  constexpr int kGap = 8;
  if (text.isValid() && model.intersects(text) && model.left() - kGap > text.left())
    p.messageWidth = model.left() - kGap - text.left();
  return p;
}

TcuWindow::Placement TcuWindow::arrangeWindows(const QRect& room, const QRect& mainFrame, const QRect& library,
                                               QSize modelFrame, QSize smallFrame) {
  // The main window wholly on the screen where it fits, else with its top left corner on it.
  QRect main = mainFrame;
  main.moveLeft(std::max(room.left(), std::min(main.left(), room.right() + 1 - main.width())));
  main.moveTop(std::max(room.top(), std::min(main.top(), room.bottom() + 1 - main.height())));
  // What the DJ plays with: the title bar, the menu bar, both decks and the mixer, above the browser.
  const int controlsHeight = std::max(0, library.top() - mainFrame.top());
  auto controlsOf = [&](const QRect& frame) { return QRect(frame.left(), frame.top(), frame.width(), controlsHeight); };
  // A place on the screen, as near to `at` as the screen allows.
  auto onScreen = [&](QPoint at, QSize size) {
    at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - size.width())));
    at.setY(std::max(room.top(), std::min(at.y(), room.bottom() + 1 - size.height())));
    return QRect(at, size);
  };

  const QRect besideOrBelow[] = {
      onScreen(QPoint(main.right() + 1, main.top()), modelFrame),
      onScreen(QPoint(main.left(), main.bottom() + 1), modelFrame),
      onScreen(QPoint(main.left() - modelFrame.width(), main.top()), modelFrame),
  };
  for (const QRect& model : besideOrBelow)
    if (room.contains(model) && !model.intersects(main)) return {main.topLeft(), model.topLeft()};

  // Over the browser at the screen's lower right, which leaves the status line's auto-play button
  // free; the main window where it is, else at the screen's top.
  QRect raised = main;
  raised.moveTop(room.top());
  for (const bool small : {false, true}) {
    const QSize size = small ? smallFrame : modelFrame;
    const QRect model = onScreen(QPoint(room.right() + 1 - size.width(), room.bottom() + 1 - size.height()), size);
    if (!room.contains(model)) continue;
    for (const QRect& frame : {main, raised})
      if (!model.intersects(controlsOf(frame))) return {frame.topLeft(), model.topLeft(), small};
  }

  // No room: small at the lower right.
  return {main.topLeft(),
          onScreen(QPoint(room.right() + 1 - smallFrame.width(), room.bottom() + 1 - smallFrame.height()), smallFrame)
              .topLeft(),
          true};
}

void TcuWindow::placeBeside(QMainWindow* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1600, 1000);
  // Frames: before a window is shown its frame is unknown; the main window's, once known, stands
  // for both.
  const QRect mainFrame = window->frameGeometry();
  const QMargins frame(window->geometry().left() - mainFrame.left(), window->geometry().top() - mainFrame.top(),
                       mainFrame.right() - window->geometry().right(),
                       mainFrame.bottom() - window->geometry().bottom());
  const QRect ownFrame = frameGeometry();
  const QMargins ownMargins = ownFrame.size() != size() ? QMargins(geometry().left() - ownFrame.left(),
                                                                   geometry().top() - ownFrame.top(),
                                                                   ownFrame.right() - geometry().right(),
                                                                   ownFrame.bottom() - geometry().bottom())
                                                        : frame;
  // The browser: its playlist menu, its filter field and its rows.
  QRect library = mainFrame;
  if (auto* browser = window->findChild<QWidget*>("controllerRecordcase"))
    library = QRect(browser->mapTo(window, QPoint(0, 0)) + window->geometry().topLeft(), browser->size());
  auto* message = window->findChild<QLabel*>("textMessage");
  const QRect messageRect =
      message ? QRect(message->mapTo(window, QPoint(0, 0)) + window->geometry().topLeft(), message->size()) : QRect();
  const Placement p = arrange(room, mainFrame, library, m_fullSize.grownBy(ownMargins),
                              m_smallSize.grownBy(ownMargins), messageRect);
  if (message) {
    // The label keeps its place and width in the line; its text keeps left of the model.
    const bool covered = p.messageWidth != kWholeWidth;
    message->setWordWrap(covered);
    message->setContentsMargins(0, 0, covered ? std::max(0, message->width() - p.messageWidth) : 0, 0);
  }
  setSmall(p.small);
  resize(p.small ? m_smallSize : m_fullSize);
  // By the frame, and always sent: the window manager may have placed a window where Qt has not yet
  // heard of, and move() skips a place Qt believes the window already has.
  auto place = [](QWidget* w, QPoint at) {
    if (w->windowHandle())
      w->windowHandle()->setFramePosition(at);
    else
      w->move(at);
  };
  if (p.main != mainFrame.topLeft()) place(window, p.main);
  place(this, p.model);
}

void TcuWindow::placeBesideWhenShown(QMainWindow* window) {
  placeBeside(window);
  // Polled, as neither window tells when the window manager has framed it: a window can be shown
  // before its frame is known, and placed then it would be placed by its inside. Given up after
  // five seconds (a screen without a window manager has no frames to wait for; a busy machine can
  // take seconds to frame a window).
  auto* poll = new QTimer(this);
  poll->setInterval(20);
  connect(poll, &QTimer::timeout, this, [this, poll, window = QPointer<QMainWindow>(window), tries = 0]() mutable {
    const bool shown = window && window->windowHandle() && window->windowHandle()->isExposed() && windowHandle() &&
                       windowHandle()->isExposed();
    const bool framed = shown && window->frameGeometry() != window->geometry() && frameGeometry() != geometry();
    if (!framed && ++tries < 250) return;
    poll->deleteLater();
    if (!window) return;
    placeBeside(window);
    // Once more after the window manager has answered: a busy one can still be placing a window
    // by its own rules when the frame is first known.
    QTimer::singleShot(500, this, [this, window] {
      if (window) placeBeside(window);
    });
  });
  poll->start();
}

void TcuWindow::refresh() {
  // Drawing the whole LCD costs more than everything else an idle tick does: only a changed frame is
  // drawn again.
  if (m_shown && m_shownFrame == m_model->FrameCount()) return;
  m_shown = true;
  m_shownFrame = m_model->FrameCount();
  const int scale = lcdScale();
  const std::vector<uint8_t> grey = m_model->Render(scale);
  const int w = TCU_LCD_WIDTH * scale, h = TCU_LCD_HEIGHT * scale;
  if (grey.size() < size_t(w) * size_t(h)) return;
  // A backlit panel: dark pixels blue on a pale background, by the grey levels' colour table.
  static const QList<QRgb> backlit = [] {
    QList<QRgb> table(256);
    for (int g = 0; g < 256; ++g) table[g] = g < 128 ? qRgb(20, 30, 90) : qRgb(200, 225, 255);
    return table;
  }();
  QImage lit(grey.data(), w, h, w, QImage::Format_Indexed8);
  lit.setColorTable(backlit);
  m_lcd->setPixmap(QPixmap::fromImage(lit));
  for (int i = 0; i < m_leds.size(); ++i) {
    const bool on = i < 3 ? m_model->Led(0, uint8_t(i)) : i < 6 ? m_model->Led(1, uint8_t(i - 3)) : m_model->Led(0, uint8_t(i - 3));
    const QString sheet = on ? QStringLiteral("background: #f04030; color: white; border-radius: 4px;")
                             : QStringLiteral("background: #402020; color: #a08080; border-radius: 4px;");
    // Setting a style sheet polishes the label again even when it is the same one.
    if (m_leds[i]->styleSheet() != sheet) m_leds[i]->setStyleSheet(sheet);
  }
}

void TcuWindow::lcdClicked(QPoint at, bool press) {
  if (!press) {
    if (m_pressedSoftButton >= 0) m_model->TouchSoftButton(uint8_t(m_pressedSoftButton), false);
    m_pressedSoftButton = -1;
    return;
  }
  const int x = at.x() / lcdScale(), y = at.y() / lcdScale();
  for (const auto& [id, b] : m_model->SoftButtons()) {
    const bool shown = b.screen == m_model->Screen() || b.screen == TARNSCREEN_DECKS;
    if (shown && x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) {
      m_pressedSoftButton = id;
      m_model->TouchSoftButton(id, true);
      return;
    }
  }
}

bool TcuWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_lcd && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
    lcdClicked(static_cast<QMouseEvent*>(event)->position().toPoint(), event->type() == QEvent::MouseButtonPress);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TcuWindow::pressButton(uint8_t module, uint16_t bit) {
  m_held[module & 1] = uint16_t(m_held[module & 1] | bit);
  m_model->Press(module, bit);
}

void TcuWindow::releaseButton(uint8_t module, uint16_t bit) {
  m_held[module & 1] = uint16_t(m_held[module & 1] & ~bit);
  m_model->Release(module, bit);
}

void TcuWindow::onIdle(OVIdleCenter*) {
  // A control taken with the mouse whose release went to another window, or to none, while this one
  // kept the focus: the button is up by now.
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) letGoOfMouse();
  refresh();
}

void TcuWindow::letGoOfMouse() {
  for (const Button& b : m_buttons) {
    if (!b.button->isDown()) continue;
    // Down by the mouse: pressing its key does not draw it down.
    b.button->setDown(false);
    releaseButton(b.module, b.bit);
  }
  for (QSlider* selector : m_selectors) {
    if (!selector->isSliderDown()) continue;
    // The release the handle missed: it lets go of the handle, which then goes back to its rest.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(-1, -1), selector->mapToGlobal(QPointF(-1, -1)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(selector, &release);
  }
  lcdClicked(QPoint(), false);
}

void TcuWindow::releaseHeld() {
  letGoOfMouse();
  for (uint8_t module = 0; module < 2; ++module) {
    // One button at a time: a report in which two buttons change at once is taken for neither.
    for (uint16_t bit = 1; m_held[module] != 0; bit = uint16_t(bit << 1))
      if (m_held[module] & bit) releaseButton(module, bit);
    m_selectors[module]->setValue(0);
  }
}

void TcuWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) releaseHeld();
  QWidget::changeEvent(event);
}

void TcuWindow::hideEvent(QHideEvent* event) {
  releaseHeld();
  QWidget::hideEvent(event);
}

void TcuWindow::keyPressEvent(QKeyEvent* event) {
  for (const KeySpec& k : kKeys) {
    if (k.key != event->key()) continue;
    if (k.bit && !event->isAutoRepeat()) pressButton(k.module, k.bit);
    if (k.jog) m_model->TurnJog(k.module, k.jog);
    if (k.encoder) m_model->TurnEncoder(k.module, k.encoder);
    // The fader and the selector move their controls, which tell the model.
    if (k.fader) {
      QSlider* fader = findChild<QSlider*>(QString("fader%1").arg(k.module));
      fader->setValue(faderStepped(fader->value(), k.fader));
    }
    // Held, the selector turns a step further at each repeat of its key.
    if (k.selector) {
      QSlider* selector = findChild<QSlider*>(QString("selector%1").arg(k.module));
      selector->setValue(selector->value() + k.selector);
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

void TcuWindow::keyReleaseEvent(QKeyEvent* event) {
  for (const KeySpec& k : kKeys) {
    if (k.key != event->key()) continue;
    if (k.bit && !event->isAutoRepeat()) releaseButton(k.module, k.bit);
    if (k.selector && !event->isAutoRepeat()) findChild<QSlider*>(QString("selector%1").arg(k.module))->setValue(0);
    return;
  }
  QWidget::keyReleaseEvent(event);
}
