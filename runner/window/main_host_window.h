#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>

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

// The size the window opens with: kFirstWindowSize, made smaller where the
// screen's available area (in device-independent pixels) is smaller, but not
// below the minimum.
QSize firstWindowSize(QSize available);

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

 private:
  void buildFileMenu();
  engine::MethodChannel& addChannel(const QString& name);

  engine::BinaryMessenger& messenger_;
  QMenu* fileMenu_ = nullptr;
  QAction* closeItem_ = nullptr;
  QPointer<QWidget> focusBeforeMenu_;
  std::vector<std::unique_ptr<engine::MethodChannel>> channels_;
};

}  // namespace orlimar
