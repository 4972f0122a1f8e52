#pragma once
// The TCU model on screen, so TARN can be played without the controller: its LCD at twice its size,
// refreshed on the idle tick; for each deck module its buttons, fader, encoder, selector and jog
// wheel as controls, and the soft buttons the LCD shows as clickable areas. Keys drive the same
// inputs (see the window's help line).

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/tcu/tcu_model.h"
#include "src/desktop/ov_idle_center.h"

class TcuWindow : public QWidget, public OVIdleListener {
  Q_OBJECT

 public:
  static constexpr int kScale = 2;

  explicit TcuWindow(OrvaneSDK::CtovraTcuModel* model, QWidget* parent = nullptr);
  ~TcuWindow() override;

  // Redraws the LCD and the LEDs from the model when what they show has changed since the last time.
  void refresh();
  void onIdle(OVIdleCenter*) override;

  QLabel* lcd() const { return m_lcd; }

  // Lets go of every control held with a key or the mouse: the selectors back to their rest, the
  // buttons and a touched soft button up, as the controller is after it was plugged in again. The
  // release of a held key or mouse button goes elsewhere when another window takes the focus or
  // this one is hidden, and the deck would go on searching.
  void releaseHeld();

  // Drawn small, for a screen too small for the window at its full size: the LCD at its own size,
  // the jog wheels, the faders and the spacing smaller, the key help below everything.
  void setSmall(bool small);
  bool isSmall() const { return m_small; }
  int lcdScale() const { return m_small ? 1 : kScale; }
  // The window's least size as it is drawn at full size and small.
  QSize fullSize() const { return m_fullSize; }
  QSize smallSize() const { return m_smallSize; }
  // A size the window was left at: drawn small where that is smaller than the window at full size.
  void resizeTo(QSize size);

  // Where the two windows' frames go on a screen's free area, the main window's title bar, menu bar,
  // decks and mixer (all above its library browser) always left free: the model beside or below
  // the main window; else at the screen's lower right over the browser, the main window raised to
  // the screen's top where that makes room; the same drawn small; else, where the screen is too
  // small for even that, small at its lower right.
  // `library` is where the browser lies while the main window's frame is at `mainFrame`, `message`
  // the status line's text; `modelFrame` and `smallFrame` are the model's frame at full size and
  // small. Where the model lies over the status line's text (on a small screen nothing else is left
  // for it), the text keeps to the part left of the model, wrapped: the status line is the one
  // place where waits, refusals and failed loads are told.
  static constexpr int kWholeWidth = QWIDGETSIZE_MAX;
  struct Placement {
    QPoint main;
    QPoint model;
    bool small = false;
    int messageWidth = kWholeWidth;  // the most the status line's text may take
  };
  static Placement arrange(const QRect& room, const QRect& mainFrame, const QRect& library, QSize modelFrame,
                           QSize smallFrame, const QRect& message = QRect());

  // Places this window and, where that makes room, the main window, by their frames as they are now.
  void placeBeside(QMainWindow* window);
  // The same once both windows are on the screen: their frames are known only then.
  void placeBesideWhenShown(QMainWindow* window);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Where the windows go, the status line's text aside.
  static Placement arrangeWindows(const QRect& room, const QRect& mainFrame, const QRect& library,
                                  QSize modelFrame, QSize smallFrame);
  QWidget* buildModule(uint8_t module);
  void lcdClicked(QPoint at, bool press);
  void letGoOfMouse();
  void pressButton(uint8_t module, uint16_t bit);
  void releaseButton(uint8_t module, uint16_t bit);

  OrvaneSDK::CtovraTcuModel* m_model;
  QLabel* m_lcd = nullptr;
  QLabel* m_help = nullptr;
  QVBoxLayout* m_outer = nullptr;
  QVBoxLayout* m_centre = nullptr;
  bool m_small = false;
  QSize m_fullSize, m_smallSize;
  QList<QLabel*> m_leds;
  int m_pressedSoftButton = -1;
  // The buttons of each deck module held now, by key or by mouse.
  uint16_t m_held[2] = {0, 0};
  struct Button {
    QPushButton* button;
    uint8_t module;
    uint16_t bit;
  };
  QList<Button> m_buttons;
  QSlider* m_selectors[2] = {nullptr, nullptr};
  // The model's frame the LCD and the LEDs show.
  bool m_shown = false;
  uint64_t m_shownFrame = 0;
};
