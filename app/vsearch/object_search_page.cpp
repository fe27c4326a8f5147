/*
 * Lets the user pick an object in a photo by tapping a detection, tapping elsewhere or dragging a
 * rectangle, and returns the choice through the route. Canvas turns pointer input into calls on
 * the page, which keeps the prompt (index, box or point) and asks the segmenter for outline
 * levels, showing plain rectangles when it has none. Handlers then call refresh(), which derives
 * the status, lays out the bars by hand and gives the canvas a new painter. Detections, encoding
 * and segmenter arrive asynchronously, so continuations recheck the page before touching it, and
 * gestureGen_ voids presses older than a cancel.
 */
#include "vsearch/object_search_page.h"

#include "engine/async/awaitable.h"
#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "gallery_commands/gallery_bar_glyphs.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "settings/diag.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Masks scored below this are dropped in deriveLevels.
constexpr double kMinIou = 0.55;
// Two masks whose bounding boxes overlap by more than this count as one level, and the better
// scored one stays.
constexpr double kSameLevelIou = 0.95;
// In image pixels, not screen pixels: at a scale of 0.25 a box of 12 is 3 screen pixels wide. Both
// sides must reach it.
constexpr double kMinBox = 12;
// Up to this zoom the photo counts as unzoomed and a drag draws a box; above it a drag pans.
constexpr double kZoomStill = 1.001;
// A gesture that ends between 1 and this zoom is put back to exactly 1.
constexpr double kSnapBelow = 1.05;
constexpr double kMaxZoom = 8.0;
// Heights and widths here are in widget pixels of the page or its frame and choose between the
// layouts in layoutFrame.
constexpr int kCompactHeight = 280;
constexpr int kNarrowWidth = 600;
constexpr int kTwoRowWidth = 400;
constexpr int kBarGap = 8;
// Below this the narrow bottom bar lets the submit button shrink.
constexpr int kMinFieldWidth = 160;

QRectF rectOf(const DetectedBox& box) { return QRectF(QPointF(box.left, box.top), QPointF(box.right, box.bottom)); }

// All four edges count, so a tap on an edge shared by two boxes hits both, and onTap then decides
// by area.
bool containsInclusive(const DetectedBox& box, QPointF p) {
  return p.x() >= box.left && p.x() <= box.right && p.y() >= box.top && p.y() <= box.bottom;
}

// A corner-bracket viewfinder, the idle mark of the status indicator.
const VaultGlyph& viewfinderGlyph() {
  // Built on first use and shared by every later call, which is why a reference can be returned.
  static const VaultGlyph glyph = VaultGlyph::lineDrawing([](QPainter& p) {
    QPainterPath path;
    path.moveTo(4, 9), path.lineTo(4, 4), path.lineTo(9, 4);
    path.moveTo(15, 4), path.lineTo(20, 4), path.lineTo(20, 9);
    path.moveTo(20, 15), path.lineTo(20, 20), path.lineTo(15, 20);
    path.moveTo(9, 20), path.lineTo(4, 20), path.lineTo(4, 15);
    p.drawPath(path);
    p.drawEllipse(QPointF(12, 12), 3, 3);
  });
  return glyph;
}

// A cross in a circle: the clear-selection icon.
const VaultGlyph& clearGlyph() {
  static const VaultGlyph glyph = VaultGlyph::lineDrawing([](QPainter& p) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawLine(QPointF(9, 9), QPointF(15, 15));
    p.drawLine(QPointF(15, 9), QPointF(9, 15));
  });
  return glyph;
}

// Callers set the accessible name before this, since the event only says that the name changed.
void announce(QWidget* widget) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

// ---- the pieces of the frame -------------------------------------------------------------------

// The image area: draws the photo and the overlay and turns pointer input into taps, box drags,
// pans and zooms.
class ObjectSearchPage::Canvas : public QWidget {
 public:
  explicit Canvas(ObjectSearchPage& page) : QWidget(&page), page_(page) {
    setObjectName(QStringLiteral("objectSearchImage"));
    // Qt does not clear the background with this attribute, so paintEvent has to cover every pixel
    // itself and starts with a black fill.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Move events then arrive only while a button is held, so plain hovering costs nothing.
    setMouseTracking(false);
    setAccessibleName(texts().objectSearch());
    longPressTimer_.setSingleShot(true);
    longPressTimer_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(&longPressTimer_, &QTimer::timeout, this, [this] { onLongPress(); });
    grabGesture(Qt::PinchGesture);
  }

  // Asks for a repaint only when the new painter can look different from the last one. Before the
  // first painter there is nothing to compare with, so that call always updates.
  void setPainter(const ObjectSearchPainter& painter) {
    if (!painted_ || painter.shouldRepaint(*painted_)) update();
    painted_ = painter;
  }

  // Called by cancelGesture. Forgetting the press makes the rest of a button hold do nothing:
  // later moves and the release find no press_ and return.
  void dropPointer() {
    longPressTimer_.stop();
    press_.reset();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (width() <= 0 || height() <= 0 || page_.sourceLost_) return;
    // Built afresh instead of reusing painted_, so a repaint asked for elsewhere, as after the
    // detections arrive, shows the page's present state.
    const ObjectSearchPainter painter = page_.painter();
    painted_ = painter;
    painter.paint(p, size());
  }

