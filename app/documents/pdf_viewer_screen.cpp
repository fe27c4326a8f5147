/*
 * Shows one PDF item of the vault with page, zoom, link, share and compress controls. load() reads
 * the item's bytes, has the child process open them and passes the page sizes to showPages(),
 * which marks the document ready and starts reading its links; a failure leads to the error card,
 * whose button calls load() again. Each load takes a new generation_, and work that resumes after
 * a wait compares its own number with it, so results of an earlier load are dropped. Page, zoom
 * and pan actions run only while acceptsInput() and documentReady() both hold.
 */
#include "documents/pdf_viewer_screen.h"

#include "documents/document_sharing.h"
#include "documents/pdf_links.h"
#include "documents/pdf_pages_view.h"
#include "documents/pdf_worker.h"
#include "documents/reader_chrome.h"

#include "engine/platform/url_opener.h"
#include "engine/ui/navigator.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "shell/dialogs/async_controls.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/media_pool.h"
#include "viewer/viewer_glyphs.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace orlimar {

namespace {

constexpr int kPageMargin = 12;
// Must stay in rising order: zoomStep() takes the first stop above the zoom or, from the end, the
// first below it, and the two outer stops are the limits for canZoomIn(), canZoomOut() and
// fitPage().
constexpr std::array<double, 15> kZoomStops = {0.25, 0.33, 0.5,  0.67, 0.75, 0.9, 1.0, 1.1,
                                               1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0};
// A zoom this close to a stop counts as being on it: from 1.0996 a step in goes to 1.25, not to
// 1.1.
constexpr double kZoomTolerance = 0.001;

}  // namespace

// Accepts an optional sign and decimal digits, with space around them; full-width digits (U+FF10
// to U+FF19) are first turned into ASCII ones. "+7" gives 7, while "1.5", "12a", a lone "-" and a
// number too large for an int give none. The range is the caller's to check: "-3" gives -3.
std::optional<int> parsePageNumber(const QString& text) {
  QString digits = text.trimmed();
  for (QChar& c : digits)
    if (c.unicode() >= 0xFF10 && c.unicode() <= 0xFF19) c = QChar(u'0' + (c.unicode() - 0xFF10));
  if (digits.isEmpty()) return std::nullopt;
  qsizetype start = (digits[0] == QLatin1Char('+') || digits[0] == QLatin1Char('-')) ? 1 : 0;
  if (start == digits.size()) return std::nullopt;
  for (qsizetype i = start; i < digits.size(); ++i)
    if (digits[i] < QLatin1Char('0') || digits[i] > QLatin1Char('9')) return std::nullopt;
  bool ok = false;
  const int n = digits.toInt(&ok, 10);
  return ok ? std::optional<int>(n) : std::nullopt;
}

