#include "src/desktop/app_seams.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

namespace desktop {
namespace {

class QtAlerts final : public IAlerts {
 public:
  int ask(AlertStyle style, const QString& message, const QString& informative, const QStringList& buttons,
          int defaultButton, int escapeButton) override {
    return askUntil(style, message, informative, buttons, {}, defaultButton, escapeButton);
  }
  int askUntil(AlertStyle style, const QString& message, const QString& informative, const QStringList& buttons,
               const std::function<bool()>& ended, int defaultButton, int escapeButton) override {
    QWidget* parent = windowInFront();
    QMessageBox box(style == AlertStyle::Critical ? QMessageBox::Critical : QMessageBox::Information, "TARN",
                    message.isEmpty() ? informative : message, QMessageBox::NoButton, parent);
    // Above a window that stays on top only a window that stays on top is sure to be seen.
    if (parent && (parent->windowFlags() & Qt::WindowStaysOnTopHint)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    if (!message.isEmpty()) box.setInformativeText(informative);
    const QStringList titles = buttons.isEmpty() ? QStringList{"OK"} : buttons;
    QList<QPushButton*> made;
    for (const QString& t : titles) made.append(box.addButton(t, QMessageBox::ActionRole));
    if (defaultButton >= 0 && defaultButton < made.size()) box.setDefaultButton(made[defaultButton]);
    const int escape = escapeButton >= 0 && escapeButton < made.size() ? escapeButton : 0;
    box.setEscapeButton(made[escape]);
    bool endedByItself = false;
    QTimer poll;
    if (ended) {
      poll.setInterval(100);
      QObject::connect(&poll, &QTimer::timeout, &box, [&] {
        if (!ended()) return;
        endedByItself = true;
        box.done(0);
      });
      poll.start();
    }
    box.exec();
    if (endedByItself) return kAlertEnded;
    const int index = int(made.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
    return kAlertFirstButton + (index < 0 ? escape : index);
  }
};

// Icons and kinds of the panel's entries from their names alone. Qt's own provider reads the start of
// any file whose name it does not know (the library, its -wal and -shm among them, as the panel opens
// in their folder), and closing that descriptor drops every POSIX lock this process holds on the
// file: SQLite's too, with its connections still open. Another program reading the library then
// finds its write-ahead index unowned and rebuilds it under TARN, whose mapping of it faults.
class NameOnlyIconProvider final : public QFileIconProvider {
 public:
  QIcon icon(const QFileInfo& info) const override {
    if (info.isRoot()) return QFileIconProvider::icon(Drive);
    if (info.isDir()) return QFileIconProvider::icon(Folder);
    if (info.isFile()) {
      const QMimeType type = m_types.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
      QIcon themed = QIcon::fromTheme(type.iconName());
      if (themed.isNull()) themed = QIcon::fromTheme(type.genericIconName());
      if (!themed.isNull()) return themed;
    }
    return QFileIconProvider::icon(File);
  }
  QString type(const QFileInfo& info) const override {
    // Qt's own provider looks into files alone: folders, drives and links it tells by what the file
    // system says of them, and is left to do so.
    if (!info.isFile() || info.isRoot()) return QFileIconProvider::type(info);
    const QMimeType type = m_types.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    return type.comment().isEmpty() ? type.name() : type.comment();
  }

 private:
  QMimeDatabase m_types;
};

// Every panel's model and its gatherer thread may ask the provider until they are gone, after the
// panel's own members: it lives as long as the process.
NameOnlyIconProvider& nameOnlyIcons() {
  static auto* provider = new NameOnlyIconProvider;
  return *provider;
}

// Qt's own dialog picks either files or folders; this one takes both: accepting with a folder
// selected returns the folder instead of opening it.
class TrackDialog final : public QFileDialog {
 public:
  // The panel starts listing as it is made, on a thread of its own, and Qt's own provider would look
  // into the files it finds: it is made on the root, where no library lives (left empty, it would
  // start in the last folder visited, which is the library's), and goes to its folder only once the
  // provider that reads names alone is in place.
  TrackDialog(QWidget* parent, const QString& folder) : QFileDialog(parent, "Add to Library", QDir::rootPath()) {
    setIconProvider(&nameOnlyIcons());
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setNameFilter("Music (*.mp3 *.wav *.aiff *.MP3 *.WAV *.AIFF)");
    setDirectory(folder);
    // The root was never shown: there is nothing to go back to yet.
    if (auto* back = findChild<QToolButton*>("backButton")) back->setEnabled(false);
    // Watched after the completer itself, so that this filter sees the click first.
    if (auto* edit = findChild<QLineEdit*>("fileNameEdit"); edit && edit->completer()) {
      m_list = edit->completer()->popup();
      m_list->installEventFilter(this);
    }
  }
  void accept() override { done(QDialog::Accepted); }

 protected:
  // The completion list that typing a path opens takes the next click outside it only to close, so
  // the first click on Open after typing did nothing. Once the list is closed the click goes on, its
  // press and its release, to what lies under it in this dialog.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_list && event->type() == QEvent::MouseButtonPress) {
      auto* press = static_cast<QMouseEvent*>(event);
      if (m_list->rect().contains(press->position().toPoint())) return false;
      const QPointF global = press->globalPosition();
      m_list->hide();
      QWidget* under = QApplication::widgetAt(global.toPoint());
      if (under && isAncestorOf(under) && windowHandle()) {
        m_pressed = under;
        windowHandle()->installEventFilter(this);
        forward(under, press);
      }
      return true;
    }
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonRelease && m_pressed) {
      windowHandle()->removeEventFilter(this);
      QWidget* pressed = m_pressed;
      m_pressed = nullptr;
      forward(pressed, static_cast<QMouseEvent*>(event));
      return true;
    }
    return QFileDialog::eventFilter(watched, event);
  }