  void resizeEvent(QResizeEvent*) override { page_.relayoutImage(size()); }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    if (!page_.canInteract()) return;
    // The generation is stored with the press. cancelGesture raises gestureGen_, after which this
    // press no longer matches and its moves and release are ignored.
    press_ = Press{event->position(), page_.gestureGen_};
    longPressTimer_.start();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!press_ || press_->gen != page_.gestureGen_) return;
    const QPointF pos = event->position();
    // Once a long press has begun a box, moves stretch it at any zoom and skip the drag and pan
    // logic below.
    if (press_->longPress) {
      if (page_.canInteract()) page_.updateBox(pos);
      return;
    }
    if (!press_->scaling) {
      // Short movement still counts as a tap. With a drag distance of 10, a move of 4 across and 5
      // down measures 9 and returns here.
      if ((pos - press_->at).manhattanLength() < QApplication::startDragDistance()) return;
      longPressTimer_.stop();
      if (!page_.canInteract()) return;
      press_->scaling = true;
      // Starts from the point where the button went down, not the current position, so the box
      // corner or pan origin does not lag by the drag distance.
      page_.onScaleStart(press_->at);
      // onScaleStart may refresh and lay out the frame; if that resizes the canvas, relayoutImage
      // cancels the gesture and empties press_, so it must be checked again before use.
      if (!press_ || press_->gen != page_.gestureGen_) return;
    }
    // One pointer and a scale of 1: the page either stretches the box or pans, and does not zoom.
    if (page_.canInteract()) page_.onScaleUpdate(pos, 1, 1);
  }

  // A second click is a second tap, not a press of its own.
  void mouseDoubleClickEvent(QMouseEvent*) override {}

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    longPressTimer_.stop();
    // Copied and cleared before the page is called, because finishBox and onScaleEnd can reach
    // dropPointer, which resets press_.
    const std::optional<Press> press = press_;
    press_.reset();
    if (!press || press->gen != page_.gestureGen_) return;
    if (press->longPress) {
      page_.finishBox();
    } else if (press->scaling) {
      page_.onScaleEnd();
    } else if (page_.canInteract() && !page_.gestureActive_) {
      // Reached only by a press that became neither a drag nor a long press, and while no other
      // gesture is active.
      page_.onTap(event->position());
    }
  }

  void wheelEvent(QWheelEvent* event) override {
    // Ctrl with the wheel zooms as two fingers would.
    if (!(event->modifiers() & Qt::ControlModifier) || event->angleDelta().y() == 0) return;
    event->accept();
    // Exponential, so equal steps forward and back cancel out. A usual wheel notch of 120 gives
    // 1.0015^120, about 1.197, and -120 gives about 0.835.
    page_.zoomBy(std::pow(1.0015, event->angleDelta().y()), event->position());
  }

  bool event(QEvent* event) override {
    if (event->type() == QEvent::NativeGesture) {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() == Qt::ZoomNativeGesture) {
        // The gesture reports an increment, so 0.1 becomes a factor of 1.1.
        page_.zoomBy(1 + gesture->value(), gesture->position());
        return true;
      }
    }
    return QWidget::event(event);
  }

 private:
  // One hold of the left button, with the position in canvas coordinates. At most one of scaling
  // and longPress is set, since each path checks the other first.
  struct Press {
    QPointF at;
    int gen = 0;
    bool scaling = false;
    bool longPress = false;
  };

  // Turns a still press into a box drawn from its starting point. This works when zoomed in too,
  // where an ordinary drag would pan instead.
  void onLongPress() {
    if (!press_ || press_->gen != page_.gestureGen_ || press_->scaling || !page_.canInteract()) return;
    page_.beginBox(press_->at, true);
    press_->gen = page_.gestureGen_;
    press_->longPress = true;
  }

  ObjectSearchPage& page_;
  std::optional<ObjectSearchPainter> painted_;
  std::optional<Press> press_;
  QTimer longPressTimer_;
};

// The focus node of the page: the content of the escape scope, which takes the keys the word field
// and the buttons leave alone.
class ObjectSearchPage::Frame : public QWidget {
 public:
  explicit Frame(ObjectSearchPage& page) : page_(page) {
    setObjectName(QStringLiteral("objectSearchFrame"));
    // The frame must be able to hold the focus itself, because handleFrameKey acts only while it
    // is the focus widget.
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    bool consumed = false;
    // The page decides whether the key was used; an unused key goes to the base class so that it
    // can travel on to the parent.
    page_.handleFrameKey(event, consumed);
    if (consumed)
      event->accept();
    else
      QWidget::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
  }

 private:
  ObjectSearchPage& page_;
};

// All seven hints in one place, only the current one shown, as high as the tallest one so the bar
// does not jump when the status changes. Announced when it changes.
class ObjectSearchPage::HintView : public QWidget {
 public:
  explicit HintView(QWidget* parent) : QWidget(parent), layout_(QFont(), 0, 3) {
    setObjectName(QStringLiteral("objectSearchHint"));
  }

  // The index is the numeric value of ObjectSelectionStatus, so it must stay within the seven
  // entries. The comparison is made before the fields are overwritten, and an unchanged hint is
  // neither repainted nor announced.
  void setHints(const std::array<QString, 7>& hints, int current) {
    const bool changed = hints != hints_ || current != current_;
    hints_ = hints;
    current_ = current;
    setAccessibleName(hints_[size_t(current_)]);
    if (changed) {
      update();
      announce(this);
    }
  }
  QString text() const { return hints_[size_t(current_)]; }

  // Measures all the hints at this width and adds 8 to the tallest, with 44 as the floor: a
  // tallest hint of 40.2 gives 41 + 8 = 49, one of 30 gives 44. It is const although it sets the
  // font, hence the mutable layout_.
  int heightFor(int width) const {
    layout_.setFont(kitFont(this, 13));
    double tallest = 0;
    for (const QString& hint : hints_) tallest = std::max(tallest, layout_.layout(hint, width).height());
    return std::max(44, int(std::ceil(tallest)) + 8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    layout_.setFont(kitFont(this, 13));
    const QSizeF size = layout_.layout(text(), width());
    // Centred vertically, because the view is usually taller than the current hint: a text 17 high
    // in a view of 49 starts at 16.
    layout_.draw(p, QPointF(0, (height() - size.height()) / 2), QColor(255, 255, 255, 230));
  }

 private:
  std::array<QString, 7> hints_;
  int current_ = 0;
  mutable KitTextLayout layout_;
};

// The status mark: a spinner while detecting, a filled check in the accent colour while something
// is selected, a dimmed viewfinder otherwise.
class ObjectSearchPage::Indicator : public QWidget {
 public:
  explicit Indicator(QWidget* parent) : QWidget(parent), spinner_(new CircularSpinner(16, 2, this)) {
    setObjectName(QStringLiteral("objectSearchIndicator"));
    spinner_->setColor(Qt::white);
    spinner_->hide();
  }
  void setStatus(ObjectSelectionStatus status) {
    status_ = status;
    spinner_->setVisible(status == ObjectSelectionStatus::detecting);
    update();
  }
  QSize sizeHint() const override { return QSize(24, 44); }

 protected:
  void resizeEvent(QResizeEvent*) override { spinner_->move((width() - 16) / 2, (height() - 16) / 2); }
  void paintEvent(QPaintEvent*) override {
    // The spinner is a child widget and draws itself, so no mark goes under it.
    if (status_ == ObjectSelectionStatus::detecting) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF mark((width() - 20) / 2.0, (height() - 20) / 2.0, 20, 20);
    // Both selected states share the check mark; the hint text is what tells a precise outline
    // from a fallback rectangle.
    if (status_ == ObjectSelectionStatus::selected || status_ == ObjectSelectionStatus::selectedFallback) {
      p.setPen(Qt::NoPen);
      p.setBrush(P::accent());
      p.drawEllipse(mark);
      glyphs::check().paint(p, mark.adjusted(4, 4, -4, -4), P::onBrass());
    } else {
      viewfinderGlyph().paint(p, mark, QColor(255, 255, 255, 140));
    }
  }

