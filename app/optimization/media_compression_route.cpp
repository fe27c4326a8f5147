/*
 * Opens a compression page under a revocable lease and builds the widgets such a page consists of.
 * openMediaCompression starts a coroutine that captures the access state, pushes the page's route,
 * waits for it to complete and then winds the lease down. buildMediaCompressionFrame lays out the
 * labels, quality picker, progress box and action button once; afterwards showRunning and showIdle
 * switch the same widgets between the two states. The picker only reports a choice, and its
 * highlight moves when its owner calls setSelected.
 */
#include "optimization/media_compression_route.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <cmath>

#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/hidden_items.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

// The context is held as a QPointer because the widget may be destroyed while the coroutine waits.
// Nothing is created unless the source is current, the app is in the foreground and the caller
// still wants the page.
QCoro::Task<> runMediaCompression(QPointer<QWidget> context, MediaCompressionPageBuilder build,
                                  std::function<bool()> stillCurrent) {
  if (!context || !vaultSourceIsCurrent(context) || !appIsForeground() || !stillCurrent()) co_return;
  const std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(context);
  QPointer<SettingsActionLease> lease = new SettingsActionLease(
      context, [stillCurrent, access] { return stillCurrent() && access->allowed(); }, false);
  // Ties the lease to the captured access: when that lapses and is no longer allowed, the page
  // loses its permission while still open. The lease is also the connection's receiver, so the
  // connection ends with it.
  const QMetaObject::Connection lapse =
      QObject::connect(access.get(), &HiddenMenuAccess::lapsedChanged, lease, [lease] {
        if (lease) lease->revoke();
      });
  // The error is kept and rethrown at the end, since the clean-up below has to await and C++ does
  // not allow co_await inside a catch handler.
  std::exception_ptr error;
  try {
    engine::Navigator* nav = context ? engine::Navigator::of(context) : nullptr;
    if (nav && lease && lease->current() && appIsForeground()) {
      QPointer<SettingsActionLease> weak = lease;
      // The page gets a test that turns false once the lease is gone, is no longer allowed, or the
      // app leaves the foreground.
      QWidget* page = build([weak] { return weak && weak->allowed() && appIsForeground(); });
      std::unique_ptr<engine::Route> route = engine::fadeThrough(protectHiddenPage(context, lease->protect(page)));
      engine::Route* pushed = route.get();
      // The completion future and the raw pointer are taken before push, because std::move gives
      // the route away.
      const engine::Future<engine::RouteResult> completed = pushed->completed();
      lease->own(pushed);
      nav->push(std::move(route));
      co_await completed;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Disconnected before finishing, so a lapse during the await below no longer revokes a lease
  // that is already being closed.
  QObject::disconnect(lapse);
  if (lease) {
    const engine::Future<void> finished = lease->finish();
    co_await finished;
  }
  access->dispose();
  if (error) std::rethrow_exception(error);
}

// One row of the quality list: its label, the highlight when selected and
// the check mark in the accent colour.
class QualityRow final : public QAbstractButton {
 public:
  QualityRow(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setFocusPolicy(Qt::TabFocus);  // the ring shows for keyboard use only
    setAccessibleName(label);
    // Colours are read from the theme at paint time, so a theme change needs only a repaint.
    themeSub_ = P::listen([this] { update(); });
  }

  void setSelectedRow(bool selected) {
    selected_ = selected;
    // QAbstractButton ignores setChecked unless it is checkable, so this comes first. The checked
    // state mirrors selected_ for assistive technology, while painting uses selected_.
    setCheckable(true);
    setChecked(selected);
    update();
  }
  void setTappable(bool on) {
    tappable_ = on;
    setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }

  QSize sizeHint() const override {
    const QFontMetrics fm(textStyle(TextRole::bodyLarge).font);
    // Room for the text plus 68 pixels of padding and check mark. The height is at least 48: a
    // 20-pixel font gives 48, a 30-pixel font 54.
    return QSize(fm.horizontalAdvance(text()) + 16 + 24 + 16 + 12, std::max(48, fm.height() + 24));
  }
  QSize minimumSizeHint() const override { return QSize(120, sizeHint().height()); }

 protected:
  // Left empty so that a click does not toggle the row. Only setSelectedRow changes the checked
  // state, which keeps exactly the picker's choice checked.
  void nextCheckState() override {}
  // Makes a row without an action deaf to the mouse; keyPressEvent does the same for the keyboard.
  bool hitButton(const QPoint& pos) const override { return tappable_ && QAbstractButton::hitButton(pos); }
  void keyPressEvent(QKeyEvent* event) override {
    if (!tappable_) return QWidget::keyPressEvent(event);
    // Enter chooses like Space, as the other list rows do.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(4, 2, -4, -2);
    QColor fill = Qt::transparent;
    if (selected_) fill = P::selection();
    if (tappable_ && isEnabled() && (isDown() || underMouse())) {
      QColor hover = P::text();
      hover.setAlphaF(isDown() ? 0.10 : 0.05);
      // The selection colour wins over the hover tint, so a selected row looks the same under the
      // pointer.
      fill = fill.alpha() ? fill : hover;
    }
    if (fill.alpha()) {
      QPainterPath path;
      path.addRoundedRect(r, 10, 10);
      p.fillPath(path, fill);
    }
    if (hasFocus() && tappable_) {
      p.setPen(QPen(P::brass(), 2));
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 10, 10);
    }
    const TextStyle style = textStyle(TextRole::bodyLarge);
    QFont font = style.font;
    if (selected_) font.setWeight(QFont::DemiBold);
    p.setFont(font);
    QColor ink = P::text();
    if (!isEnabled()) ink.setAlphaF(0.5);
    p.setPen(ink);
    // Space for the mark is kept on unselected rows too, so selecting one does not move the text
    // edge. In a row 300 wide the text spans 18 to 250 and the mark 260 to 282.
    const QRectF textRect = r.adjusted(14, 0, -(14 + 24 + 8), 0);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine,
               QFontMetrics(font).elidedText(text(), Qt::ElideRight, int(textRect.width())));
    if (selected_) {
      QColor mark = P::brass();
      if (!isEnabled()) mark.setAlphaF(0.5);
      const QRectF box(r.right() - 14 - 22, r.center().y() - 11, 22, 22);
      glyphs::check().paint(p, box, mark);
    }
  }
  bool event(QEvent* event) override {
    // paintEvent reads underMouse(), so the row has to repaint when the pointer enters or leaves.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) update();
    return QAbstractButton::event(event);
  }

 private:
  bool selected_ = false;
  bool tappable_ = false;
  engine::Subscription themeSub_;
};

