#pragma once

// The viewer's chrome over its pages: the top bar (back, the day-and-time
// pill, the more button; in landscape one row of pills that also carries the
// actions), the portrait bottom toolbar (share, the info and slideshow
// pill, delete), and the previous and next arrows. All of it fades in and
// out together with the viewer's chrome flag over 180 ms; hidden, it takes
// no clicks (they reach the page) and no keyboard focus. A button keeps the
// keyboard focus across a change of bar (portrait to landscape) through its
// action. The bars know the viewer only through ViewerBarsHost: they sit on
// its widget and, whenever that repaints, re-read its state. UI thread only.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "engine/async/future.h"
#include "engine/ui/animation_controller.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/bridge_records.h"

class QGraphicsOpacityEffect;

namespace orlimar {

class VaultActionButton;
class ViewerActions;
class ViewerImagePage;
class ViewerRetryCard;

// The buttons that take keyboard focus.
enum class ViewerToolbarAction { back, more, properties, share, remove, slideshow };

// The colours of the chrome for the current brightness: icons and text, the
// thin outline and the translucent fill of buttons and pills.
QColor viewerChromeInk();
QColor viewerChromeStroke();
QColor viewerChromeFill();

// The backdrop's opacity (and the bars'): fades out as a dismiss drag
// nears 400 px or a closing pinch nears 0.3 of the start.
double viewerBackgroundOpacity(double dragDy, double pinchScale);
// How far feedback cards keep from the bottom edge: nothing while the bars
// are hidden; else the portrait toolbar (60), the bottom inset, and 68 for
// the film strip under a photo while the info panel is closed.
double viewerFeedbackBottomInset(bool chromeVisible, bool landscape, double safeBottom, bool currentIsImage,
                                 double infoPosition);
// A screen wider than tall; a square one is portrait.
bool viewerIsLandscape(QSize size);

// What the bars show of the viewer at one moment.
struct ViewerBarsState {
  std::optional<VaultItem> item;  // on screen; none while it loads
  qint64 index = 0;
  qint64 count = 0;
  bool chromeVisible = true;
  bool slideshowRunning = false;
  bool zoomed = false;  // the current photo is zoomed in: no arrows
  double dragDy = 0;    // a dismiss drag's offset and a closing pinch's scale fade the bars
  double pinchScale = 1;
  // A route lies over the viewer (a menu such as the share choices, a
  // dialog): a share waiting on it shows no spinner.
  bool covered = false;
};

// The viewer as the bars see it: the widget they sit on, its state, and the
// commands of the back button and the arrows.
class ViewerBarsHost {
 public:
  virtual ~ViewerBarsHost() = default;
  // The bars are its children and follow its size and repaints.
  virtual QWidget& barsWidget() = 0;
  virtual ViewerBarsState barsState() const = 0;
  // The share button also offers a choice (a long press or right click).
  virtual bool sharesWithChoice() const = 0;
  virtual bool barsInteractive() const = 0;
  virtual void closeFromBars() = 0;
  virtual void stepFromBars(int delta) = 0;
};

class ViewerBars final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kButtonSize = 44;
  static constexpr int kChromeWidth = 620;
  static constexpr int kPillMaxWidth = 220;
  static constexpr int kToolbarHeight = 60;
  static constexpr std::chrono::milliseconds kFade{180};

  // Call refresh() whenever the page on screen changes.
  ViewerBars(ViewerBarsHost& host, ViewerActions& actions);
  ~ViewerBars() override;

  // The info panel's seam: its toggle and its position (0 closed … 1 open).
  // Without a toggle the bars show no info button.
  void setInfoPanel(std::function<void()> toggle, std::function<double()> position);

  // Re-reads the viewer's state now (also done after each repaint).
  void refresh();

  QWidget* topBar() const { return top_; }
  // The portrait toolbar band; nullptr in landscape or without an item.
  QWidget* bottomBar() const { return bottom_; }
  QWidget* previousArrow() const { return prev_; }
  QWidget* nextArrow() const { return next_; }
  // The button of an action now shown, else nullptr.
  VaultActionButton* button(ViewerToolbarAction action) const;
  // The share and slideshow buttons' anchors (menus and hints).
  QWidget* shareAnchor() const;
  QWidget* slideshowAnchor() const;

  // The chrome's fade, 0 hidden … 1 shown.
  double chromeOpacity() const { return fade_.value(); }
  // The measured height of the top bar (0 until measured).
  double headerHeight() const { return headerHeight_; }
  double feedbackBottomInset() const;
  bool landscape() const;
  // Grows whenever a long press opened a menu: every button is made anew.
  int remountGeneration() const { return remountGen_; }

  // A motion photo's page carries the labelled badge at its top left; a
  // photo page whose original failed shows the retry card above the bars.
  void decoratePage(ViewerImagePage* page, const VaultItem& item);

 signals:
  void headerHeightChanged(double height);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Shape {
    bool landscape = false;
    bool hasItem = false;
    bool pauseOnly = false;
    bool hasMore = false;
    bool slideshow = false;
    bool remove = false;
    bool share = false;
    bool info = false;
    int generation = 0;
    bool operator==(const Shape&) const = default;
  };
  Shape currentShape() const;
  void rebuild(const Shape& shape);
  void update();
  void layout();
  void measureHeader();
  void scheduleRefresh();
  void syncRetry(ViewerImagePage* page);
  void applyChrome();
  std::function<void()> remountAfter(std::function<void()> onLongPress);

  VaultActionButton* makeButton(ViewerToolbarAction action, int kind, VaultGlyph glyph, const QString& label,
                                std::function<void()> press, std::function<void()> secondary = {}, int size = 22);
  QWidget* pill(QWidget* parent, std::initializer_list<QWidget*> children);
  QWidget* slideshowButton(bool pauseOnly);
  QWidget* infoButton();
  QWidget* shareButton(int kind);
  QWidget* deleteButton(int kind);
  QWidget* moreButton(int kind);
  QWidget* backButton(int kind);
  // The parts of a rebuild: the top bar, the portrait toolbar, an arrow and
  // the first-time hints on the buttons just made.
  QWidget* buildTopBar(const Shape& shape);
  QWidget* buildToolbar(const Shape& shape);
  QWidget* arrow(bool previous);
  void offerHints();

  ViewerBarsHost& host_;
  QWidget& widget_;
  ViewerActions& actions_;
  std::function<void()> toggleInfo_;
  std::function<double()> infoPosition_;
  std::optional<Shape> shape_;
  QPointer<QWidget> top_;
  QPointer<QWidget> bottom_;
  QPointer<QWidget> prev_;
  QPointer<QWidget> next_;
  QPointer<QWidget> datePill_;
  QPointer<QWidget> shareAnchor_;
  QPointer<QWidget> slideAnchor_;
  QHash<int, QPointer<VaultActionButton>> buttons_;
  // The photo pages watched for a failed original, with their cards.
  QHash<ViewerImagePage*, QPointer<ViewerRetryCard>> retryCards_;
  // The press actions of the buttons, taken away while a command blocks them.
  QHash<int, std::function<engine::Future<void>()>> pressActions_;
  engine::AnimationController fade_;
  // The bars are shown: the chrome is visible or still fading out.
  bool live_ = true;
  double headerHeight_ = 0;
  int remountGen_ = 0;
  bool refreshQueued_ = false;
  bool refreshing_ = false;
};

}  // namespace orlimar