 private:
  CircularSpinner* spinner_;
  ObjectSelectionStatus status_ = ObjectSelectionStatus::instructions;
};

// The submit button: its label, or in the compact form a magnifier with the label as its tooltip.
// Its width is that of the longer of its two labels.
class ObjectSearchPage::SubmitButton : public FeedbackButtonBase {
 public:
  explicit SubmitButton(QWidget* parent) : FeedbackButtonBase(parent) {
    setObjectName(QStringLiteral("objectSearchSubmit"));
  }
  // layoutFrame must call this before it reads sizeHint() or minimumSizeHint(), as both depend on
  // these flags.
  void setForm(bool iconForm, bool mayShrink) {
    iconForm_ = iconForm;
    mayShrink_ = mayShrink;
    updateGeometry();
    update();
  }
  // The second label is not shown; it is kept so that sizeHint can reserve room for it.
  void setLabels(const QString& current, const QString& other) {
    other_ = other;
    setText(current);
    setToolTip(iconForm_ ? current : QString());
    setAccessibleName(current);
    updateGeometry();
    update();
  }
  bool iconForm() const { return iconForm_; }
  QSize sizeHint() const override {
    if (iconForm_) return QSize(44, 44);
    const QFontMetricsF metrics(kitFont(this, 15, 600));
    // Taking the wider label keeps the button and the field beside it from changing width when a
    // selection comes or goes. Labels of 58.3 and 90.6 give 91 + 32 = 123 in either state.
    const double label = std::max(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(other_));
    return QSize(int(std::ceil(label)) + 32, 44);
  }
  // When it may shrink, the label can go down to a width of 64 in all, and paintEvent shortens the
  // text with an ellipsis.
  QSize minimumSizeHint() const override { return mayShrink_ && !iconForm_ ? QSize(64, 44) : sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = isEnabled() ? P::accent() : QColor(255, 255, 255, 40);
    const QColor ink = isEnabled() ? P::onBrass() : QColor(255, 255, 255, 110);
    // The widget is 44 high but the pill only 40, which lines it up with the word field, placed 2
    // lower and 40 high.
    const QRectF r = QRectF(rect()).adjusted(0, 2, 0, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(hovered() || hasFocus() ? fill.lighter(110) : fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    if (iconForm_) {
      galleryGlyphs::search().paint(p, QRectF(r.center() - QPointF(10, 10), QSizeF(20, 20)), ink);
      return;
    }
    p.setFont(kitFont(this, 15, 600));
    p.setPen(ink);
    const QString shown = QFontMetricsF(p.font()).elidedText(text(), Qt::ElideRight, r.width() - 24);
    p.drawText(r, Qt::AlignCenter, shown);
  }

 private:
  QString other_;
  bool iconForm_ = false;
  bool mayShrink_ = false;
};

// ---- the page ---------------------------------------------------------------------------------

ObjectSearchPage::ObjectSearchPage(ObjectSearchPageParams params, QWidget* parent)
    : QWidget(parent),
      image_(std::move(params.image)),
      session_(std::move(params.session)),
      obtainSegmenter_(std::move(params.obtainSegmenter)),
      isAuthorized_(std::move(params.isAuthorized)) {
  setObjectName(QStringLiteral("objectSearchPage"));
  setAutoFillBackground(false);
  // An empty session stands in when the caller gives none, so the rest of the page can use
  // session_ without a null check.
  if (!session_) session_ = std::make_shared<ObjectQueryAnalysis>(QByteArray());

  frame_ = new Frame(*this);
  canvas_ = new Canvas(*this);
  // Moved under the frame, because layoutFrame places the canvas and the controls in the frame's
  // coordinates.
  canvas_->setParent(frame_);
  closeButton_ = makeFeedbackCloseButton(Qt::white, frame_);
  closeButton_->setObjectName(QStringLiteral("objectSearchClose"));
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { closePage(); });
  indicator_ = new Indicator(frame_);
  hint_ = new HintView(frame_);
  title_ = new KitText(QString(), frame_);
  title_->setObjectName(QStringLiteral("objectSearchTitle"));
  title_->setMaxLines(1);
  title_->setColor(Qt::white);
  clearIcon_ = new FeedbackIconButton(clearGlyph(), 22, frame_);
  clearIcon_->setObjectName(QStringLiteral("objectSearchClearIcon"));
  clearIcon_->setIconColor(Qt::white);
  connect(clearIcon_, &QAbstractButton::clicked, this, [this] { clearSelection(); });
  clearText_ = new FeedbackTextButton(QString(), frame_);
  clearText_->setObjectName(QStringLiteral("objectSearchClearText"));
  connect(clearText_, &QAbstractButton::clicked, this, [this] { clearSelection(); });
  field_ = new QLineEdit(frame_);
  field_->setObjectName(QStringLiteral("objectSearchField"));
  field_->setClearButtonEnabled(false);
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  submit_ = new SubmitButton(frame_);
  connect(submit_, &QAbstractButton::clicked, this, [this] { submit(); });
  scope_ = fillWithEscapeScope(
      this, frame_, [this] { cancelFromKeyboard(); }, field_);
  scope_->setAutofocus(false);
  frame_->setFocusProxy(nullptr);
  // Giving the page focus sends it to the frame, where Enter is handled.
  setFocusProxy(frame_);

  // Creation: the restored selection and the word.
  selIdx_ = session_->lastSelIdx();
  manual_ = session_->lastManual();
  point_ = session_->lastPoint();
  // A text passed by the caller wins over the session's last word, even when it is empty.
  field_->setText(params.initialText ? *params.initialText : session_->lastText().value_or(QString()));

  // The listener captures this flag apart from the page. The destructor sets it to false, so a
  // later call returns before it touches the page.
  const auto alive = alive_;
  privacySub_ = appPrivacyLocked().listen([this, alive](const bool&) {
    if (*alive) onSourceChanged();
  });
  themeSub_ = P::listen([this] { update(); });
  if (LocaleScope* scope = LocaleScope::instance())
    connect(scope, &LocaleScope::changed, this, [this] {
      rebuildHints();
      refresh();
    });
  // Leaving the active state drops any box or pan in progress; coming back refreshes the controls
  // and the picture.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive)
      cancelGesture();
    else
      refresh();
  });
  // The source has no notifier of its own here: it is looked at on every frame of the page and
  // a few times a second.
  sourceWatch_.setInterval(200);
  connect(&sourceWatch_, &QTimer::timeout, this, [this] { onSourceChanged(); });
  sourceWatch_.start();

  // Waits only for a detection still running. A finished one is already in session_->detections,
  // and detecting_ stays as it was.
  if (session_->pendingDetection && !session_->detectionDone) {
    detecting_ = true;
    engine::spawn(
        this,
        [](QPointer<ObjectSearchPage> self, engine::Future<std::vector<DetectedBox>> pending) -> QCoro::Task<> {
          // The awaited value is not used here: the outlines are read from the session through
          // boxes().
          co_await pending;
          // The page may have been destroyed or lost its source during the wait, so all of these
          // are checked before any member is changed.
          if (!self || self->disposed_ || self->sourceLost_) co_return;
          self->detecting_ = false;
          self->refresh();
          // The painter does not compare the detections: their outlines come with this repaint.
          self->canvas_->update();
        }(this, *session_->pendingDetection),
        QStringLiteral("objsearch.detection"));
  }
  // Without an encoding the segmenter has nothing to work on, so a running encoding is awaited
  // first. With one present, or none expected, attaching is merely put off.
  if (!session_->encoding && session_->pendingEncoding) {
    engine::spawn(
        this,
        [](QPointer<ObjectSearchPage> self,
           engine::Future<std::shared_ptr<const SamEncoding>> pending) -> QCoro::Task<> {
          co_await pending;
          if (!self || self->disposed_ || self->sourceLost_) co_return;
          self->attachSegmenter();
        }(this, *session_->pendingEncoding),
        QStringLiteral("objsearch.encoding"));
  } else {
    // Run on the next turn of the event loop, when the constructor has finished; during
    // construction the page is not yet pushed, and attachSegmenter gives up when the source is not
    // available.
    QTimer::singleShot(0, this, [this] { attachSegmenter(); });
  }

