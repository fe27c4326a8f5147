/*
 * Turns a flat list of widgets into a scrolling column of cards and wires the page around it for
 * Escape and focus. settingsGrouped tells rows, captions and breaks apart by dynamic type and
 * hands each run of rows to a VaultSettingsRows, which stacks them. A mouse-transparent overlay
 * above the rows asks it for the divider positions whenever it paints. settingsScaffold builds the
 * page first and then looks up the scope around the body to give it the focus. Colours come from
 * P, and a themeSub_ listener in the owning widget reapplies them or repaints.
 */
#include "shell/dialogs/settings_kit.h"
#include "shell/kit/kit_scrollbar.h"

#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace orlimar {

namespace {

constexpr int kCardInset = 16;
constexpr int kCardGap = 20;
// Also the width a card must exceed before dividerPositions reports anything, since a line
// starting here would otherwise have no length.
constexpr int kDividerInset = 56;
constexpr int kListMaxWidth = 800;

KitText* captionText(const QString& text, double px, int weight, double lineHeight, QWidget* parent) {
  auto* label = new KitText(text, parent);
  QFont font = baseFont(px, weight);
  // Only the weight 600 section header is spaced out; footers and details pass 400 and keep the
  // font's own spacing.
  if (weight >= 600) font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
  label->setTextFont(font);
  label->setLineHeight(lineHeight);
  label->setColor(P::mist());
  return label;
}

}  // namespace

// ---- Markers and captions ----------------------------------------------------------------------

SettingsGroupBreak::SettingsGroupBreak() {
  // A hidden widget of no size, so it stays invisible even before settingsGrouped consumes it.
  setObjectName(QStringLiteral("settingsGroupBreak"));
  setFixedSize(0, 0);
  hide();
}

QWidget* settingsGroupBreak() { return new SettingsGroupBreak; }

SettingsSectionHeader::SettingsSectionHeader(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsHeader"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCardInset + kit::kListPaddingH, 2, kCardInset + kit::kListPaddingH, 8);
  text_ = captionText(text, 12, 600, 0, this);
  layout->addWidget(text_);
  themeSub_ = P::listen([this] { text_->setColor(P::mist()); });
}

QString SettingsSectionHeader::text() const { return text_->text(); }

SettingsSectionHeader* settingsHeader(const QString& text) { return new SettingsSectionHeader(text); }

SettingsSectionFooter::SettingsSectionFooter(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsFooter"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCardInset + kit::kListPaddingH, 0, kCardInset + kit::kListPaddingH, kCardGap);
  text_ = captionText(text, 12, 400, 1.5, this);
  layout->addWidget(text_);
  themeSub_ = P::listen([this] { text_->setColor(P::mist()); });
}

QString SettingsSectionFooter::text() const { return text_->text(); }

SettingsSectionFooter* settingsFooter(const QString& text) { return new SettingsSectionFooter(text); }