PdfViewerScreen::PdfViewerScreen(std::shared_ptr<AppVault> vault, QString itemId, QString title, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), id_(std::move(itemId)), title_(std::move(title)) {
  const auto& t = AppLocalizations::current();
  access_ = new VaultContentAccess(this);
  page_ = new QWidget;

  // App bar: close, title, compress (when offered), share.
  QHBoxLayout* actions = nullptr;
  QWidget* bar = readerAppBar(
      this, title_, [this] { closeReader(); }, &actions);
  auto* compressButton = new VaultAsyncIconButton(viewerGlyphs::compress(), t.pdfCompressTitle(), t.openFailed(), bar);
  compressButton->setObjectName(QStringLiteral("pdfCompress"));
  // generation_ is read at the click, not when the button is made, so the action belongs to the
  // document shown at that moment.
  compressButton->setAction([this](QWidget*) { return engine::toFuture(compress(generation_)); });
  compressButton->hide();
  compressButton_ = compressButton;
  actions->addWidget(compressButton);
  auto* shareButton = new VaultAsyncIconButton(glyphs::share(), t.share(), t.feedbackShareFailed(), bar);
  shareButton->setObjectName(QStringLiteral("pdfShare"));
  shareButton->setAction([this](QWidget*) { return engine::toFuture(share(generation_)); });
  shareButton->hide();
  shareButton_ = shareButton;
  actions->addWidget(shareButton);

  // Body: spinner, error card, or the reader with its controls.
  body_ = new QStackedWidget;
  spinner_ = readerSpinner();
  body_->addWidget(spinner_);
  body_->addWidget(readerFailureBox(&error_));
  error_->setObjectName(QStringLiteral("pdfError"));

  reader_ = new QWidget;
  auto* readerColumn = new QVBoxLayout(reader_);
  readerColumn->setContentsMargins(0, 0, 0, 0);
  readerColumn->setSpacing(0);
  view_ = new PdfPagesView(kPageMargin, reader_);
  view_->setObjectName(QStringLiteral("pdfView"));
  view_->setFocusPolicy(Qt::StrongFocus);
  // Key presses can arrive at the view or at its viewport, mouse events at the viewport;
  // eventFilter() sees them before the scroll area handles them itself.
  view_->installEventFilter(this);
  view_->viewport()->installEventFilter(this);
  // Without tracking, moves are reported only while a button is held, and the hand over a link
  // would not show on hovering.
  view_->viewport()->setMouseTracking(true);
  readerColumn->addWidget(view_, 1);
  connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, &PdfViewerScreen::refreshControls);
  connect(view_, &PdfPagesView::zoomFactorChanged, this, &PdfViewerScreen::refreshControls);
  // The view drops answers that belong to an earlier document before it emits failed(), so the
  // present generation_ is the right one to pass.
  connect(view_, &PdfPagesView::failed, this,
          [this](PdfPageAnswer::Outcome outcome) { pagesFailed(generation_, static_cast<int>(outcome)); });

  controls_ = new QWidget(reader_);
  auto* controlsRow = new QHBoxLayout(controls_);
  controlsRow->setContentsMargins(8, 4, 8, 4);
  controlsRow->setSpacing(4);
  controlsRow->addStretch(1);
  auto iconButton = [this](VaultGlyph glyph, const QString& tip, const char* name, std::function<void()> action) {
    auto* b = new FeedbackIconButton(std::move(glyph), 20, controls_);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setObjectName(QString::fromLatin1(name));
    connect(b, &QAbstractButton::clicked, this, std::move(action));
    return b;
  };
  previous_ = iconButton(glyphs::chevronBack(), t.pdfPreviousPage(), "pdfPrevious", [this] { advance(-1); });
  position_ = new FeedbackTextButton(QString(), controls_);
  position_->setObjectName(QStringLiteral("pdfPosition"));
  position_->setToolTip(t.pdfGoToPage() + QStringLiteral(" (⌃⌘G)"));
  position_->setMaximumWidth(160);
  connect(position_, &QAbstractButton::clicked, this, &PdfViewerScreen::jumpToPage);
  next_ = iconButton(glyphs::chevronRight(), t.pdfNextPage(), "pdfNext", [this] { advance(1); });
  controlsRow->addWidget(previous_);
  controlsRow->addWidget(position_);
  controlsRow->addWidget(next_);
  controlsRow->addSpacing(12);
  zoomOut_ = iconButton(glyphs::minus(), t.pdfZoomOut(), "pdfZoomOut", [this] { zoomStep(false); });
  fit_ = iconButton(glyphs::document(), t.pdfFitPage() + QStringLiteral(" (⌘0)"), "pdfFit", [this] { fitPage(); });
  zoomIn_ = iconButton(glyphs::add(), t.pdfZoomIn(), "pdfZoomIn", [this] { zoomStep(true); });
  controlsRow->addWidget(zoomOut_);
  controlsRow->addWidget(fit_);
  controlsRow->addWidget(zoomIn_);
  controlsRow->addStretch(1);
  readerColumn->addWidget(controls_);
  body_->addWidget(reader_);

  auto* scaffold = vaultDocumentScaffold(bar, body_, [this] { closeReader(); });
  auto* pageColumn = new QVBoxLayout(page_);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  pageColumn->addWidget(scaffold);

  guard_ = new VaultContentGuard(
      vault_, [page = page_] { return page; },
      {.itemId = id_, .access = access_, .keepMounted = true, .onVisible = [this](const QString&) { focusReader(); }},
      this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(guard_);
  setFocusPolicy(Qt::StrongFocus);

  // Screen keys (Command is Control here, Control is Meta).
  auto shortcut = [this](QKeySequence keys, std::function<void()> action) {
    auto* s = new QShortcut(keys, this);
    // The keys work only while the focus is on this screen or a widget inside it, which is why
    // focusReader() is called after each dialog or flow.
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, std::move(action));
  };
  shortcut(QKeySequence(Qt::META | Qt::CTRL | Qt::Key_G), [this] { jumpToPage(); });
  shortcut(QKeySequence(Qt::Key_PageDown), [this] { advance(1); });
  shortcut(QKeySequence(Qt::Key_PageUp), [this] { advance(-1); });
  shortcut(QKeySequence(Qt::Key_Home), [this] { goToPage(1); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Up), [this] { goToPage(1); });
  shortcut(QKeySequence(Qt::Key_End), [this] { goToPage(pageCount(), true); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Down), [this] { goToPage(pageCount(), true); });
  // Depending on the keyboard layout, plus is typed with or without Shift and reported as either
  // key, so all four combinations are bound.
  for (auto key : {Qt::Key_Equal, Qt::Key_Plus}) {
    shortcut(QKeySequence(Qt::CTRL | key), [this] { zoomStep(true); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | key), [this] { zoomStep(true); });
  }
  shortcut(QKeySequence(Qt::CTRL | Qt::KeypadModifier | Qt::Key_Plus), [this] { zoomStep(true); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] { zoomStep(false); });
  shortcut(QKeySequence(Qt::CTRL | Qt::KeypadModifier | Qt::Key_Minus), [this] { zoomStep(false); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { fitPage(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::KeypadModifier | Qt::Key_0), [this] { fitPage(); });

  load();
}

// The raised number makes pending results count as stale, and the view lets go of pages_ before
// the child objects are destroyed.
PdfViewerScreen::~PdfViewerScreen() {
  ++generation_;
  view_->setDocument(nullptr, {});
}

bool PdfViewerScreen::acceptsInput() const { return access_->isAllowed() && vaultSourceIsCurrent(this); }

// Turns true one turn of the event loop after the pages are handed to the view, when showPages()
// sets readyGeneration_, and false again as soon as a new load starts, the pages fail or the child
// ends.
bool PdfViewerScreen::documentReady() const {
  return readyGeneration_ == generation_ && pages_ && !pages_->ended() && view_->pageCount() > 0;
}

int PdfViewerScreen::pageCount() const { return view_->pageCount(); }

double PdfViewerScreen::zoom() const { return view_->zoomFactor(); }

bool PdfViewerScreen::canZoomIn() const { return zoom() < kZoomStops.back() - kZoomTolerance; }
bool PdfViewerScreen::canZoomOut() const { return zoom() > kZoomStops.front() + kZoomTolerance; }

QRectF PdfViewerScreen::pageRect(int index) const { return view_->pageRect(index); }

// In the same surface pixels as pageRect(), so the two can be compared directly.
QRectF PdfViewerScreen::visibleRect() const {
  return QRectF(view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value(), view_->viewport()->width(),
                view_->viewport()->height());
}

// The 1-based page under a line somewhat below the top of the view: a quarter of its height plus
// 1, at most half. With a view 800 high scrolled to 1000 the line is at 1201, and the first page
// whose bottom plus the margin lies below that is the current one. The gap after a page thus still
// counts as that page. Before the document is ready the answer is 1.
int PdfViewerScreen::currentPage() const {
  if (!documentReady()) return 1;
  const QRectF visible = visibleRect();
  const double probe = visible.top() + std::min(visible.height() / 2, 1.0 + visible.height() / 4);
  for (int i = 0; i < pageCount(); ++i)
    if (pageRect(i).bottom() + kPageMargin > probe) return i + 1;
  return pageCount();
}

QCoro::Task<> PdfViewerScreen::load() {
  const quint64 g = ++generation_;
  // The screen can be destroyed during either wait below, so self is tested before any member is
  // read again.
  QPointer<PdfViewerScreen> self(this);
  readyGeneration_.reset();
  loading_ = true;
  failed_ = false;
  bytes_.reset();
  links_.reset();
  pressedAt_.reset();
  view_->viewport()->unsetCursor();
  // The view is emptied before the document is deleted, which also discards its pictures and makes
  // its pending answers stale.
  view_->setDocument(nullptr, {});
  delete pages_;
  pages_ = nullptr;
  shareButton_->hide();
  compressButton_->hide();
  body_->setCurrentWidget(spinner_);
  bool damaged = false;
  std::optional<QByteArray> bytes = co_await readWholeItem(vault_, id_, &damaged);
  if (!self || g != generation_) co_return;
  loading_ = false;
  if (!bytes) {
    failed_ = true;
    const AppLocalizations& t = AppLocalizations::current();
    showError(damaged ? t.itemDamagedInVault() : t.pdfLoadFailed());
    co_return;
  }
  // The document is read and its pages drawn in a child process: one that
  // loops the PDF library for ever (or crashes it) gets the failure card,
  // not this window.
  loading_ = true;
  pages_ = new PdfDocumentApart(pdfWorkerTimeLimit(), this);
  auto opening = pages_->open(*bytes);
  PdfOpenAnswer answer;
  try {
    answer = co_await opening;
  } catch (...) {}  // the screen went away meanwhile
  if (!self || g != generation_) co_return;
  // Must be cleared before pagesFailed() or showPages() runs: the first returns at once while
  // loading_ is set, and the second's delayed step would not mark the document ready.
  loading_ = false;
  // Kept before the outcome is looked at, so a document the child could not open can still be
  // shared, or compressed where that is offered, from the failure card.
  bytes_ = std::move(*bytes);
  shareButton_->show();
  const PdfCompression* compression = engine::Scope<PdfCompression>::of(this);
  compressButton_->setVisible(compression && compression->compress);
  if (answer.outcome != PdfPageAnswer::Outcome::drawn) {
    pagesFailed(g, static_cast<int>(answer.outcome));
    co_return;
  }
  showPages(g, std::move(answer.pageSizes));
}

void PdfViewerScreen::showPages(quint64 generation, std::vector<QSizeF> sizes) {
  view_->setDocument(pages_, std::move(sizes));
  // A document opens at zoom 1, whatever zoom the one before it was left at.
  view_->setZoomFactor(1.0);
  body_->setCurrentWidget(reader_);
  // Ready once laid out, after the current frame.
  QTimer::singleShot(0, this, [this, self = QPointer<PdfViewerScreen>(this), generation] {
    // Within that one turn another load may have begun or the child may have ended; the document
    // is then not marked ready.
    if (!self || generation != generation_ || loading_ || !pages_ || pages_->ended()) return;
    // Set before the calls below, since refreshControls() and focusReader() both act on
    // documentReady().
    readyGeneration_ = generation;
    refreshControls();
    focusReader();
    readLinks(generation);
  });
}

// A page (or the document) the child could not draw in time, or at all.
void PdfViewerScreen::pagesFailed(quint64 generation, int outcome) {
  if (generation != generation_ || loading_) return;
  // Only a time-out is marked against the item; other failures just show the card.
  if (static_cast<PdfPageAnswer::Outcome>(outcome) == PdfPageAnswer::Outcome::timedOut) markPdfRenderHung(id_);
  // Page, zoom and link input stops here, but generation_ and bytes_ stay as they are, so sharing
  // goes on working.
  readyGeneration_.reset();
  links_.reset();
  view_->setDocument(nullptr, {});
  refreshControls();
  showError(AppLocalizations::current().pdfPreviewFailed());
}

// The links, read on a worker: the first pointer over the page finds them
// ready instead of reading the file on the UI thread.
QCoro::Task<> PdfViewerScreen::readLinks(quint64 generation) {
  QPointer<PdfViewerScreen> self(this);
  const int count = pageCount();
  // The worker gets its own handle on the bytes and the page count, and so touches nothing of the
  // screen, which may be gone before it finishes.
  auto reading = runOnMediaPool([bytes = *bytes_, count] {
    auto links = std::make_shared<PdfLinks>(bytes);
    // Reading each page now fills the cache, so that later calls of at() on the UI thread only
    // search lists already made.
    for (int i = 0; i < count; ++i) links->onPage(i);
    return links;
  });
  std::shared_ptr<PdfLinks> links;
  try {
    links = co_await reading;
  } catch (...) {
    co_return;  // no links: the pages still read
  }
  if (!self || generation != generation_ || !documentReady()) co_return;
  links_ = std::move(links);
}

void PdfViewerScreen::showError(const QString& message) {
  // The retry button belongs to the load that failed: once another load has begun, pressing it
  // does nothing.
  const quint64 g = generation_;
  error_->setFields({.message = message,
                     .actionLabel = AppLocalizations::current().retry(),
                     .onAction =
                         [this, g] {
                           if (acceptsInput() && g == generation_) load();
                         },
                     .tone = VaultFeedbackTone::error});
  // The stack holds the box around the card, not the card itself.
  body_->setCurrentWidget(error_->parentWidget());
}

void PdfViewerScreen::refreshControls() {
  const bool ready = documentReady();
  controls_->setVisible(ready);
  if (!ready) return;
  const int count = pageCount();
  const int page = currentPage();
  previous_->setVisible(count > 1);
  next_->setVisible(count > 1);
  position_->setVisible(count > 1);
  // Pages count from 1 here: on page 1 there is nothing before, and on page count nothing after.
  previous_->setEnabled(page >= 2);
  next_->setEnabled(page < count);
  position_->setText(QStringLiteral("%1 / %2").arg(page).arg(count));
  position_->setAccessibleName(AppLocalizations::current().pdfPagePosition(page, count));
  zoomIn_->setEnabled(canZoomIn());
  zoomOut_->setEnabled(canZoomOut());
  emit controlsChanged();
}

// Takes a 1-based page; one out of range is ignored, not moved to the nearest. With bottom set, a
// page taller than the view is shown from its end instead of its top.
void PdfViewerScreen::goToPage(int page, bool bottom) {
  if (!acceptsInput() || !documentReady() || page < 1 || page > pageCount()) return;
  const QRectF visible = visibleRect();
  const QRectF current = pageRect(currentPage() - 1);
  const QRectF target = pageRect(page - 1);
  double x;
  if (target.width() > visible.width()) {
    // Keep the reader's place across the page.
    const double relative = current.width() > 0 ? (visible.center().x() - current.left()) / current.width() : 0.5;
    // The point of the current page at the middle of the view is put at the middle again. With a
    // view 600 wide whose centre is at 0.6 of the page, a target 800 wide gives 480 - 300 = 180
    // from its left edge, within the limit of 800 - 600 = 200.
    x = target.left() +
        std::clamp(relative * target.width() - visible.width() / 2, 0.0, target.width() - visible.width());
  } else {
    // A page narrower than the view is centred, with half of the spare width on its left.
    x = target.left() - (visible.width() - target.width()) / 2;
  }
  double y = target.top();
  if (bottom && target.height() > visible.height()) y = target.bottom() - visible.height();
  view_->horizontalScrollBar()->setValue(static_cast<int>(std::lround(x)));
  // The scroll bar holds the value within its range, so a short last page may come to rest below
  // the top of the view.
  view_->verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
  refreshControls();
}

// Moves by one page, direction being 1 or -1. By screen, or when there is just one page, it first
// scrolls through what is still hidden of the current page and turns the page only after that.
void PdfViewerScreen::advance(int direction, bool byScreen) {
  if (!acceptsInput() || !documentReady()) return;
  const int index = currentPage();
  const int count = pageCount();
  if (byScreen || count == 1) {
    // A single page is measured from the top of the surface to the margin below it, so that both
    // margins can be scrolled into view.
    const QRectF page =
        count == 1 ? QRectF(QPointF(0, 0), QSizeF(view_->viewport()->width(), pageRect(0).bottom() + kPageMargin))
                   : pageRect(index - 1);
    const QRectF visible = visibleRect();
    // How much of the page lies beyond the view in the direction of travel. With 1500 hidden and a
    // view 800 high the steps are 720, 720 and 60, and the next call turns the page. A remainder
    // of up to 1 pixel counts as none, since the scroll bars hold whole pixels.
    const double hidden = direction < 1 ? visible.top() - page.top() : page.bottom() - visible.bottom();
    if (hidden > 1) {
      panBy(QPointF(0, direction * std::min(0.9 * visible.height(), hidden)));
      return;
    }
  }
  // Going back by screen lands on the end of the earlier page, so that reading backwards goes on
  // without a jump.
  if (index + direction >= 1 && index + direction <= count) goToPage(index + direction, byScreen && direction < 0);
}

void PdfViewerScreen::panBy(QPointF offset) {
  if (!acceptsInput() || !documentReady()) return;
  QScrollBar* h = view_->horizontalScrollBar();
  QScrollBar* v = view_->verticalScrollBar();
  h->setValue(h->value() + static_cast<int>(std::lround(offset.x())));
  v->setValue(v->value() + static_cast<int>(std::lround(offset.y())));
}

void PdfViewerScreen::zoomStep(bool in) {
  if (!acceptsInput() || !documentReady()) return;
  const double z = zoom();
  double target = z;
  if (in) {
    for (double stop : kZoomStops)
      if (stop > z + kZoomTolerance) {
        target = stop;
        break;
      }
  } else {
    for (auto it = kZoomStops.rbegin(); it != kZoomStops.rend(); ++it)
      if (*it < z - kZoomTolerance) {
        target = *it;
        break;
      }
  }
  // No stop lies further in that direction, so the place on the page is left alone.
  if (target == z) return;
  // Noted before the zoom changes: the new layout moves the pages while the scroll values stay,
  // and another page could then be the current one.
  const int page = currentPage();
  view_->setZoomFactor(target);
  goToPage(page);
}

void PdfViewerScreen::fitPage() {
  if (!acceptsInput() || !documentReady()) return;
  const int page = currentPage();
  const QScreen* screen = QGuiApplication::primaryScreen();
  // The page's size in pixels at zoom 1. The scale must be worked out as in the view's relayout(),
  // or the page would not fit.
  const QSizeF points = view_->pagePointSize(page - 1) * ((screen ? screen->logicalDotsPerInch() : 72.0) / 72.0);
  if (points.width() <= 0 || points.height() <= 0) return;
  const QSize area = view_->viewport()->size();
  // The tighter side decides. For a page of 600 by 800 pixels in a view of 1224 by 824, the width
  // allows 1200 / 600 = 2 and the height 800 / 800 = 1, so the zoom is 1. The result need not be
  // one of the stops; zoomStep() goes on from wherever it lies.
  const double z = std::min((area.width() - 2.0 * kPageMargin) / points.width(),
                            (area.height() - 2.0 * kPageMargin) / points.height());
  view_->setZoomFactor(std::clamp(z, kZoomStops.front(), kZoomStops.back()));
  goToPage(page);
}

void PdfViewerScreen::jumpToPage() {
  if (!acceptsInput() || !documentReady() || pageDialogOpen_ || pageCount() <= 1) return;
  askPage(generation_);
}

QCoro::Task<> PdfViewerScreen::askPage(quint64 generation) {
  QPointer<PdfViewerScreen> self(this);
  const auto& t = AppLocalizations::current();
  const int count = pageCount();
  const QString current = QString::number(currentPage());
  // Compared again after the dialog: if the access generation changed while it was open, the
  // answer is not used.
  const quint64 epoch = access_->generation();
  pageDialogOpen_ = true;
  VaultInputOptions options;
  options.helperText = t.pdfPageRange(count);
  options.initialSelection = TextSelection{0, static_cast<int>(current.size())};
  // Holds copies of the count and the message, so it does not depend on the screen. It reads the
  // text with the same parser as the final answer below.
  options.validator = [count, error = t.pdfPageRange(count)](const QString& text) -> std::optional<QString> {
    const std::optional<int> n = parsePageNumber(text);
    if (n && *n >= 1 && *n <= count) return std::nullopt;
    return error;
  };
  std::optional<QString> answer;
  try {
    answer = co_await showVaultInput(this, t.cancel(), t.pdfGo(), glyphs::document(), current, t.pdfGoToPage(),
                                     std::move(options));
  } catch (...) {}  // no answer is a cancel
  if (!self) co_return;
  // Cleared for a cancel and an exception too, or jumpToPage() would not open the dialog again.
  pageDialogOpen_ = false;
  if (answer && acceptsInput() && access_->generation() == epoch && generation == generation_ && documentReady()) {
    if (const std::optional<int> n = parsePageNumber(*answer)) goToPage(*n);
  }
  if (generation == generation_ && documentReady()) focusReader();
}

QCoro::Task<> PdfViewerScreen::share(quint64 generation) {
  if (!acceptsInput() || generation != generation_ || !bytes_) co_return;
  QPointer<PdfViewerScreen> self(this);
  std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(this);
  const quint64 epoch = access_->generation();
  // Lets the sharing code ask whether this share may still go on. It turns false once the screen
  // is gone, input is refused, the menu token has lapsed or cannot display, or the document or
  // access generation has moved on. Without a token, that part is passed over.
  const DocumentShareAllowed allowed = [self, token, generation, epoch] {
    return self && self->acceptsInput() && (!token || (!token->isLapsed() && token->canDisplay())) &&
           self->generation_ == generation && self->access_->generation() == epoch;
  };
  // The exception is held back so that the token is disposed of and the focus returned first; it
  // is then thrown on to the button's action.
  std::exception_ptr failure;
  try {
    co_await documentSharing().shareBytes(this, *bytes_, title_, allowed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (token) token->dispose();
  if (self && generation == generation_) focusReader();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> PdfViewerScreen::compress(quint64 generation) {
  const PdfCompression* compression = engine::Scope<PdfCompression>::of(this);
  if (!acceptsInput() || generation != generation_ || !bytes_ || !compression || !compression->compress) co_return;
  QPointer<PdfViewerScreen> self(this);
  const quint64 epoch = access_->generation();
  // Passed to the compress flow as its test of whether this document is still the one open; it
  // holds self weakly, as the flow may outlast the screen.
  std::function<bool()> still = [self, generation, epoch] {
    return self && self->generation_ == generation && self->access_->generation() == epoch && self->bytes_;
  };
  const engine::Future<void> flow = compression->compress(this, *bytes_, title_, std::move(still));
  co_await flow;
  if (self && generation == generation_) focusReader();
}

void PdfViewerScreen::focusReader() {
  if (!acceptsInput()) return;
  // Until the document is ready the screen itself takes the focus, which keeps its shortcuts
  // working.
  if (!loading_ && !failed_ && documentReady())
    view_->setFocus();
  else
    setFocus();
}

void PdfViewerScreen::closeReader() {
  if (!acceptsInput()) return;
  if (auto* nav = engine::Navigator::of(this, true)) nav->maybePop();
}

// Returns whether the key was used, in which case eventFilter() keeps it from the view. Plain
// arrows pan, Space goes on by a screen and Shift+Space goes back.
bool PdfViewerScreen::readerKey(QKeyEvent* event) {
  if (!acceptsInput() || !documentReady()) return false;
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool modifier = mods & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
  const bool shift = mods & Qt::ShiftModifier;
  const double step = 25;  // view pixels: one press moves the same at any zoom
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right: {
      if (modifier || shift) return false;
      const QPointF unit = event->key() == Qt::Key_Up     ? QPointF(0, -1)
                           : event->key() == Qt::Key_Down ? QPointF(0, 1)
                           : event->key() == Qt::Key_Left ? QPointF(-1, 0)
                                                          : QPointF(1, 0);
      panBy(unit * step);
      return true;
    }
    case Qt::Key_Space:
      if (modifier) return false;
      advance(shift ? -1 : 1, true);
      return true;
    default:
      return false;
  }
}

bool PdfViewerScreen::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == view_ || watched == view_->viewport()) && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (readerKey(key)) return true;
    // Arrows with a modifier are not the view's to scroll with.
    const bool arrow = key->key() == Qt::Key_Up || key->key() == Qt::Key_Down || key->key() == Qt::Key_Left ||
                       key->key() == Qt::Key_Right;
    if (arrow) return true;
    // Page and zoom keys go to the screen's shortcuts, not to the view's scrolling.
    switch (key->key()) {
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
        event->ignore();
        return false;
      default:
        break;
    }
  }
  if (watched == view_->viewport()) {
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        if (pointerEvent(static_cast<QMouseEvent*>(event))) return true;
        break;
      default:
        break;
    }
  }
  // The filter runs before the scroll area has handled the new size, so the controls are refreshed
  // a turn later, when the pages have been laid out again.
  if (watched == view_->viewport() && event->type() == QEvent::Resize)
    QTimer::singleShot(0, this, [this] { refreshControls(); });
  return QWidget::eventFilter(watched, event);
}

