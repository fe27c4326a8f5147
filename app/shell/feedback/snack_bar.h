#pragma once

// Short messages at the bottom of the window: the bar messenger that shows
// one bar at a time, the application's bar (frosted or solid), its tones,
// where it sits and how tall its message may grow, and the feedback state
// that tells other views whether a bar is on screen.
//
//   showVaultSnack(this, texts.saved());                                // neutral, 4 s
//   showVaultSnack(this, texts.openFailed(), {.tone = VaultFeedbackTone::error});   // 8 s
//   auto handle = showVaultSnack(this, texts.duplicated(),
//                                {.action = SnackAction{texts.undo(), [this] { undo(); }}});
//   handle.closed().then(this, [](SnackClosedReason reason) { ... });
//
// Every view finds its messenger with SnackMessenger::of(view): the nearest
// one provided above it (a route that shows its bars inside itself provides
// its own with SnackMessenger::provide), else the window's, which lives on
// the window's outermost overlay and shows its bars in the overlay's bar
// layer. Everything here runs on the UI thread.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "shell/kit/kit_glyphs.h"

#include <QColor>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>

namespace orlimar {

namespace engine {
class AnimationController;
}

class SnackMessenger;

// ---- Tones ------------------------------------------------------------------------

enum class VaultFeedbackTone { neutral, info, success, error };

// "VaultFeedbackTone.neutral" …
QString toString(VaultFeedbackTone tone);
// The icon before a message (none for neutral) and its colour.
VaultGlyph feedbackToneGlyph(VaultFeedbackTone tone);
QColor feedbackToneColor(VaultFeedbackTone tone);
// 8 s for error, 4 s for every other tone.
std::chrono::milliseconds feedbackDisplayTime(VaultFeedbackTone tone);

// The feedback colours by brightness.
QColor feedbackInk();         // 0xFF14171D / 0xFFECEFF6
QColor feedbackRed();         // 0xFFA22828 / 0xFFFF9B9B
QColor feedbackBarSurface();  // 0xFFEBEDF1 / 0xFF20262F
QColor feedbackCloseColor();  // 0xFF4E5868 / 0xFFB0B8C7

// ---- Feedback state ---------------------------------------------------------------------

// Per messenger: whether a bar is on screen or about to be. It turns true at
// once when a bar is requested (prepare), stays true while any bar content is
// mounted, and turns false in the first frame after the last content is gone.
class FeedbackState {
 public:
  FeedbackState();
  ~FeedbackState();
  FeedbackState(const FeedbackState&) = delete;
  FeedbackState& operator=(const FeedbackState&) = delete;

  bool value() const { return published_.value(); }
  engine::Subscription listen(std::function<void(bool)> listener);
  int presenceCount() const { return presence_; }
  bool pending() const { return pending_; }

  void prepare();
  void attach();
  void detach();

 private:
  void schedule();
  void reevaluate();

  int presence_ = 0;
  bool pending_ = false;
  bool queued_ = false;
  engine::ValueNotifier<bool> published_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The feedback state of the nearest messenger of context.
FeedbackState* vaultFeedbackVisible(const QWidget* context);

// ---- The messenger ------------------------------------------------------------------------

// Why a bar closed.
enum class SnackClosedReason {
  action,   // its action was pressed
  dismiss,  // its close button was pressed
  hide,     // the program hid it (with its exit animation)
  remove,   // the program removed it at once, or cleared the queue
  timeout,  // its display time ended
};

struct SnackAction {
  QString label{};
  std::function<void()> onPressed{};
};

// One bar as the messenger shows it.
struct SnackBar {
  // Makes the bar's content when the bar comes on screen; the content lives
  // exactly while the bar is on screen.
  std::function<QWidget*(SnackMessenger& messenger, QWidget* bar)> content{};
  QColor background = Qt::transparent;  // transparent: the content paints everything
  bool elevated = false;                // the messenger's default shadow
  QMargins margin{};                    // around the bar, inside the host
  QMargins padding{};                   // around the content
  std::optional<SnackAction> action{};  // the messenger's action slot
  bool showCloseIcon = false;
  QColor closeIconColor{};
  std::chrono::milliseconds duration{4000};
  bool persist = false;             // stays until closed by someone
  std::function<void()> onVisible;  // the entrance has finished
};

namespace detail {
struct SnackEntry;
}

// The handle of one bar.
class SnackBarHandle {
 public:
  SnackBarHandle() = default;
  explicit SnackBarHandle(std::shared_ptr<detail::SnackEntry> entry) : entry_(std::move(entry)) {}