SettingsNote::SettingsNote(VaultGlyph icon, const QString& text, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)) {
  setObjectName(QStringLiteral("settingsNote"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(14);
  // Holds the leading column free for the badge, which is no child widget: paintEvent draws it
  // there. The 36 must match the badge width used in paintEvent.
  layout->addSpacing(36);
  text_ = new KitText(text, this);
  text_->setTextFont(baseFont(14));
  text_->setLineHeight(1.5);
  text_->setColor(P::text());
  layout->addWidget(text_, 1, Qt::AlignTop);
  // The text keeps its own colour and must be given the new one, while the badge reads P on each
  // paint and only needs the repaint.
  themeSub_ = P::listen([this] {
    text_->setColor(P::text());
    update();
  });
}

QString SettingsNote::text() const { return text_->text(); }

void SettingsNote::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Painting is not mirrored by the layout, so the leading side is worked out by hand: in a note
  // 400 wide the badge starts at x 16 left to right, and at 400 - 16 - 36 = 348 right to left.
  const QRectF badge(rtl ? width() - 16 - 36 : 16, 12, 36, 36);
  QColor tint = P::brass();
  tint.setAlphaF(0.09);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawRoundedRect(badge, 10, 10);
  // Insets of 7.5 on each side leave 36 - 15 = 21 for the icon, centred in the badge.
  icon_.paint(p, badge.adjusted(7.5, 7.5, -7.5, -7.5), P::brass());
}

namespace {

// The title row of the collapsible explanation.
class DetailsToggle final : public QAbstractButton {
 public:
  explicit DetailsToggle(QWidget* parent) : QAbstractButton(parent) {
    // Being checked is the expanded state itself; a click flips it and emits toggled, to which
    // SettingsDetails listens.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setText(AppLocalizations::current().settingsDetails());
    setAccessibleName(text());
    themeSub_ = P::listen([this] { update(); });
  }
  QSize sizeHint() const override { return {240, 48}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Keyboard focus gets the same tint as the pointer, as nothing else in this painting shows
    // that the row has the focus.
    if (underMouse() || hasFocus()) {
      QColor hover = P::text();
      hover.setAlphaF(0.05);
      p.fillRect(rect(), hover);
    }
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const double h = height();
    const QRectF icon(rtl ? width() - 16 - 20 : 16, h / 2 - 10, 20, 20);
    glyphs::info().paint(p, icon, P::mist());
    p.setFont(baseFont(14, 500));
    p.setPen(P::text());
    // The same 48 is kept free at both ends, so one rectangle serves both directions: the icon
    // ends 36 from its edge and the chevron 34 from the other.
    const QRectF text(rtl ? 48 : 48, 0, width() - 96, h);
    p.drawText(text, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), this->text());
    const QRectF chevron(rtl ? 16 : width() - 16 - 18, h / 2 - 9, 18, 18);
    p.save();
    // Rotation turns about the painter's origin, so the origin is moved to the chevron's centre
    // and back; without this the half turn would throw the glyph out of its rectangle.
    p.translate(chevron.center());
    p.rotate(isChecked() ? 180 : 0);
    p.translate(-chevron.center());
    glyphs::chevronDown().paint(p, chevron, P::mist());
    p.restore();
  }

 private:
  engine::Subscription themeSub_;
};

}  // namespace

SettingsDetails::SettingsDetails(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsDetails"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* toggle = new DetailsToggle(this);
  toggle_ = toggle;
  layout->addWidget(toggle);
  text_ = captionText(text, 13, 400, 1.55, this);
  text_->setContentsMargins(48, 0, 16, 14);
  // Starts hidden to match the unchecked toggle, because toggled is emitted only on a change and
  // would not set the first state.
  text_->hide();
  layout->addWidget(text_);
  // The one place where the text is shown or hidden. Clicks and setExpanded both end up here, so
  // the arrow and the text cannot disagree.
  QObject::connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { text_->setVisible(on); });
  themeSub_ = P::listen([this] { text_->setColor(P::mist()); });
}

bool SettingsDetails::isExpanded() const { return static_cast<QAbstractButton*>(toggle_)->isChecked(); }

// Goes through the button rather than the text, so the chevron follows; asking for the current
// state emits nothing and changes nothing.
void SettingsDetails::setExpanded(bool expanded) { static_cast<QAbstractButton*>(toggle_)->setChecked(expanded); }

// ---- Rows and dividers ---------------------------------------------------------------------------