// The order of the rows on screen. refresh pairs rows with this array by position and row()
// indexes by the enumerator's value, so the array must keep the order of those values.
constexpr PhotoQuality kQualities[] = {PhotoQuality::quality, PhotoQuality::balanced, PhotoQuality::compact};

QLabel* wrappingLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  // Plain text keeps Qt from interpreting markup in a string, such as a title that contains angle
  // brackets.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void paintLabel(QLabel* label, const QColor& color, TextRole role) {
  label->setFont(textStyle(role).font);
  // Starting from the label's own palette leaves its other colour roles as they were.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QString qualityLabel(PhotoQuality quality) {
  const AppLocalizations& t = texts();
  switch (quality) {
    case PhotoQuality::quality:
      return t.photoQualityHigh();
    case PhotoQuality::balanced:
      return t.photoQualityBalanced();
    case PhotoQuality::compact:
      return t.photoQualitySpace();
  }
  return {};
}

}  // namespace

engine::Future<void> openMediaCompression(QWidget* context, MediaCompressionPageBuilder build,
                                          std::function<bool()> stillCurrent) {
  // runMediaCompression calls the test without checking it for empty, and calling an empty
  // std::function throws.
  if (!stillCurrent) stillCurrent = [] { return true; };
  return engine::toFuture(runMediaCompression(context, std::move(build), std::move(stillCurrent)));
}

