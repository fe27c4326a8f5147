#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>

#include "engine/async/subscription.h"

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;

namespace orlimar::engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace orlimar::engine

namespace orlimar {

inline constexpr QSize kFirstWindowSize{1280, 820};
inline constexpr QSize kMinimumWindowSize{720, 480};

// The smallest the window may be made: kMinimumWindowSize, made smaller where
// the screen's available area (in device-independent pixels, so a large scale
// factor makes it small) leaves less room, so that the window always fits.
QSize minimumWindowSize(QSize available);

// The size the window opens with: kFirstWindowSize, made smaller where the
// screen's available area is smaller, but not below minimumWindowSize.
QSize firstWindowSize(QSize available);

// The client geometry that puts a window's frame (the window manager's title
// bar, borders and handle included) inside `available`: `client` itself when
// the frame fits; else moved in and, where it is larger than the area, made
// smaller, though not below `minimum`.
QRect fittedClientGeometry(const QRect& available, const QRect& frame, const QRect& client, QSize minimum);

// The one main window. Its constructor runs the whole start-up: App goes into
// the window, then every runner channel is registered in a fixed order.
class MainHostWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `appEntry` starts App inside the given content widget.
  MainHostWindow(engine::BinaryMessenger& messenger, const std::function<void(QWidget*)>& appEntry,
                 QWidget* parent = nullptr);
  ~MainHostWindow() override;

  // Called for every close request (window button, Ctrl+W, the menu item).
  // The window refuses the close itself; once the exit guard has agreed, the
  // quit closes it.
  std::function<void()> requestTermination;

  QAction* closeAction() const { return closeItem_; }
  QMenu* fileMenu() const { return fileMenu_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void buildFileMenu();
  // The menu bar and its menu in the colours of the theme in force.
  void styleMenus();
  // Once the window manager has framed the first window, fits the frame into the screen
  // (again at every move and resize until the window is first activated).
  void fitFirstFrame();
  engine::MethodChannel& addChannel(const QString& name);

  engine::BinaryMessenger& messenger_;
  QMenu* fileMenu_ = nullptr;
  QAction* closeItem_ = nullptr;
  QPointer<QWidget> focusBeforeMenu_;
  std::vector<std::unique_ptr<engine::MethodChannel>> channels_;
  engine::Subscription themeSub_;
  bool firstFrameFitted_ = false;
};

}  // namespace orlimar
