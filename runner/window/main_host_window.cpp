#include "window/main_host_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/platform_views.h"
#include "map/location_channel.h"
#include "map/map_channel.h"
#include "map/map_view.h"
#include "services/clipboard_service.h"
#include "services/photo_optimizer_service.h"
#include "services/recovery_kit_bridge.h"
#include "services/redact_service.h"
#include "services/thumb_bridge.h"
#include "services/video_meta_service.h"
#include "shell/frame/desktop_exit.h"
#include "shell/kit/theme.h"
#include "video/video_channel.h"
#include "window/desktop_lock_bridge.h"
#include "shell/frame/host_window_channels.h"
#include "window/host_channels.h"
#include "window/icloud_channel.h"
#include "window/sync_network_bridge.h"

namespace orlimar {

namespace {
// Room for the window manager's title bar and borders, which are not known
// before the window is mapped.
constexpr QSize kFrameAllowance(16, 48);

QSize roomFor(QSize available) { return (available - kFrameAllowance).expandedTo(QSize(1, 1)); }
}  // namespace

QSize minimumWindowSize(QSize available) { return kMinimumWindowSize.boundedTo(roomFor(available)); }

QSize firstWindowSize(QSize available) {
  return kFirstWindowSize.boundedTo(roomFor(available)).expandedTo(minimumWindowSize(available));
}

QRect fittedClientGeometry(const QRect& available, const QRect& frame, const QRect& client, QSize minimum) {
  if (available.contains(frame)) return client;
  const int left = client.left() - frame.left();
  const int top = client.top() - frame.top();
  const int extraW = frame.width() - client.width();
  const int extraH = frame.height() - client.height();
  const QSize size = client.size().boundedTo(available.size() - QSize(extraW, extraH)).expandedTo(minimum);
  const QSize frameSize = size + QSize(extraW, extraH);
  const int x = std::max(available.left(), std::min(frame.left(), available.right() + 1 - frameSize.width()));
  const int y = std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frameSize.height()));
  return QRect(QPoint(x + left, y + top), size);
}

MainHostWindow::MainHostWindow(engine::BinaryMessenger& messenger, const std::function<void(QWidget*)>& appEntry,
                               QWidget* parent)
    : QMainWindow(parent), messenger_(messenger) {
  // The application's exit guard decides; it quits once unsaved work allows.
  requestTermination = [] { requestApplicationExit(); };
  setObjectName(QStringLiteral("MainHostWindow"));
  setWindowTitle(QStringLiteral("Orlimar"));
  const QScreen* screen = this->screen();
  setMinimumSize(screen ? minimumWindowSize(screen->availableGeometry().size()) : kMinimumWindowSize);
  resize(screen ? firstWindowSize(screen->availableGeometry().size()) : kFirstWindowSize);

  // 1. App goes into the window; the window keeps its own size.
  const QSize size = this->size();
  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("AppRoot"));
  setCentralWidget(content);
  if (appEntry) appEntry(content);
  resize(size);

  // 2. The platform ports are linked into App directly, so no plug-in needs
  //    registering at run time.

  // 3. Distribution.
  addChannel(distribution_channel::name.toString()).setMethodCallHandler(&handleDistributionCall);

  // 4. The vault folder access bridge (orlimar/vault_location) exists only in
  //    sandboxed store builds, which Linux never is: plain folder paths stay
  //    reachable, and "capabilities" answers "ready" false.

  // 5. File menu with Close Window, in the theme's colours.
  buildFileMenu();
  styleMenus();
  themeSub_ = P::listen([this] { styleMenus(); });

  // 6. Window menu.
  WindowMenuTargets targets{fileMenu_, closeItem_, this};
  addChannel(window_menu_channel::name.toString()).setMethodCallHandler([targets](engine::MethodCall call) {
    return handleWindowMenuCall(targets, std::move(call));
  });

  // 7. Pointer settings.
  addChannel(pointer_settings_channel::name.toString()).setMethodCallHandler(&handlePointerSettingsCall);

  // 8. The network path, from NetworkManager on the system bus.
  new SyncNetworkBridge(messenger_, QDBusConnection::systemBus(), this);

  // 9. Desktop lock cover (owned by the window).
  new DesktopLockBridge(this, messenger_, makeSystemLockSignals(), this);

  // 10. iCloud Drive, answered as a machine without an iCloud container.
  addChannel(icloud_channel::name.toString()).setMethodCallHandler(&handleICloudCall);

  // 11. The system clipboard, for pasting files and pictures into the vault.
  addChannel(clipboard_channel::name.toString()).setMethodCallHandler(&handleClipboardCall);

  // 12. Facts about a video: rotation, frame rate, camera, codec, duration.
  addChannel(video_meta_channel::name.toString()).setMethodCallHandler(&handleVideoMetaCall);

  // 13. The native map view (platform view orlimar/mkmap), one channel per view.
  map::registerMapViewFactory(engine::PlatformViews::shared(), messenger_);

  // 14. Map services without a visible map: place search, place names, snapshots.
  addChannel(map_services_channel::name.toString()).setMethodCallHandler(&map::handleMapCall);

  // The device position, from GeoClue on the system bus where it runs.
  new map::LocationChannel(messenger_, QDBusConnection::systemBus(), this);

  // 15. Metadata removal from shared copies.
  addChannel(redact_channel::name.toString()).setMethodCallHandler(&handleRedactCall);

  // 16. Thumbnail pixels of photos.
  addChannel(thumb_channel::name.toString()).setMethodCallHandler(&ThumbBridge::handle);

  // 17. Re-encoding photos smaller without visible change.
  addChannel(photo_optimizer_channel::name.toString()).setMethodCallHandler(&handlePhotoOptimizerCall);

  // 18. Video compression; the handler holds the service for the channel's life.
  engine::MethodChannel& video = addChannel(video_compression_channel::name.toString());
  video.setMethodCallHandler([service = std::make_shared<video::VideoCompressionChannel>(video)](
                                 engine::MethodCall call) { return service->handle(std::move(call)); });

  // 19. Recovery kit; the handler holds the bridge for the channel's life.
  addChannel(recovery_kit_channel::name.toString())
      .setMethodCallHandler([kit = std::make_shared<RecoveryKitBridge>(this)](engine::MethodCall call) {
        return kit->handle(std::move(call));
      });
}