// Adds the scroll position to get from the viewport to the surface, then turns the point into
// fractions of the page it lies on. On a page of 500 by 800 at (50, 12), the surface point (300,
// 212) becomes (0.5, 0.25). Between pages, or before the links are read, there is no link.
const PdfLink* PdfViewerScreen::linkAt(QPoint pos) {
  if (!links_ || !documentReady()) return nullptr;
  const QPointF point = QPointF(pos) + visibleRect().topLeft();
  for (int i = 0; i < pageCount(); ++i) {
    const QRectF page = pageRect(i);
    // Pages run downwards, so none after this one can hold the point.
    if (page.top() > point.y()) break;
    if (!page.contains(point) || page.isEmpty()) continue;
    return links_->at(i, QPointF((point.x() - page.left()) / page.width(), (point.y() - page.top()) / page.height()));
  }
  return nullptr;
}

// A hand over a link; a click (press and release on the same link) follows it.
bool PdfViewerScreen::pointerEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  const PdfLink* link = linkAt(pos);
  if (link)
    view_->viewport()->setCursor(Qt::PointingHandCursor);
  else
    view_->viewport()->unsetCursor();
  // A move carries no button, so it ends here once the cursor is set.
  if (event->button() != Qt::LeftButton) return false;
  if (event->type() == QEvent::MouseButtonPress) {
    pressedAt_ = link ? std::optional<QPoint>(pos) : std::nullopt;
    return link != nullptr;
  }
  if (event->type() != QEvent::MouseButtonRelease || !pressedAt_) return false;
  // The place of the press is looked up again instead of keeping a pointer, as links_ may have
  // been replaced since. Comparing addresses is enough, because a page's list stays put once read.
  const PdfLink* pressed = linkAt(*pressedAt_);
  pressedAt_.reset();
  if (!link || link != pressed) return false;
  // A copy, so that the link stays valid even if links_ is dropped while it is followed.
  const PdfLink target = *link;
  followLink(target);
  return true;
}