  rebuildHints();
  refresh();
}

ObjectSearchPage::~ObjectSearchPage() {
  // Coroutines look at disposed_ and the privacy listener at the alive flag, so both are set
  // before the members go away.
  disposed_ = true;
  *alive_ = false;
}

// ---- derived values -----------------------------------------------------------------------------

const std::vector<DetectedBox>& ObjectSearchPage::boxes() const { return session_->detections; }

// level_ is a valid index whenever levels_ is not empty: applyDerived sets both together,
// clearPromptFields resets both, and onTap steps only while a next level exists.
std::optional<QRectF> ObjectSearchPage::maskBox() const {
  if (levels_.empty()) return std::nullopt;
  return levels_[size_t(level_)].box;
}

std::shared_ptr<const Contour> ObjectSearchPage::contour() const {
  if (levels_.empty()) return nullptr;
  return levels_[size_t(level_)].contour;
}

// The rectangle remembered by the session, used until the outline is derived again or the prompt
// is cleared. It needs something to belong to: a manual box, a point, or an index that still fits
// the current detections.
std::optional<QRectF> ObjectSearchPage::restoredBox() const {
  if (!restoring_) return std::nullopt;
  const bool restorable = manual_ || point_ || (selIdx_ && *selIdx_ >= 0 && size_t(*selIdx_) < boxes().size());
  return restorable ? session_->lastRect() : std::nullopt;
}

// The first source that has a rectangle wins: mask, restored, drawn by hand, detection. A point
// without levels or a restored rectangle gives none, so the page then reports no selection.
std::optional<QRectF> ObjectSearchPage::selectedRect() const {
  if (auto box = maskBox()) return box;
  if (auto restored = restoredBox()) return restored;
  if (manual_) return manual_;
  if (selIdx_ && *selIdx_ >= 0 && size_t(*selIdx_) < boxes().size()) return rectOf(boxes()[size_t(*selIdx_)]);
  return std::nullopt;
}

bool ObjectSearchPage::sourceAvailable() const {
  // A page without an authorization callback counts as authorized. closing_ is part of the test,
  // so a page that has begun to close is unavailable from then on.
  return mounted() && !closing_ && !sourceLost_ && !appPrivacyLocked().value() && (!isAuthorized_ || isAuthorized_());
}

// Stricter than sourceAvailable(): input also needs the current source, the foreground and the
// topmost route. Results that arrive asynchronously check only sourceAvailable(), so they are
// still applied while the app is in the background.
bool ObjectSearchPage::canInteract() const {
  if (!sourceAvailable() || !vaultSourceIsCurrent(this) || !engine::appIsForeground()) return false;
  // A page covered by another route takes no input.
  engine::Route* route = engine::Route::of(this);
  // A page outside any route has nothing that could cover it.
  return !route || route->isCurrent();
}

ObjectSelectionStatus ObjectSearchPage::selectionStatus() const {
  // A selection comes before everything else, so a restored one is shown as selected even while
  // detection still runs. Failures are reported only when nothing is selected.
  if (selectedRect())
    return precisionUnavailable_ ? ObjectSelectionStatus::selectedFallback : ObjectSelectionStatus::selected;
  if (detecting_) return ObjectSelectionStatus::detecting;
  if (session_->detectionFailed) return ObjectSelectionStatus::detectionUnavailable;
  if (precisionUnavailable_) return ObjectSelectionStatus::precisionUnavailable;
  return boxes().empty() ? ObjectSelectionStatus::noObjects : ObjectSelectionStatus::instructions;
}

QString ObjectSearchPage::selectionHint() const { return hints_[size_t(selectionStatus())]; }

// Thins the outline once per level instead of on every refresh and paint. The cache is keyed by
// pointer, and decimatedFrom_ keeps its outline alive, so another outline cannot turn up at the
// same address.
std::shared_ptr<const Contour> ObjectSearchPage::decimatedContour() {
  const std::shared_ptr<const Contour> shown = contour();
  if (!shown || shown->size() < 3) return shown;
  if (shown != decimatedFrom_) {
    decimatedFrom_ = shown;
    decimated_ = std::make_shared<const Contour>(decimateContour(*shown));
  }
  return decimated_;
}

ObjectSearchPainter ObjectSearchPage::painter() {
  ObjectSearchPainter p;
  // The painter borrows the image and the detections, so it must not outlive the page or its
  // session.
  p.image = &image_;
  p.boxes = &boxes();
  p.scale = fit_ * zoom_;
  // The resting offset grows with the zoom and the pan is added unscaled. toImage, toView and
  // clampPan rely on the same formula and must change with it.
  p.originX = baseOffset_.x() * zoom_ + pan_.x();
  p.originY = baseOffset_.y() * zoom_ + pan_.y();
  // Only a selection that came from a detection removes that detection from the candidate
  // outlines; a box or point leaves them all drawn.
  if (!manual_ && !point_) p.selectedIndex = selIdx_;
  p.selectedRect = selectedRect();
  p.contour = decimatedContour();
  p.dragRect = dragRect_;
  return p;
}

// The inverse of toView. The result is not limited to the photo: onTap rejects points outside it
// and finishBox clamps them. The scale must not be zero, so relayoutImage has to have set fit_.
QPointF ObjectSearchPage::toImage(QPointF view) const {
  const double s = fit_ * zoom_;
  const QPointF origin(baseOffset_.x() * zoom_ + pan_.x(), baseOffset_.y() * zoom_ + pan_.y());
  return (view - origin) / s;
}

QPointF ObjectSearchPage::toView(QPointF imagePoint) const {
  const double s = fit_ * zoom_;
  return imagePoint * s + QPointF(baseOffset_.x() * zoom_ + pan_.x(), baseOffset_.y() * zoom_ + pan_.y());
}

// Each axis is limited alone: content larger than the view may not leave a gap at an edge, smaller
// content is centred. A 1600x800 photo in an 800x600 view has fit 0.5 and base (0, 100); at zoom 2
// the x pan lies in -800..0 and the y pan in -400..-200, putting the photo's top between -200 and
// 0.
QPointF ObjectSearchPage::clampPan(QPointF pan, double zoom) const {
  auto axis = [&](double value, double view, double side, double base) {
    const double content = side * fit_ * zoom;
    const double b = base * zoom;
    if (content > view) return std::clamp(value, view - content - b, -b);
    return (view - content) / 2 - b;
  };
  return QPointF(axis(pan.x(), viewSize_.width(), image_.width(), baseOffset_.x()),
                 axis(pan.y(), viewSize_.height(), image_.height(), baseOffset_.y()));
}

// ---- operations ---------------------------------------------------------------------------------