// Paints the dividers of its VaultSettingsRows over the rows; takes no clicks.
class SettingsDividerOverlay final : public QWidget {
 public:
  explicit SettingsDividerOverlay(VaultSettingsRows* rows) : QWidget(rows), rows_(rows) {
    setObjectName(QStringLiteral("settingsDividers"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const std::vector<int> ys = rows_->dividerPositions();
    if (ys.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rows_->dividerColor(), rows_->dividerThickness()));
    const bool rtl = rows_->layoutDirection() == Qt::RightToLeft;
    const double from = rtl ? 0 : kDividerInset;
    const double to = rtl ? width() - kDividerInset : width();
    for (int y : ys) {
      // A pen is centred on its line, so half the thickness is added to keep the stroke inside the
      // lower row: for y 48 and thickness 0.6 the line runs at 48.3 and covers 48.0 to 48.6.
      const double line = y + rows_->dividerThickness() / 2;
      p.drawLine(QPointF(from, line), QPointF(to, line));
    }
  }

 private:
  // Also the overlay's parent, so it outlives the overlay and the plain pointer stays valid.
  VaultSettingsRows* rows_;
};

VaultSettingsRows::VaultSettingsRows(const std::vector<QWidget*>& rows, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsRows"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Ties the widget's minimum and maximum size to those of the layout, so the limits follow when
  // rows appear, vanish or change height.
  column_->setSizeConstraint(QLayout::SetMinAndMaxSize);
  // Must exist before the first addRow, which raises it, and before readTheme, whose setters may
  // repaint it.
  overlay_ = new SettingsDividerOverlay(this);
  for (QWidget* row : rows) addRow(row);
  readTheme();
  themeSub_ = P::listen([this] { readTheme(); });
}

void VaultSettingsRows::addRow(QWidget* row) {
  // Rows keep their own height: spare room of the card goes to no row, so a
  // row with nothing to show stays at zero height.
  QSizePolicy policy = row->sizePolicy();
  // Preferred, Minimum and Expanding all carry the grow flag and become Maximum, which makes the
  // size hint the upper limit. Fixed and Maximum lack the flag and are left alone.
  if (policy.verticalPolicy() & QSizePolicy::GrowFlag) {
    policy.setVerticalPolicy(QSizePolicy::Maximum);
    row->setSizePolicy(policy);
  }
  column_->addWidget(row);
  // A row can move, resize or hide without this widget changing size, so the rows are watched
  // directly to keep the dividers in step.
  row->installEventFilter(this);
  // A newly added child stacks above its siblings and would cover the dividers.
  overlay_->raise();
}

// Computed afresh from the current geometry, with nothing cached. Rows of height 48, 0, 56 and 48
// sit at y 0, 48, 48 and 104: the first is skipped as the first, the second for its height, and
// the result is 48 and 104.
std::vector<int> VaultSettingsRows::dividerPositions() const {
  std::vector<int> ys;
  if (width() <= kDividerInset || height() <= 0) return ys;
  bool first = true;
  for (int i = 0; i < column_->count(); ++i) {
    QWidget* row = column_->itemAt(i)->widget();
    // isHidden looks at the row's own state, not at whether its ancestors are on screen, so a page
    // not yet shown gives the same answer.
    if (!row || row->isHidden() || row->height() <= 0) continue;
    if (!first) ys.push_back(row->y());
    first = false;
  }
  return ys;
}

void VaultSettingsRows::setDividerColor(const QColor& color) {
  if (color == dividerColor_) return;
  dividerColor_ = color;
  overlay_->update();
}

void VaultSettingsRows::setDividerThickness(double thickness) {
  if (thickness == dividerThickness_) return;
  dividerThickness_ = thickness;
  overlay_->update();
}

// Runs at construction and again on each theme notice, so a colour or thickness set through the
// setters holds only until the next notice.
void VaultSettingsRows::readTheme() {
  setDividerColor(P::line());
  setDividerThickness(0.6);
}

bool VaultSettingsRows::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Events can arrive while the constructor is still setting up the layout, before the overlay
  // exists.
  if (!overlay_) return handled;
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::LayoutRequest:
    case QEvent::LayoutDirectionChange:
      // The overlay is not in column_, so no layout sizes it; it has to be stretched over the
      // whole widget here or the dividers would be clipped.
      overlay_->setGeometry(rect());
      overlay_->raise();
      overlay_->update();
      break;
    default:
      break;
  }
  return handled;
}

