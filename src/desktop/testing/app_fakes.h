#pragma once
// Stand-ins for the person in front of the application: alerts answered from a script, with every
// question recorded; a file chooser that returns what the test chose; a command target that records;
// and the wait for what the application does in its own time.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QVariantMap>
#include <QStringList>
#include <QTest>

#include "engine/event_bridge.h"
#include "src/desktop/app_seams.h"
#include "tovrapalette/base/command_target.h"

namespace desktop_testing {

// Runs the event loop until pred holds; false after the time-out (a hang, not a slow machine).
template <class Pred>
bool waitFor(Pred pred, int seconds = 60) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > seconds * 1000) return false;
    QTest::qWait(20);
  }
  return true;
}

// Runs the event loop until every event posted to the main thread before this call has been
// delivered (they are delivered in the order posted): what the events heard so far made the
// application post for later has run by then. False after the time-out.
inline bool deliverPosted(int seconds = 60) {
  bool delivered = false;
  QObject marker;
  QMetaObject::invokeMethod(&marker, [&] { delivered = true; }, Qt::QueuedConnection);
  return waitFor([&] { return delivered; }, seconds);
}

struct AskedAlert {
  desktop::AlertStyle style;
  QString message;
  QString informative;
  QStringList buttons;
  int defaultButton;
  int escapeButton;
};

class ScriptedAlerts : public desktop::IAlerts {
 public:
  ScriptedAlerts() { desktop::setAlerts(this); }
  ~ScriptedAlerts() override { desktop::setAlerts(nullptr); }
  int ask(desktop::AlertStyle style, const QString& message, const QString& informative, const QStringList& buttons,
          int defaultButton, int escapeButton) override {
    asked.push_back({style, message, informative, buttons, defaultButton, escapeButton});
    // What happens while the person reads: the real alert runs the event loop meanwhile.
    if (whileAsked) whileAsked();
    if (answers.empty()) return desktop::kAlertFirstButton + defaultButton;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  // The person answers from the script; with nothing scripted, waits until the alert ends by
  // itself (a hang after the time-out: the default button then).
  int askUntil(desktop::AlertStyle style, const QString& message, const QString& informative,
               const QStringList& buttons, const std::function<bool()>& ended, int defaultButton,
               int escapeButton) override {
    if (!answers.empty()) return ask(style, message, informative, buttons, defaultButton, escapeButton);
    asked.push_back({style, message, informative, buttons, defaultButton, escapeButton});
    return waitFor(ended) ? desktop::kAlertEnded : desktop::kAlertFirstButton + defaultButton;
  }
  std::vector<AskedAlert> asked;
  std::deque<int> answers;  // empty: the default button (askUntil: the alert's own end)
  std::function<void()> whileAsked;
};

class ChosenFiles : public desktop::IFileChooser {
 public:
  ChosenFiles() { desktop::setFileChooser(this); }
  ~ChosenFiles() override { desktop::setFileChooser(nullptr); }
  QStringList chooseTracks(QWidget*, const QString& folder, bool& opened) override {
    ++asked;
    folders.append(folder);
    opened = !paths.isEmpty() || openedOnNothing;
    return paths;
  }
  QStringList paths;
  bool openedOnNothing = false;  // with no paths: the panel was ended with Open, not cancelled
  int asked = 0;
  QStringList folders;  // the folder each panel was to open in
};

class RecordingTarget : public OrvaneSDK::ItovraCommandTarget {
 public:
  void RegisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void UnregisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  using Command = std::tuple<uint32_t, uintptr_t, uintptr_t>;
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_commands.emplace_back(command, p1, p2);
  }
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_commands;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_commands.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Command> m_commands;
};

// The userInfo of every notification of one library event that reaches the desktop.
class Heard : public QObject {
 public:
  explicit Heard(uint32_t code) {
    NotificationHub::defaultCenter()->addObserver(GetEventString(OrvaneSDK::SRC_RECORDCASE, code), this,
                                                  [this](const QVariantMap& info) { infos.push_back(info); });
  }
  std::vector<QVariantMap> infos;
};

}  // namespace desktop_testing