void ObjectSearchPage::submit() {
  if (!canInteract() || gestureActive_) return;
  ObjectSearchSelection selection;
  // Without a selection the whole photo is submitted.
  selection.area = selectedRect().value_or(QRectF(0, 0, image_.width(), image_.height()));
  const QString text = field_->text().trimmed();
  if (!text.isEmpty()) selection.text = text;
  // Taken from a detection only when no box or point is set, the same precedence that deriveLevels
  // uses; -1 means no detection.
  selection.detectionIndex = !manual_ && !point_ && selIdx_ ? *selIdx_ : -1;
  selection.box = manual_;
  selection.point = point_;
  // While the restored rectangle is still shown without derived levels, the level remembered with
  // it is passed on, so it survives an early submit. Otherwise -1 says there is no level.
  if (!levels_.empty())
    selection.level = level_;
  else if (restoredBox())
    selection.level = session_->lastLevel().value_or(-1);
  else
    selection.level = -1;
  closePage(selection);
}

void ObjectSearchPage::closePage(std::optional<ObjectSearchSelection> result) {
  // Also stops a second close: closing_ is set before the pop, and canInteract() is false from
  // then on.
  if (!canInteract()) return;
  closing_ = true;
  engine::Route* route = engine::Route::of(this);
  if (route && route->navigator()) {
    // Submitting pops with a result and cancelling pops without one.
    if (result)
      route->navigator()->pop(engine::RouteResult(*result));
    else
      route->navigator()->pop();
  }
  refresh();
}

void ObjectSearchPage::clearSelection() {
  if (!canInteract() || gestureActive_) return;
  clearPromptFields();
  refresh();
}

void ObjectSearchPage::clearPromptFields() {
  // Ends the restored state too; otherwise the session's old rectangle could show up again under a
  // new prompt. Callers refresh afterwards.
  restoring_ = false;
  selIdx_.reset();
  manual_.reset();
  point_.reset();
  levels_.clear();
  level_ = 0;
}

// Drops the drawn box and the held press but leaves the selection alone. notify is false where a
// refresh would be wrong or wasted, as inside a layout pass or when the source is lost.
void ObjectSearchPage::cancelGesture(bool notify) {
  dragStart_.reset();
  dragRect_.reset();
  longPress_ = false;
  gestureActive_ = false;
  ++gestureGen_;
  if (canvas_) canvas_->dropPointer();
  if (notify && mounted()) refresh();
}

std::optional<ObjectSearchPage::Derived> ObjectSearchPage::deriveLevels(std::optional<int> selIdx,
                                                                        std::optional<QRectF> manual,
                                                                        std::optional<QPointF> point) {
  // Turns one prompt into outline levels, trying the point, then the box, then the detection.
  // Nothing comes back without a segmenter, an encoding, a usable prompt or an acceptable mask,
  // and the caller then keeps the plain rectangle.
  const std::shared_ptr<const SamEncoding> encoding = session_->encoding;
  if (!segmenter_ || !encoding) return std::nullopt;
  try {
    std::vector<SamMask> masks;
    if (point)
      masks = segmenter_->masksFromPoint(*encoding, point->x(), point->y());
    else if (manual)
      masks = segmenter_->masksFromBox(*encoding, *manual);
    else if (selIdx && *selIdx >= 0 && size_t(*selIdx) < boxes().size())
      masks = segmenter_->masksFromBox(*encoding, rectOf(boxes()[size_t(*selIdx)]));
    else
      return std::nullopt;
    Derived derived;
    for (const SamMask& mask : masks) {
      // With scores 0.80, 0.50 and 0.90, where the boxes of the first and third overlap by 0.97,
      // the second mask is dropped here and the third replaces the first, leaving one level.
      if (mask.iou < kMinIou) continue;
      const std::optional<QRectF> bounds = maskBounds(mask, *encoding);
      if (!bounds) continue;
      std::optional<std::vector<QPointF>> outline = maskContour(mask, *encoding);
      // Fewer than three points enclose no area, so such a mask could be neither outlined nor hit
      // by a tap.
      if (!outline || outline->size() < 3) continue;
      ObjectLevel level{*bounds, std::make_shared<const Contour>(std::move(*outline)), mask.iou};
      // A replacement takes the place of the level it beats, so levels keep the order in which the
      // segmenter returned them, which is the order that repeated taps follow.
      auto same = std::find_if(derived.levels.begin(), derived.levels.end(),
                               [&](const ObjectLevel& kept) { return rectIou(kept.box, level.box) > kSameLevelIou; });
      if (same == derived.levels.end())
        derived.levels.push_back(std::move(level));
      else if (level.score > same->score)
        *same = std::move(level);
    }
    if (derived.levels.empty()) return std::nullopt;
    // The best scored level is shown first; on a tie the earlier one stays.
    for (size_t i = 1; i < derived.levels.size(); ++i)
      if (derived.levels[i].score > derived.levels[size_t(derived.best)].score) derived.best = int(i);
    return derived;
  } catch (...) {
    // Any failure switches outlines off for this page instead of ending the gesture: the segmenter
    // is dropped and later calls return at once.
    markSegmenterUnavailable(detail::failureText(std::current_exception()));
    return std::nullopt;
  }
}

void ObjectSearchPage::applyDerived(const Derived& derived) {
  levels_ = derived.levels;
  level_ = derived.best;
}

// Without an error text nothing is logged; that is the case when the encoding was awaited but did
// not come.
void ObjectSearchPage::markSegmenterUnavailable(const std::optional<QString>& error) {
  segmenter_.reset();
  precisionUnavailable_ = true;
  if (error) Diag::log(QStringLiteral("objsearch 分割不可用: ") + *error);
}

void ObjectSearchPage::clearUnbackedPoint() {
  // A point has no rectangle of its own, so it is kept only while the session's remembered one
  // still stands for it.
  if (!restoredBox()) point_.reset();
}