MediaCompressionQualityPicker::MediaCompressionQualityPicker(PhotoQuality selected,
                                                             std::function<void(PhotoQuality)> onChanged,
                                                             QWidget* parent)
    : QWidget(parent), selected_(selected), onChanged_(std::move(onChanged)) {
  setObjectName(QStringLiteral("mediaCompressionQualityPicker"));
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(0);
  for (const PhotoQuality quality : kQualities) {
    auto* row = new QualityRow(qualityLabel(quality), column);
    row->setObjectName(QStringLiteral("quality_") + photoQualityName(quality));
    row->setTappable(bool(onChanged_));
    // Without a callback the picker is display only: its rows are neither tappable nor connected.
    // The click reports the quality but leaves selected_ alone, so the owner must answer with
    // setSelected.
    if (onChanged_)
      connect(row, &QAbstractButton::clicked, this, [this, quality] {
        if (onChanged_ && isEnabled()) onChanged_(quality);
      });
    layout->addWidget(row);
    rows_.push_back(row);
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(new VaultPanel(column));
  // Needs the complete rows_, since it marks the initial choice by walking them.
  refresh();
}

void MediaCompressionQualityPicker::setSelected(PhotoQuality quality) {
  selected_ = quality;
  refresh();
}

QAbstractButton* MediaCompressionQualityPicker::row(PhotoQuality quality) const {
  return rows_[static_cast<size_t>(quality)];
}

void MediaCompressionQualityPicker::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange)
    for (QAbstractButton* row : rows_) row->update();
  QWidget::changeEvent(event);
}

// ---- the page frame ------------------------------------------------------------------------------

MediaCompressionFrame buildMediaCompressionFrame(QWidget* page, const QString& title, const QString& prefix,
                                                 PhotoQuality quality, std::function<void(PhotoQuality)> choose,
                                                 std::function<void()> close, QWidget* top) {
  const AppLocalizations& t = texts();
  // Object names join prefix, "Compress" and the part: prefix "pdf" with "Notice" gives
  // "pdfCompressNotice". Changing the scheme breaks lookups by name.
  auto name = [&prefix](const char* part) { return prefix + QStringLiteral("Compress") + QLatin1String(part); };
  MediaCompressionFrame f;
  auto* column = new QWidget;
  column->setMaximumWidth(560);
  f.column = new QVBoxLayout(column);
  f.column->setContentsMargins(20, 20, 20, 20);
  f.column->setSpacing(16);
  if (top) f.column->addWidget(top);
  f.notice = wrappingLabel(column, name("Notice"));
  f.column->addWidget(f.notice);
  f.scope = wrappingLabel(column, name("Scope"));
  f.column->addWidget(f.scope);
  f.picker = new MediaCompressionQualityPicker(quality, std::move(choose), column);
  f.column->addWidget(f.picker);

  f.runningBox = new QWidget(column);
  auto* running = new QVBoxLayout(f.runningBox);
  running->setContentsMargins(0, 0, 0, 0);
  running->setSpacing(12);
  f.bar = new QProgressBar(f.runningBox);
  f.bar->setObjectName(name("Progress"));
  f.bar->setTextVisible(false);
  f.bar->setFixedHeight(4);
  running->addWidget(f.bar);
  f.stageLine = wrappingLabel(f.runningBox, name("Stage"));
  f.stageLine->setAlignment(Qt::AlignCenter);
  running->addWidget(f.stageLine);
  f.cancel = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel(), f.runningBox);
  f.cancel->setObjectName(name("Cancel"));
  f.cancel->setHasAction(true);
  // Copies close, which must happen before it is moved into the scaffold below. Cancel and the
  // scaffold thus run the same handler.
  QObject::connect(f.cancel, &QAbstractButton::clicked, page, [close] { close(); });
  running->addWidget(f.cancel, 0, Qt::AlignHCenter);
  f.column->addWidget(f.runningBox);

  f.resultLine = wrappingLabel(column, name("Result"));
  f.resultLine->setAlignment(Qt::AlignCenter);
  f.column->addWidget(f.resultLine);
  f.action = new VaultDialogButton(VaultDialogButton::Kind::solid, t.pdfCompressStart(), column);
  f.action->setObjectName(name("Action"));
  f.action->setHasAction(true);
  f.column->addWidget(f.action, 0, Qt::AlignHCenter);
  f.column->addStretch(1);

  auto* centred = new QWidget;
  auto* row = new QHBoxLayout(centred);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // The stretch of 100 against 1 gives the column nearly all the width until its 560 maximum; the
  // rest is split evenly. In a viewport 1000 wide, 220 remains on either side.
  row->addWidget(column, 100);
  row->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(name("Body"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the viewport's width, so the labels wrap and only vertical scrolling
  // is needed.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  centred->setAutoFillBackground(false);
  scroll->setWidget(centred);

  QWidget* scaffold = vaultDocumentScaffold(settingsAppBar(title), scroll, std::move(close));
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scaffold);
  // Runs last because it touches four labels that must exist by now. Both the running box and the
  // action are still unhidden here; showRunning or showIdle picks between them.
  f.paint();
  return f;
}