void PdfViewerScreen::followLink(const PdfLink& link) {
  if (!acceptsInput() || !documentReady()) return;
  if (link.page >= 0)
    goToPage(link.page + 1);
  else
    openAddress(link.address);
}

// Takes the address by value, because the coroutine runs on after the caller's link is gone.
// linkBusy_ lets one question be open at a time.
QCoro::Task<> PdfViewerScreen::openAddress(QString address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty() || linkBusy_ || !acceptsInput()) co_return;
  const auto& t = AppLocalizations::current();
  const QUrl url(trimmed, QUrl::TolerantMode);
  // Anything but http, https and mailto is refused before it is offered.
  try {
    engine::UrlOpener::check(url);
  } catch (...) {
    showVaultSnack(this, t.openFailed(), {.tone = VaultFeedbackTone::error});
    co_return;
  }
  QPointer<PdfViewerScreen> self(this);
  const quint64 generation = generation_;
  const quint64 epoch = access_->generation();
  linkBusy_ = true;
  std::optional<bool> answer;
  try {
    answer = co_await confirmLeavingLink(this, trimmed);
  } catch (...) {}  // no answer is a decline: the link stays closed
  if (!self) co_return;
  linkBusy_ = false;
  // The answer counts only if it is a yes and neither the document nor the access generation
  // changed while the question was open.
  if (answer.value_or(false) && acceptsInput() && generation == generation_ && access_->generation() == epoch) {
    try {
      engine::UrlOpener::open(url);
    } catch (...) {
      showVaultSnack(this, t.openFailed(), {.tone = VaultFeedbackTone::error});
    }
  }
  if (generation == generation_ && documentReady()) focusReader();
}

engine::Future<void> openPdfViewer(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item) {
  auto* navigator = engine::Navigator::of(context, true);
  // Without a navigator no screen is built, and the caller gets a future that is already finished.
  if (!navigator) return engine::makeReadyFuture();
  auto* page = new PdfViewerScreen(std::move(vault), item.id, item.name);
  // The escape action holds the page weakly, since it can be called after the page is gone.
  auto* scope = new VaultEscapeScope(page, [page = QPointer<PdfViewerScreen>(page)] {
    if (page && page->parentWidget()) {
      if (auto* nav = engine::Navigator::of(page, true)) nav->maybePop();
    }
  });
  auto route = hiddenRoute(context, scope);
  return navigator->push(std::move(route)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

}  // namespace orlimar