void ObjectSearchPage::attachSegmenter() {
  // Called once the encoding has been awaited, or on the turn after construction. It fetches the
  // segmenter and derives the outline for whatever prompt is then set.
  if (!sourceAvailable()) return;
  if (session_->encoding) {
    engine::spawn(
        this,
        [](QPointer<ObjectSearchPage> self) -> QCoro::Task<> {
          std::shared_ptr<Segmenter> segmenter;
          try {
            auto obtaining = self->obtainSegmenter_ ? self->obtainSegmenter_() : obtainSegmenter();
            // Obtaining can fail either in the call or while waiting, and both end in the handler
            // below.
            segmenter = co_await obtaining;
          } catch (...) {
            const QString error = detail::failureText(std::current_exception());
            // A page that closed meanwhile is left as it is, and the error is dropped.
            if (self && self->sourceAvailable()) {
              self->markSegmenterUnavailable(error);
              self->clearUnbackedPoint();
              self->refresh();
            }
            co_return;
          }
          if (!self || !self->sourceAvailable()) co_return;
          // The first segmentation waits for the opening transition.
          co_await engine::toFuture([](QPointer<ObjectSearchPage> page) -> QCoro::Task<> {
            engine::Promise<void> framed;
            // Waits for one frame before looking at the route state, so that a push just begun can
            // be seen as such.
            engine::FrameScheduler::instance().addPostFrameCallback([framed]() mutable { framed.setValue(); });
            engine::FrameScheduler::instance().requestFrame();
            co_await framed.future();
            if (!page) co_return;
            QPointer<engine::Route> route = engine::Route::of(page);
            // If the transition is already over, or there is no route, there is nothing to wait
            // for.
            if (!route || route->state() != engine::RouteState::Pushing) co_return;
            engine::Promise<void> settled;
            QObject::connect(route, &engine::Route::stateChanged, route,
                             [settled](engine::RouteState) mutable { settled.setValue(); });
            // The route can be destroyed before its state changes again; without this the
            // coroutine would wait for a signal that no longer comes.
            QObject::connect(route, &QObject::destroyed, page, [settled]() mutable { settled.setValue(); });
            co_await settled.future();
          }(self));
          if (!self || !self->sourceAvailable()) co_return;
          // Set only now, so until the transition ends taps select plain detection boxes, as
          // deriveLevels returns nothing without it.
          self->segmenter_ = segmenter;
          // Reads the prompt as it is after the waits, which may be one the user chose since the
          // page opened.
          const std::optional<Derived> derived = self->deriveLevels(self->selIdx_, self->manual_, self->point_);
          if (derived) {
            self->applyDerived(*derived);
            const std::optional<int> last = self->session_->lastLevel();
            // The remembered level applies only to the restored prompt and only if it still
            // exists: a last level of 2 with just two levels now leaves the best one chosen.
            if (self->restoring_ && last && *last >= 0 && size_t(*last) < self->levels_.size()) self->level_ = *last;
          } else if (self->point_) {
            self->clearUnbackedPoint();
          }
          self->refresh();
        }(this),
        QStringLiteral("objsearch.segmenter"));
    return;
  }
  // No encoding is present here. If one was pending, it has been awaited and gave nothing, so
  // outlines are marked unavailable; if none was ever started, only an unbacked point needs
  // clearing.
  if (point_ || session_->pendingEncoding) {
    if (session_->pendingEncoding) markSegmenterUnavailable();
    clearUnbackedPoint();
    refresh();
  }
}

void ObjectSearchPage::onSourceChanged() {
  // Runs on every timer tick, on lock changes, on show and on a parent change; sourceLost_ makes
  // the rest happen once.
  if (!mounted() || sourceLost_) return;
  if (!appPrivacyLocked().value() && (!isAuthorized_ || isAuthorized_())) return;
  // Set before anything else, because paintEvent then leaves the canvas black and layoutFrame
  // returns early instead of showing the hidden controls again.
  sourceLost_ = true;
  closing_ = true;
  cancelGesture(false);
  sourceWatch_.stop();
  if (field_->hasFocus() && vaultSourceIsCurrent(this)) field_->clearFocus();
  for (QWidget* control : std::initializer_list<QWidget*>{closeButton_, indicator_, hint_, title_, clearIcon_,
                                                          clearText_, field_, submit_})
    control->hide();
  update();
  canvas_->update();
  QPointer<engine::Route> route = engine::Route::of(this);
  // The route is removed later, not from inside this call, which may itself be running in a show
  // or parent change event. The guarded pointer covers a route destroyed in between.
  engine::FrameScheduler::instance().addPostFrameCallback([route] {
    if (route && route->isActive() && route->navigator()) route->navigator()->removeRoute(route);
  });
  engine::FrameScheduler::instance().requestFrame();
  // A second way to the same removal that does not depend on a frame being drawn. Whichever runs
  // first does it, and the checks cover the other.
  QTimer::singleShot(0, this, [route] {
    if (route && route->isActive() && route->navigator()) route->navigator()->removeRoute(route);
  });
}

// ---- boxes, taps, pan and zoom --------------------------------------------------------------------

void ObjectSearchPage::beginBox(QPointF position, bool longPress) {
  longPress_ = longPress;
  // Kept in image coordinates, so the corner stays on the same spot of the photo. The rectangle
  // stays empty until the first move.
  dragStart_ = toImage(position);
  dragRect_.reset();
  gestureActive_ = true;
  refresh();
}

void ObjectSearchPage::updateBox(QPointF position) {
  if (!dragStart_) return;
  // Dragging up or left gives a negative size, which normalized() turns round: from (50, 40) to
  // (20, 10) becomes 30 by 30 at (20, 10).
  dragRect_ = QRectF(*dragStart_, toImage(position)).normalized();
  refresh();
}

void ObjectSearchPage::finishBox() {
  // A long press released without moving has no rectangle and is cancelled, leaving the earlier
  // selection in place.
  if (!canInteract() || !dragRect_) {
    cancelGesture();
    return;
  }
  dragStart_.reset();
  const double w = image_.width();
  const double h = image_.height();
  const QRectF drawn = *dragRect_;
  // Clamped before it is measured: a box drawn from x = -40 to 8 keeps a width of 8 and is then
  // too small.
  const QRectF box(QPointF(std::clamp(drawn.left(), 0.0, w), std::clamp(drawn.top(), 0.0, h)),
                   QPointF(std::clamp(drawn.right(), 0.0, w), std::clamp(drawn.bottom(), 0.0, h)));
  // A box that is too small changes nothing, so the earlier selection stays.
  if (box.width() >= kMinBox && box.height() >= kMinBox) {
    const std::optional<Derived> derived = deriveLevels(std::nullopt, box, std::nullopt);
    clearPromptFields();
    // The drawn box is kept even when outlines are found; it shows whenever there are no levels.
    manual_ = box;
    if (derived) applyDerived(*derived);
  }
  dragRect_.reset();
  longPress_ = false;
  gestureActive_ = false;
  refresh();
}

void ObjectSearchPage::onScaleStart(QPointF focal) {
  if (longPress_) return;
  // Updates are computed from these starting values, not from the previous step, so rounding and
  // clamping do not add up during a gesture.
  zoomAtStart_ = zoom_;
  panAtStart_ = pan_;
  focalAtStart_ = focal;
  if (zoom_ <= kZoomStill)
    beginBox(focal);
  else
    gestureActive_ = true;
}

// An existing dragStart_ decides that one pointer draws; otherwise it pans, and only above the
// still zoom. Two pointers zoom.
void ObjectSearchPage::onScaleUpdate(QPointF focal, int pointers, double scale) {
  if (longPress_) return;
  if (pointers <= 1) {
    if (dragStart_)
      updateBox(focal);
    else if (zoom_ > kZoomStill) {
      pan_ = clampPan(panAtStart_ + (focal - focalAtStart_), zoom_);
      refresh();
    }
    return;
  }
  // A second pointer gives up the box begun by the first.
  dragStart_.reset();
  dragRect_.reset();
  const double zoom = std::clamp(zoomAtStart_ * scale, 1.0, kMaxZoom);
  // Keeps the content under the fingers in place: from zoom 1 and pan 0, doubling at x = 300 gives
  // 300 - 300 * 2 = -300, and 300 * 2 - 300 is 300 again. Clamping may still shift it near the
  // edges.
  pan_ = clampPan(focal - (focalAtStart_ - panAtStart_) / zoomAtStart_ * zoom, zoom);
  zoom_ = zoom;
  refresh();
}