// Copies fonts and colours into the labels, so after a theme change they stay as they are until
// this is called again.
void MediaCompressionFrame::paint() const {
  paintLabel(notice, P::text(), TextRole::bodyLarge);
  paintLabel(scope, P::mist(), TextRole::bodyMedium);
  paintLabel(stageLine, P::text(), TextRole::bodyMedium);
  paintLabel(resultLine, P::text(), TextRole::bodyLarge);
}

void MediaCompressionFrame::showRunning(std::optional<double> progress, const QString& stage) const {
  // Focus moves with the button that replaces the one pressed.
  const bool focused = action->hasFocus();
  picker->setEnabled(false);
  runningBox->setVisible(true);
  resultLine->setVisible(false);
  action->setVisible(false);
  // Set only after the running box is shown. The focus was read before the action was hidden,
  // because hiding a focused widget takes its focus away.
  if (focused) cancel->setFocus(Qt::OtherFocusReason);
  if (progress) {
    bar->setRange(0, 1000);
    // Out-of-range progress is clamped and shown in thousandths: 0.4567 becomes 457 and 1.2
    // becomes 1000.
    bar->setValue(int(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
  } else {
    // An empty range makes QProgressBar show a busy indicator, used when the progress is unknown.
    bar->setRange(0, 0);
  }
  stageLine->setText(stage);
}

void MediaCompressionFrame::showIdle(const std::optional<QString>& result, const QString& actionLabel,
                                     bool busy) const {
  const bool focused = cancel->hasFocus();
  picker->setEnabled(!busy);
  runningBox->setVisible(false);
  // Must be worked out before the label changes below. It is true only for a newly shown or
  // altered text, so repeated refreshes with the same result do not announce it again. isHidden
  // looks at the label's own flag, whatever the state of its parents.
  const bool appears = result && (resultLine->isHidden() || resultLine->text() != *result);
  resultLine->setVisible(result.has_value());
  if (result) {
    resultLine->setText(*result);
    resultLine->setAccessibleName(*result);
    if (appears) {
      QAccessibleEvent alert(resultLine, QAccessible::Alert);
      QAccessible::updateAccessibility(&alert);
    }
  }
  action->setVisible(true);
  action->setLabel(actionLabel);
  // Comes before setFocus, which has no effect on a disabled widget.
  action->setEnabled(!busy);
  if (focused) action->setFocus(Qt::OtherFocusReason);
}

void MediaCompressionQualityPicker::refresh() {
  for (size_t i = 0; i < rows_.size(); ++i)
    static_cast<QualityRow*>(rows_[i])->setSelectedRow(kQualities[i] == selected_);
}

}  // namespace orlimar