MainHostWindow::~MainHostWindow() {
  // The map views' factory talks on this window's messenger.
  engine::PlatformViews::shared().registerViewFactory(map_view_channel::viewType.toString(), {});
}

engine::MethodChannel& MainHostWindow::addChannel(const QString& name) {
  channels_.push_back(std::make_unique<engine::MethodChannel>(name, messenger_));
  return *channels_.back();
}

void MainHostWindow::buildFileMenu() {
  fileMenu_ = menuBar()->addMenu(QStringLiteral("File"));
  fileMenu_->setObjectName(QStringLiteral("FileMenu"));
  closeItem_ = fileMenu_->addAction(QStringLiteral("Close Window"));
  closeItem_->setObjectName(QStringLiteral("CloseWindowAction"));
  closeItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  closeItem_->setShortcutContext(Qt::ApplicationShortcut);
  connect(closeItem_, &QAction::triggered, this, [this] { close(); });

  // Escape closes the menu into the menu bar's keyboard navigation, which
  // keeps the focus, and with it the content's shortcuts, until a second
  // Escape. The focus goes back to where it was at once.
  connect(fileMenu_, &QMenu::aboutToShow, this, [this] { focusBeforeMenu_ = QApplication::focusWidget(); });
  connect(fileMenu_, &QMenu::aboutToHide, this, [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // The window's own focus child counts too: it may not be active yet.
          if (!menuBar()->hasFocus() && focusWidget() != menuBar()) return;
          QWidget* target =
              focusBeforeMenu_ && focusBeforeMenu_ != menuBar() ? focusBeforeMenu_.data() : centralWidget();
          if (target) target->setFocus(Qt::PopupFocusReason);
        },
        Qt::QueuedConnection);
  });
}

void MainHostWindow::styleMenus() {
  QPalette palette = menuBar()->palette();
  for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Button}) palette.setColor(role, P::ink());
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
    palette.setColor(role, P::text());
  palette.setColor(QPalette::Base, P::slate2());
  palette.setColor(QPalette::Highlight, P::selection());
  palette.setColor(QPalette::HighlightedText, P::text());
  palette.setColor(QPalette::Mid, P::line());
  palette.setColor(QPalette::Dark, P::line());
  menuBar()->setPalette(palette);
  menuBar()->setAutoFillBackground(true);
  QPalette menu = palette;
  menu.setColor(QPalette::Window, P::slate2());
  menu.setColor(QPalette::Button, P::slate2());
  fileMenu_->setPalette(menu);
}

bool MainHostWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
      if (!firstFrameFitted_) fitFirstFrame();
      break;
    case QEvent::WindowActivate:
      // The window manager places a new window after framing it, so the
      // first frame is fitted again at every move until the window has the
      // keyboard; after that every move is the user's.
      if (!firstFrameFitted_) {
        fitFirstFrame();
        firstFrameFitted_ = frameGeometry() != geometry();
      }
      break;
    default:
      break;
  }
  return QMainWindow::event(event);
}

void MainHostWindow::fitFirstFrame() {
  // The frame is known once the window manager has put its decorations
  // around the window; before that the two geometries are the same.
  if (!isVisible() || frameGeometry() == geometry()) return;
  const QScreen* screen = this->screen();
  if (!screen) return;
  setMinimumSize(minimumWindowSize(screen->availableGeometry().size()));
  const QRect fitted = fittedClientGeometry(screen->availableGeometry(), frameGeometry(), geometry(), minimumSize());
  if (fitted != geometry()) setGeometry(fitted);
}

void MainHostWindow::closeEvent(QCloseEvent* event) {
  // Every close request goes through requestTermination; the window stays
  // open unless the application really quits. The quit itself closes every
  // window once the exit guard has agreed.
  if (applicationExitAgreed()) {
    event->accept();
    return;
  }
  event->ignore();
  if (requestTermination) requestTermination();
}

}  // namespace orlimar