void ObjectSearchPage::onScaleEnd() {
  if (!canInteract()) {
    cancelGesture();
    return;
  }
  // A box begun by a long press is finished by the release handler through finishBox.
  if (longPress_) return;
  if (dragStart_) {
    finishBox();
    return;
  }
  // Ending at 1.03 returns to 1, ending at 1.05 stays. The pan is cleared and clamped again so
  // that the photo sits centred.
  if (zoom_ > 1 && zoom_ < kSnapBelow) {
    zoom_ = 1;
    pan_ = QPointF();
    pan_ = clampPan(pan_, zoom_);
  }
  gestureActive_ = false;
  refresh();
}

void ObjectSearchPage::zoomBy(double factor, QPointF focal) {
  // Refused while a box is being drawn, as zooming would throw the box away.
  if (!canInteract() || longPress_ || dragStart_) return;
  // Repeats the bookkeeping of onScaleStart instead of calling it, because at zoom 1 that would
  // begin a box.
  zoomAtStart_ = zoom_;
  panAtStart_ = pan_;
  focalAtStart_ = focal;
  gestureActive_ = true;
  onScaleUpdate(focal, 2, factor);
  onScaleEnd();
}

// Uses the full outline, not the thinned one that is drawn. The rectangle fallback leaves out its
// right and bottom edges: with x from 10 to 20, a tap at 20 misses.
bool ObjectSearchPage::hitSelection(QPointF p) const {
  const std::shared_ptr<const Contour> shown = contour();
  if (shown && shown->size() >= 3) return pointInPolygon(*shown, p);
  const std::optional<QRectF> rect = selectedRect();
  return rect && p.x() >= rect->left() && p.y() >= rect->top() && p.x() < rect->right() && p.y() < rect->bottom();
}

void ObjectSearchPage::onTap(QPointF position) {
  const QPointF p = toImage(position);
  // A tap beside the photo is ignored and keeps the selection.
  if (p.x() < 0 || p.y() < 0 || p.x() > image_.width() || p.y() > image_.height()) return;
  if (hitSelection(p)) {
    // Tapping the selection again moves to the next level, and past the last one clears it. With
    // three levels starting at index 1, the first tap shows index 2 and the second clears.
    if (!levels_.empty() && size_t(level_) + 1 < levels_.size()) {
      ++level_;
    } else {
      clearPromptFields();
    }
    refresh();
    return;
  }
  std::optional<int> hit;
  double smallest = 0;
  for (size_t i = 0; i < boxes().size(); ++i) {
    const DetectedBox& b = boxes()[i];
    if (!containsInclusive(b, p)) continue;
    const double area = (b.right - b.left) * (b.bottom - b.top);
    // The smallest box under the tap wins, so an object lying within a larger one can be reached:
    // 100x100 beats 300x200. On equal areas the earlier detection stays.
    if (!hit || area < smallest) {
      hit = int(i);
      smallest = area;
    }
  }
  std::optional<Derived> derived;
  bool fromPoint = false;
  if (hit) {
    derived = deriveLevels(hit, std::nullopt, std::nullopt);
  } else if (segmenter_ && session_->encoding) {
    // Only a tap that hits no detection goes to the segmenter as a point.
    derived = deriveLevels(std::nullopt, std::nullopt, p);
    fromPoint = true;
  }
  clearPromptFields();
  if (hit) {
    selIdx_ = hit;
    if (derived) applyDerived(*derived);
  } else {
    point_ = p;
    if (fromPoint && derived) applyDerived(*derived);
  }
  refresh();
}

// ---- layout and frame -------------------------------------------------------------------------

void ObjectSearchPage::relayoutImage(QSize size) {
  // Points of a running gesture belong to the old size, so the gesture is dropped.
  if (size != viewSize_) {
    const bool wasActive = gestureActive_;
    cancelGesture(false);
    // Deferred because this usually runs inside refresh(), when layoutFrame resizes the canvas,
    // and a direct call would start it again from within.
    if (wasActive) QTimer::singleShot(0, this, [this] { refresh(); });
    viewSize_ = size;
  }
  if (size.width() <= 0 || size.height() <= 0 || image_.isNull()) return;
  // The smaller ratio makes the whole photo fit: 1600x800 in 800x600 gives min(0.5, 0.75) = 0.5,
  // and the offset centres it with 100 above and below.
  fit_ = std::min(double(size.width()) / image_.width(), double(size.height()) / image_.height());
  baseOffset_ = QPointF((size.width() - image_.width() * fit_) / 2, (size.height() - image_.height() * fit_) / 2);
  // Must follow the new view size, fit and offset, since clampPan reads all three.
  pan_ = clampPan(pan_, zoom_);
  canvas_->update();
}

QWidget* ObjectSearchPage::imageArea() const { return canvas_; }

bool ObjectSearchPage::compact() const { return height() < kCompactHeight; }

// Large text counts as narrow too: a text scale of 1.4 makes 13 into 18.2, over the limit,
// whatever the width.
bool ObjectSearchPage::topBarNarrow() const { return width() < kNarrowWidth || 13 * kitTextScale(this) > 18; }

bool ObjectSearchPage::bottomBarNarrow() const { return width() < kNarrowWidth || 15 * kitTextScale(this) > 22; }

void ObjectSearchPage::rebuildHints() {
  const auto& t = texts();
  // Indexed by the numeric value of ObjectSelectionStatus, so the order must match that enum.
  hints_ = {t.objectSearchDetecting(),
            t.searchPhotoManualSelection(),
            t.objectSearchNoObjects(),
            t.objectSearchHint(),
            t.objectSearchSelectionUnavailable(),
            t.objectSearchAreaSelected(),
            t.objectSearchAreaSelectedFallback()};
  title_->setText(t.objectSearch());
  closeButton_->setToolTip(t.cancel());
  closeButton_->setAccessibleName(t.cancel());
  clearIcon_->setToolTip(t.searchPhotoClearSelection());
  clearIcon_->setAccessibleName(t.searchPhotoClearSelection());
  clearText_->setText(t.searchPhotoClearSelection());
  field_->setPlaceholderText(t.objectSearchAddText());
}

void ObjectSearchPage::refresh() {
  if (!mounted() || !frame_) return;
  const ObjectSelectionStatus status = selectionStatus();
  const bool selected = status == ObjectSelectionStatus::selected || status == ObjectSelectionStatus::selectedFallback;
  const bool available = sourceAvailable();
  hint_->setHints(hints_, int(status));
  indicator_->setStatus(status);
  closeButton_->setEnabled(available);
  // Clearing and submitting are both locked during a gesture, as their handlers refuse then as
  // well.
  const bool clearEnabled = available && !gestureActive_ && selectedRect().has_value();
  clearIcon_->setEnabled(clearEnabled);
  clearText_->setEnabled(clearEnabled);
  field_->setEnabled(available);
  submit_->setEnabled(available && !gestureActive_);
  const auto& t = texts();
  submit_->setLabels(selected ? t.objectSearchButton() : t.searchPhotoWholeImage(),
                     selected ? t.searchPhotoWholeImage() : t.objectSearchButton());
  // The compact layout hides the hint, so the image area carries its text for assistive tools.
  canvas_->setAccessibleName(compact() ? hint_->text() : t.objectSearch());
  if (compact()) announce(canvas_);
  layoutFrame();
  // Comes after the layout, because resizing the canvas changes the fit and pan that the painter
  // is built from.
  canvas_->setPainter(painter());
}