  bool isValid() const { return entry_ != nullptr; }
  // Completes with the reason once the bar has closed (for a hidden bar,
  // after its exit animation).
  engine::Future<SnackClosedReason> closed() const;
  // True once closing has begun or the bar has closed.
  bool isClosing() const;
  bool isOnScreen() const;
  // The bar's entrance and exit animation (0 out, 1 in); null while queued.
  const engine::AnimationController* animation() const;
  // The bar's widget while on screen.
  QWidget* widget() const;
  // Hides the bar when it is on screen, takes it out of the queue otherwise.
  void close(SnackClosedReason reason = SnackClosedReason::hide) const;
  // Runs callback synchronously when the bar closes (at once with the reason
  // when it has closed already), before closed() completes.
  void whenClosed(std::function<void(SnackClosedReason)> callback) const;

  friend bool operator==(const SnackBarHandle& a, const SnackBarHandle& b) { return a.entry_ == b.entry_; }

 private:
  friend class SnackMessenger;
  std::shared_ptr<detail::SnackEntry> entry_;
};

class SnackMessenger : public QObject {
  Q_OBJECT

 public:
  // Shows its bars at the bottom of host (in the bar layer when host is an
  // engine::Overlay); lives as long as host.
  explicit SnackMessenger(QWidget* host);
  ~SnackMessenger() override;

  // The nearest messenger provided above context, else the window's.
  static SnackMessenger* of(const QWidget* context);
  // A messenger for host, provided to host's descendants.
  static SnackMessenger* provide(QWidget* host);

  QWidget* host() const { return host_.data(); }

  // Queues the bar; it shows when the bars before it have closed.
  SnackBarHandle show(SnackBar bar);
  SnackBarHandle current() const;
  int queueLength() const { return static_cast<int>(queue_.size()); }

  void hideCurrent(SnackClosedReason reason = SnackClosedReason::hide);
  void removeCurrent(SnackClosedReason reason = SnackClosedReason::remove);
  // Drops the queued bars and hides the current one.
  void clear();

  FeedbackState& feedback() { return feedback_; }
  // Places the current bar again (its content changed its size).
  void placeCurrent();

  // State of other feedback pieces kept per messenger; it goes with it.
  template<typename T>
  T& attachment() {
    auto& slot = attachments_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 signals:
  void currentChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class SnackBarHandle;
  void presentNext();
  void finish(std::shared_ptr<detail::SnackEntry> entry, SnackClosedReason reason);
  void beginHide(std::shared_ptr<detail::SnackEntry> entry, SnackClosedReason reason);
  void takeOut(std::shared_ptr<detail::SnackEntry> entry, SnackClosedReason reason);

  QPointer<QWidget> host_;
  std::deque<std::shared_ptr<detail::SnackEntry>> queue_;  // front: on screen (or entering)
  FeedbackState feedback_;
  std::map<std::type_index, std::shared_ptr<void>> attachments_;
  engine::Subscription insetsSub_;
  engine::Subscription chromeSub_;
};

// ---- Placement --------------------------------------------------------------------------------

// Room kept free at the bottom of a page for its bars: the shell wraps its
// page in it (the bottom capsule's area, 0 while the sidebar shows). Bars
// shown while that page is the current page stay above it.
class VaultFeedbackInsets : public QObject {
  Q_OBJECT

 public:
  // The insets of scaffold (created on first use).
  static VaultFeedbackInsets* provide(QWidget* scaffold, double bottom = 0);
  void setBottom(double bottom);
  double bottom() const { return bottom_; }
  QWidget* scaffold() const { return scaffold_.data(); }

  // The bottom of the insets whose page is the nearest page of context:
  // context lies inside that page, or context is outside every page (a bar)
  // and that page is its window's current page. 0 otherwise.
  static double bottomOf(const QWidget* context);
  // Notifies after every change of any insets.
  static engine::ValueNotifier<quint64>& changes();