bool VaultSettingsRows::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
      overlay_->update();
      break;
    default:
      break;
  }
  // The filter only observes: the event goes on to the row as usual.
  return QWidget::eventFilter(watched, event);
}

// ---- The grouped list ---------------------------------------------------------------------------

namespace {

// The list's content: at most 800 wide, centred.
class GroupedContent final : public QWidget {
 public:
  GroupedContent() {
    setObjectName(QStringLiteral("settingsListContent"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    column_ = new QWidget(this);
    column_->setMaximumWidth(kListMaxWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The large stretch gives the column nearly all the width until its maximum is reached. At
    // 1000 wide it stops at 800, and the outer stretches share the other 200, 100 on each side.
    outer->addWidget(column_, 100);
    outer->addStretch(1);
    layout_ = new QVBoxLayout(column_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
  }
  // Hides QWidget::layout() and returns the inner column's layout. Through a plain QWidget pointer
  // the same call yields the outer horizontal one, so callers need the GroupedContent type.
  QVBoxLayout* layout() const { return layout_; }

 private:
  QWidget* column_;
  QVBoxLayout* layout_;
};

QWidget* cardOf(const std::vector<QWidget*>& rows) {
  auto* holder = new QWidget;
  // settingsCards finds the cards by this name, so the two must change together.
  holder->setObjectName(QStringLiteral("settingsCard"));
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(kCardInset, 0, kCardInset, kCardGap);
  layout->addWidget(new VaultPanel(new VaultSettingsRows(rows)));
  return holder;
}

}  // namespace

// Walks the children once with a pending run of rows. For A, header, null, break, B it emits a
// card with A, then the header; the null is skipped, the break finds an empty run and adds
// nothing, and B becomes the last card after the loop.
QScrollArea* settingsGrouped(const std::vector<QWidget*>& children, SettingsGroupedOptions options) {
  auto* content = new GroupedContent;
  QVBoxLayout* out = content->layout();
  if (options.header) out->addWidget(options.header);
  out->addSpacing(6);
  std::vector<QWidget*> run;
  const auto flush = [&] {
    // Lets captions and breaks follow one another, or open and close the list, without leaving an
    // empty card.
    if (run.empty()) return;
    out->addWidget(cardOf(run));
    run.clear();
  };
  for (QWidget* child : children) {
    if (!child) continue;
    // Only the child itself is tested: a caption wrapped in another widget counts as a row and
    // lands inside a card.
    if (dynamic_cast<SettingsSectionHeader*>(child) || dynamic_cast<SettingsSectionFooter*>(child)) {
      flush();
      out->addWidget(child);
    } else if (dynamic_cast<SettingsGroupBreak*>(child)) {
      flush();
      // The marker never enters a layout and so gets no parent to delete it. The caller must not
      // use it after this call.
      child->deleteLater();
    } else {
      run.push_back(child);
    }
  }
  // Captions and breaks close a run only when they follow it, so rows at the end of the list are
  // still pending here.
  flush();
  if (options.footer) out->addWidget(options.footer);
  // Takes up the spare height when the content is shorter than the viewport, keeping the cards at
  // the top.
  out->addStretch(1);

  auto* area = new QScrollArea;
  area->setObjectName(QStringLiteral("settingsList"));
  // Makes the content follow the viewport's width, on which the centring in GroupedContent
  // depends.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFocusPolicy(Qt::NoFocus);
  applyKitScrollBarStyle(area->verticalScrollBar());
  area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  area->setWidget(content);
  return area;
}

std::vector<VaultSettingsRows*> settingsCards(QScrollArea* list) {
  std::vector<VaultSettingsRows*> cards;
  if (!list || !list->widget()) return cards;
  for (QWidget* holder : list->widget()->findChildren<QWidget*>(QStringLiteral("settingsCard"))) {
    // Not a Q_OBJECT class: found by its dynamic type.
    for (QWidget* child : holder->findChildren<QWidget*>())
      if (auto* rows = dynamic_cast<VaultSettingsRows*>(child)) cards.push_back(rows);
  }
  // findChildren follows the object tree, so the display order is taken from positions. They are
  // measured in the content widget, which makes the result independent of scrolling.
  std::sort(cards.begin(), cards.end(), [list](VaultSettingsRows* a, VaultSettingsRows* b) {
    return a->mapTo(list->widget(), QPoint()).y() < b->mapTo(list->widget(), QPoint()).y();
  });
  return cards;
}

// ---- The page scaffold ---------------------------------------------------------------------------

namespace {

class SettingsAppBar final : public QWidget {
 public:
  SettingsAppBar(const QString& title, QWidget* trailing) {
    setObjectName(QStringLiteral("settingsAppBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 12, 6);
    row->setSpacing(6);
    auto* back = new VaultRouteDismissButton;
    back->setObjectName(QStringLiteral("settingsBack"));
    row->addWidget(back);
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("settingsTitle"));
    title_->setAccessibleName(title);
    row->addWidget(title_, 1);
    if (trailing) row->addWidget(trailing);
    setMinimumHeight(56);
    restyle();
    themeSub_ = P::listen([this] { restyle(); });
  }

 private:
  void restyle() {
    title_->setFont(displayFont(kit::kAppBarTitleSize, kit::kAppBarTitleWeight));
    // Copies the label's palette and replaces one role, leaving its other colours as they were.
    QPalette palette = title_->palette();
    palette.setColor(QPalette::WindowText, P::text());
    title_->setPalette(palette);
  }

  QLabel* title_;
  engine::Subscription themeSub_;
};

}  // namespace

QWidget* settingsAppBar(const QString& title, QWidget* trailing) { return new SettingsAppBar(title, trailing); }

// Every condition must hold, and a null context gives false. A true result also means that the
// route and its navigator exist, which the Escape handler in settingsScaffold relies on.
bool settingsPageMayPop(const QWidget* context) {
  if (!context || !vaultSourceIsCurrent(context)) return false;
  const engine::Route* route = engine::Route::of(context);
  return route && route->isCurrent() && route->navigator();
}

QWidget* settingsScaffold(QWidget* context, QWidget* appBar, QWidget* body, SettingsScaffoldOptions options) {
  // The handler may be called after the page is gone; the guarded pointer is then null and
  // settingsPageMayPop refuses.
  const QPointer<QWidget> page(context);
  auto escape = [page] {
    if (!settingsPageMayPop(page)) return;
    engine::Route::of(page)->navigator()->maybePop();
  };
  QWidget* scaffold =
      vaultDocumentScaffold(appBar, body, std::move(escape), {.bottomBar = options.bottomBar, .key = options.key});
  // The body's scope holds the page's focus: Escape reaches it from the
  // moment the page comes up, and the list's own controls come next in Tab
  // order.
  if (auto* scope = qobject_cast<VaultEscapeScope*>(body->parentWidget())) {
    // Click focus lets the scope take the focus from a click or from code while Tab passes it by.
    scope->setFocusPolicy(Qt::ClickFocus);
    scope->setAutofocus(true);
    if (context) {
      // The route focuses the page when it comes up; the page hands it on.
      context->setFocusPolicy(Qt::ClickFocus);
      context->setFocusProxy(scope);
    }
  }
  return scaffold;
}

// The page must not have a layout yet, since a widget accepts only one. It serves as the
// scaffold's context too, so Escape pops the route this page belongs to.
void installSettingsScaffold(QWidget* page, const QString& title, QWidget* body, SettingsScaffoldOptions options) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(settingsScaffold(page, settingsAppBar(title), body, std::move(options)));
}

}  // namespace orlimar