void ObjectSearchPage::layoutFrame() {
  // After the source is lost the setVisible calls below would bring the hidden controls back.
  if (sourceLost_) return;
  const int w = frame_->width();
  const int h = frame_->height();
  const bool isCompact = compact();
  const ObjectSelectionStatus status = selectionStatus();
  const bool selected = status == ObjectSelectionStatus::selected || status == ObjectSelectionStatus::selectedFallback;
  const bool narrowTop = topBarNarrow();
  const bool twoRows = w < kTwoRowWidth;
  const int pad = 8;

  // Top bar.
  int top = 0;
  title_->setVisible(!isCompact && twoRows);
  const bool iconClear = isCompact || narrowTop || twoRows;
  clearIcon_->setVisible(iconClear && selected);
  clearText_->setVisible(!iconClear && !isCompact && selected);
  if (!isCompact) {
    top = pad;
    if (twoRows) {
      closeButton_->setGeometry(4, top, 44, 44);
      clearIcon_->setGeometry(w - 4 - 44, top, 44, 44);
      title_->setGeometry(52, top + 10, std::max(0, w - 52 - 52), 24);
      top += 44;
      const int hintWidth = std::max(0, w - 4 - 24 - 8 - pad);
      const int hintHeight = hint_->heightFor(hintWidth);
      indicator_->setGeometry(4 + 10, top + (hintHeight - 44) / 2, 24, 44);
      hint_->setGeometry(4 + 10 + 24 + 8, top, hintWidth - 10, hintHeight);
      top += hintHeight + pad;
    } else {
      // The room for the clear button is set aside even while it is hidden, so the hint does not
      // wrap differently when a selection appears. At a width of 700 with a 120 wide button the
      // hint gets 700 - 80 - 120 - 8 - 4 = 488.
      const int clearWidth = iconClear ? 44 : clearText_->sizeHint().width();
      const int hintX = 4 + 44 + 24 + 8;
      const int hintWidth = std::max(0, w - hintX - clearWidth - kBarGap - 4);
      const int rowHeight = std::max(44, hint_->heightFor(hintWidth));
      closeButton_->setGeometry(4, top + (rowHeight - 44) / 2, 44, 44);
      indicator_->setGeometry(4 + 44, top + (rowHeight - 44) / 2, 24, 44);
      hint_->setGeometry(hintX, top, hintWidth, rowHeight);
      QWidget* clear = iconClear ? static_cast<QWidget*>(clearIcon_) : clearText_;
      clear->setGeometry(w - kBarGap - clearWidth, top + (rowHeight - 44) / 2, clearWidth, 44);
      top += rowHeight + pad;
    }
  }
  hint_->setVisible(!isCompact);

  // Bottom bar.
  const bool narrowBottom = bottomBarNarrow();
  // Must come before the size hints are read below, because the form decides them.
  submit_->setForm(isCompact, narrowBottom && !isCompact);
  const int barHeight = 44 + 2 * pad;
  const int barTop = h - barHeight;
  int x = pad;
  if (isCompact) {
    closeButton_->setGeometry(x, barTop + pad, 44, 44);
    x += 44;
    indicator_->setGeometry(x, barTop + pad, 24, 44);
    x += 24 + 4;
  }
  const int submitHint = submit_->sizeHint().width();
  int submitWidth = submitHint;
  // The compact bar keeps 44 for the clear icon whether or not it is visible, so the field does
  // not move.
  const int rightReserve = (isCompact ? 44 : 0) + kBarGap + pad;
  int fieldWidth = w - x - rightReserve - submitWidth;
  // The button gives way before the field does: at a width of 320 with a 180 wide button the field
  // would get 116, so the button shrinks to 320 - 8 - 16 - 160 = 136 and the field gets 160.
  if (fieldWidth < kMinFieldWidth && narrowBottom && !isCompact) {
    submitWidth = std::max(submit_->minimumSizeHint().width(), w - x - rightReserve - kMinFieldWidth);
    fieldWidth = w - x - rightReserve - submitWidth;
  }
  field_->setGeometry(x, barTop + pad + 2, std::max(0, fieldWidth), 40);
  x += std::max(0, fieldWidth);
  if (isCompact) {
    clearIcon_->setGeometry(x, barTop + pad, 44, 44);
    x += 44;
  }
  submit_->setGeometry(x + kBarGap, barTop + pad, submitWidth, 44);

  // The image takes what lies between the bars. A change of size goes through the canvas's resize
  // event to relayoutImage.
  canvas_->setGeometry(0, top, w, std::max(0, barTop - top));
  field_->setFont(kitFont(this, 15));
  field_->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255,255,255,28); color: white; border: none;"
                                       " border-radius: 20px; padding: 0 16px; selection-background-color: %1; }")
                            .arg(P::accent().name()));
  title_->setTextFont(kitFont(this, 16, 600));
  // The page is black in both brightnesses: the accent as it reads on dark surfaces.
  clearText_->setTextColor(readableAccent(P::accent(), Brightness::dark));
}

void ObjectSearchPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void ObjectSearchPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  frame_->setFocus(Qt::OtherFocusReason);
  // Access may have ended between construction and showing, so it is checked now instead of at the
  // next timer tick.
  onSourceChanged();
  refresh();
}

void ObjectSearchPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) {
    onSourceChanged();
    // A gesture cannot go on if the move to a new parent made the page unable to take input.
    if (!canInteract()) cancelGesture(false);
  }
}

void ObjectSearchPage::handleFrameKey(QKeyEvent* event, bool& consumed) {
  consumed = false;
  // Requires the focus on the frame itself; Enter in the word field arrives through returnPressed
  // instead.
  if (!canInteract() || QApplication::focusWidget() != frame_) return;
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Enter on the number pad carries the keypad modifier, which would otherwise fail the test for
  // no modifiers.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  // Repeats are ignored, so an Enter still held down from before does not submit.
  if (enter && modifiers == Qt::NoModifier && !event->isAutoRepeat()) {
    submit();
    consumed = true;
  }
}

void ObjectSearchPage::cancelFromKeyboard() {
  if (!canInteract()) return;
  // The first Escape drops a gesture in progress, and the next one closes the page.
  if (gestureActive_)
    cancelGesture();
  else
    closePage();
}

// ---- opening ----------------------------------------------------------------------------------

engine::Future<std::optional<ObjectSearchSelection>> pushObjectSearchPage(QWidget* context,
                                                                          ObjectSearchPageParams params) {
  // Over the whole window, as the photo viewer.
  engine::Navigator* navigator = context ? engine::Navigator::of(context, true) : nullptr;
  // With nowhere to push, the caller gets an empty result at once, the same as for a cancelled
  // search, and no page is created.
  if (!navigator) return engine::makeReadyFuture(std::optional<ObjectSearchSelection>());
  auto route = engine::fadeThrough(new ObjectSearchPage(std::move(params)));
  route->setObjectName(QStringLiteral("objectSearchRoute"));
  setFullscreenDialog(route.get());
  return navigator->push<ObjectSearchSelection>(std::move(route));
}

}  // namespace orlimar