 private:
  explicit VaultFeedbackInsets(QWidget* scaffold);
  QPointer<QWidget> scaffold_;
  double bottom_ = 0;
};

// The margin around a bar: 15 at the sides, 5 on top, and at the bottom the
// larger of bottomInset and the bottom-chrome inset, plus 10.
QMargins feedbackBarMargin(double bottomInset = 0);
// The height a bar's message may use in context's window.
double feedbackAvailableHeight(const QWidget* context, double bottomInset = 0);

// ---- Pieces of a bar -----------------------------------------------------------------------------

// The frosted panel of bars and hints: radius 14, the content behind blurred
// with strength `blur` (while the frosted style is on), a fill (by default
// the bar surface at 0.88 while frosted, opaque otherwise), a 1-pixel border
// (by default P::surfaceEdge()) and the padding inside it around the child.
struct FrostedShellStyle {
  double blur = 24;
  QColor borderColor{};  // invalid: P::surfaceEdge()
  QColor color{};        // invalid: the bar surface
};
class FrostedShell : public QWidget {
 public:
  FrostedShell(QWidget* child, const QMargins& padding, FrostedShellStyle style = {}, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  const FrostedShellStyle& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* child_;
  FrostedShellStyle style_;
  engine::Subscription themeSub_;
};
FrostedShell* frostedShell(QWidget* child, const QMargins& padding, FrostedShellStyle style = {});

// The message row: the tone's icon (none for neutral) moved down 1 pixel,
// a gap, and the text taking the free width, aligned at their tops.
struct FeedbackMessageStyle {
  int iconSize = 21;
  int spacing = 10;
  std::optional<QFont> font{};    // none: the body text of the theme
  std::optional<QColor> color{};  // none: the ink colour
  double lineHeight = 1.45;
};
class FeedbackMessage : public QWidget {
  Q_OBJECT

 public:
  FeedbackMessage(const QString& message, VaultFeedbackTone tone, FeedbackMessageStyle style = {},
                  QWidget* parent = nullptr);

  QString message() const { return message_; }
  VaultFeedbackTone tone() const { return tone_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;
  QString message_;
  VaultFeedbackTone tone_;
  FeedbackMessageStyle style_;
  engine::Subscription themeSub_;
};

// The scrolling body of a bar's message, limited to the height the window
// leaves for it (feedbackAvailableHeight minus `reserved`, never below 0).
// Once its content overflows it shows its scrollbar, takes keyboard focus
// and scrolls with Page Up/Down and the arrow keys.
class FeedbackBody : public QScrollArea {
  Q_OBJECT

 public:
  FeedbackBody(QWidget* content, double reservedHeight, double bottomInset, QWidget* parent = nullptr);

  bool isScrollable() const { return scrollable_; }
  QWidget* content() const { return content_; }
  // Recomputes the height limit (the window or the insets changed).
  void updateLimit();
  void setReservedHeight(double reserved);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The height at width were `reserved` the room kept for the rest (a layout
  // weighing another arrangement asks this without changing the body).
  int heightForWidth(int width, double reserved) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void checkOverflow();
  void setScrollable(bool scrollable);

  QWidget* content_;
  QWidget* frame_;
  double reserved_;
  double bottomInset_;
  bool scrollable_ = false;
  bool recheckQueued_ = false;
  QPointer<QWidget> window_;
  engine::Subscription insetsSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Counts a bar's content into its messenger's feedback state while it lives.
class FeedbackPresence : public QWidget {
 public:
  FeedbackPresence(QWidget* child, SnackMessenger* messenger, QWidget* parent = nullptr);
  ~FeedbackPresence() override;

 private:
  QPointer<SnackMessenger> messenger_;
};

// Calls onMount when made and onDispose when destroyed; shows its child.
class FeedbackPresentation : public QWidget {
 public:
  FeedbackPresentation(QWidget* child, std::function<void()> onMount, std::function<void()> onDispose,
                       QWidget* parent = nullptr);
  ~FeedbackPresentation() override;

 private:
  std::function<void()> onDispose_;
};

// ---- The application's bar -----------------------------------------------------------------------

struct VaultSnackOptions {
  std::optional<SnackAction> action{};
  double bottomInset = 0;
  // Wraps the finished content (owned failures use it).
  std::function<QWidget*(QWidget* content)> contentWrapper{};
  // Replaces the close button's default (hiding the current bar).
  std::function<void()> onClose{};
  VaultFeedbackTone tone = VaultFeedbackTone::neutral;
};

// The bar of a message, in the frosted look while the frosted style is on
// (chosen now), else the solid look.
SnackBar vaultSnackBar(const QString& message, VaultSnackOptions options = {});

struct VaultSnackRequest {
  std::optional<SnackAction> action{};
  double bottomInset = 0;
  VaultFeedbackTone tone = VaultFeedbackTone::neutral;
};
// Queues the bar of message on context's messenger; nothing shown or queued
// is removed. An invalid handle when context has no window.
SnackBarHandle showVaultSnack(QWidget* context, const QString& message, VaultSnackRequest request = {});

}  // namespace orlimar