 private:
  static void forward(QWidget* to, const QMouseEvent* e) {
    QMouseEvent copy(e->type(), to->mapFromGlobal(e->globalPosition()), e->globalPosition(), e->button(), e->buttons(),
                     e->modifiers());
    QApplication::sendEvent(to, &copy);
  }

  QAbstractItemView* m_list = nullptr;
  QPointer<QWidget> m_pressed;
};

class QtFileChooser final : public IFileChooser {
 public:
  QStringList chooseTracks(QWidget* parent, const QString& folder, bool& opened) override {
    TrackDialog dialog(parent, folder);
    opened = dialog.exec() == QDialog::Accepted;
    if (!opened) return {};
    QStringList out;
    for (const QString& p : dialog.selectedFiles()) {
      const QString canonical = QFileInfo(p).canonicalFilePath();
      if (!canonical.isEmpty()) out.append(canonical);
    }
    return out;
  }
};

QtAlerts g_qtAlerts;
QtFileChooser g_qtChooser;
IAlerts* g_alerts = nullptr;
IFileChooser* g_chooser = nullptr;

bool isShownWindow(const QWidget* w) {
  const Qt::WindowType type = w->windowType();
  return w->isVisible() && !w->isMinimized() && (type == Qt::Window || type == Qt::Dialog);
}

}  // namespace

QWidget* windowInFront() {
  QWidget* onTop = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (isShownWindow(w) && (w->windowFlags() & Qt::WindowStaysOnTopHint)) {
      onTop = w;
      break;
    }
  if (QWidget* modal = QApplication::activeModalWidget()) {
    // A dialog waiting on the window that stays on top lies above it; one on another window below.
    bool aboveOnTop = !onTop;
    for (QWidget* w = modal; w && !aboveOnTop; w = w->parentWidget()) aboveOnTop = w == onTop;
    if (aboveOnTop) return modal;
  }
  if (onTop) return onTop;
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (isShownWindow(w)) return w;
  return nullptr;
}

void openManual(const QString& path) {
  if (!QFileInfo::exists(path)) {
    alerts().ask(AlertStyle::Critical, QStringLiteral("The manual could not be found."),
                 QStringLiteral("It belongs at %1. Build or install TARN again to restore it.").arg(path), {});
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
    alerts().ask(AlertStyle::Critical, QStringLiteral("No program to show the manual was found."),
                 QStringLiteral("The manual is the PDF file %1. Install a PDF viewer, or open the file with one.")
                     .arg(path),
                 {});
}

IAlerts& alerts() { return g_alerts ? *g_alerts : g_qtAlerts; }
IFileChooser& fileChooser() { return g_chooser ? *g_chooser : g_qtChooser; }
void setAlerts(IAlerts* a) { g_alerts = a; }
void setFileChooser(IFileChooser* c) { g_chooser = c; }

}  // namespace desktop
