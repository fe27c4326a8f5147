/*
 * Shows a snack bar with a message, an undo button and a close button, and lets later status
 * messages appear as a line inside it. The messenger's UndoTables hold the shared status of each
 * undo bar in a queue, with one registered as current, while the bar's callbacks reach it through
 * weak pointers. A button press marks the status closed, then a zero-delay timer releases it,
 * hides the bar and, for undo, queues the caller's callback. While a status is registered, a new
 * message waits one frame in a placement, then goes into the bar if that can still take it, else
 * into its own bar.
 */
#include "shell/feedback/undo_bar.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/animation_controller.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/kit_text.h"
#include "shell/feedback/reveal_feedback.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

// ---- VaultUndoStatus -----------------------------------------------------------------------

bool VaultUndoStatus::closing() const {
  // Until the status has learned its bar's handle there is nothing to ask, so it counts as not
  // closing.
  if (!bar.isValid()) return false;
  if (bar.isClosing()) return true;
  const engine::AnimationController* animation = bar.animation();
  if (!animation) return false;
  return animation->status() == engine::AnimationController::Status::Reverse ||
         animation->status() == engine::AnimationController::Status::Dismissed;
}

void VaultUndoStatus::detach() {
  // Stops at zero. When the last mount goes, a finish still waiting on its timer is dropped; with
  // two mounts the first detach leaves 1 and the timer keeps running.
  presentation = std::max(0, presentation - 1);
  if (presentation == 0) finishTimer.cancel();
}

void VaultUndoStatus::markClosed() {
  // Setting both flags turns away later button presses as well as a timer callback that still gets
  // to run.
  closed = true;
  finished = true;
  finishTimer.cancel();
}

// ---- FeedbackPlacement ---------------------------------------------------------------------------

std::shared_ptr<FeedbackPlacement> FeedbackPlacement::create(QWidget* context, Publish publish, Done done) {
  std::shared_ptr<FeedbackPlacement> placement(new FeedbackPlacement);
  placement->context_ = context;
  placement->messenger_ = SnackMessenger::of(context);
  placement->access_ = captureSourceAccess(context);
  placement->publish_ = std::move(publish);
  placement->done_ = std::move(done);
  // The callback holds a shared pointer, so the placement lives until the frame even if the caller
  // drops its own. The frame is requested as well, so that check() does not depend on other work
  // causing one.
  engine::FrameScheduler::instance().addPostFrameCallback([placement] { placement->check(); });
  engine::FrameScheduler::instance().requestFrame();
  return placement;
}

void FeedbackPlacement::check() {
  if (!pending_) return;
  // Cleared before any callback runs, so a cancel() made from within publish or done returns at
  // once and done is not run twice.
  pending_ = false;
  const bool mayPublish = context_ && messenger_ && access_ && !access_->isDisposed() && access_->allowed() &&
                          vaultSourceIsCurrent(context_.data());
  std::exception_ptr failure;
  if (mayPublish) {
    try {
      publish_(*messenger_);
    } catch (...) {
      // The exception is kept until the access is disposed and done has run, then thrown on to the
      // frame's caller.
      failure = std::current_exception();
    }
  }
  if (access_) access_->dispose();
  auto self = shared_from_this();  // done may drop the last other reference
  if (done_) done_(*this);
  if (failure) std::rethrow_exception(failure);
}

void FeedbackPlacement::cancel() {
  if (!pending_) return;
  // The post-frame callback is still queued after this; it finds pending_ false and does nothing.
  pending_ = false;
  if (access_) access_->dispose();
  auto self = shared_from_this();
  if (done_) done_(*this);
}

// ---- The undo bar ---------------------------------------------------------------------------------

namespace {

// Takes a status out of the queue and, if it was the current one, promotes the oldest one left.
// With queue A, B and A registered, releasing A registers B; releasing A while B is registered
// leaves B in place. A second release of the same status changes nothing, which matters because
// both the finish timer and the closing callback call this.
void releaseStatus(UndoTables& tables, const VaultUndoStatusPtr& status) {
  std::erase(tables.queue, status);
  if (tables.registered == status) tables.registered = tables.queue.empty() ? nullptr : tables.queue.front();
}

void registerStatus(UndoTables& tables, const VaultUndoStatusPtr& status) {
  if (!status->closed && !status->closing()) tables.registered = status;
}

// The button draws its label with this font and buttonWidth() measures with it; the two must agree
// or the stacking choice will not fit the label.
QFont undoLabelFont(const QWidget* context) {
  QFont font = textStyle(TextRole::labelLarge).font;
  font.setPointSizeF(font.pointSizeF() * kitFontFactor(context));
  return font;
}

// The message column: the message and, when the status holds one, the
// status line under it (revealed inside a long body).
class UndoContent : public QWidget {
 public:
  UndoContent(const QString& message, VaultUndoStatusPtr status) : status_(std::move(status)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* text = new KitText(message);
    text->setObjectName(QStringLiteral("vault-undo-message"));
    QFont font = textStyle(TextRole::bodyMedium).font;
    font.setPointSizeF(font.pointSizeF() * kitFontFactor(this));
    text->setTextFont(font);
    text->setColor(feedbackInk());
    layout->addWidget(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The status may already hold a line when the content is built again, so it is shown at once
    // and not only on the next change.
    rebuildStatus(status_->value.value());
    sub_ = status_->value.listen([this](const VaultStatusPtr& s) { rebuildStatus(s); });
  }

 private:
  // Replaces the whole line instead of editing it; a null status just removes it. The old widget
  // leaves the layout and is deleted before the new one is added, so there is at most one line.
  void rebuildStatus(const VaultStatusPtr& status) {
    if (line_) {
      layout()->removeWidget(line_);
      delete line_;
      line_ = nullptr;
    }
    if (!status) return;
    const bool error = status->tone == VaultFeedbackTone::error;
    QFont font = baseFont(12 * kitFontFactor(this));
    line_ = new QWidget(this);
    auto* lineLayout = new QVBoxLayout(line_);
    lineLayout->setContentsMargins(0, 3, 0, 0);
    auto* row = new FeedbackMessage(status->message, status->tone,
                                    {.iconSize = 16,
                                     .spacing = 6,
                                     .font = font,
                                     .color = error ? feedbackInk() : feedbackCloseColor(),
                                     .lineHeight = 0});
    row->setObjectName(QStringLiteral("vault-undo-status"));
    lineLayout->addWidget(row);
    static_cast<QVBoxLayout*>(layout())->addWidget(line_);
    RevealOptions reveal;
    reveal.identity = status->message;
    reveal.measureAgainstViewport = true;
    reveal.policy = RevealAlignmentPolicy::keepVisibleAtEnd;
    new VaultRevealFeedback(row, std::move(reveal));
  }

  VaultUndoStatusPtr status_;
  QWidget* line_ = nullptr;
  // Declared after status_, so it is destroyed first, while the notifier it listens to is still
  // there.
  engine::Subscription sub_;
};

// The message part beside the buttons, or above them when the width does
// not hold both.
class UndoBarLayout : public QWidget {
 public:
  UndoBarLayout(FeedbackBody* body, FeedbackTextButton* undo, QWidget* close, bool compact, double reserved)
      : body_(body), undo_(undo), close_(close), compact_(compact), reserved_(reserved) {
    body_->setParent(this);
    undo_->setParent(this);
    close_->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  // W: the undo label's width plus 24, at least 48.
  double buttonWidth() const {
    // A label 30.2 wide gives 31 + 24 = 55; one 20 wide gives 44 and is raised to 48.
    const QFontMetricsF fm(undoLabelFont(this));
    return std::max(48.0, std::ceil(fm.horizontalAdvance(undo_->text())) + 24);
  }
  // M: the narrowest message worth keeping beside the buttons.
  double minMessageWidth() const { return 112 * kitTextScale(this); }
  // With text scale 1 and a label 60 wide, the sum is 112 + 84 + 48 + 8 = 252: a width of 251
  // stacks, 252 keeps the buttons beside the message.
  bool stackedAt(int width) const { return minMessageWidth() + buttonWidth() + 48 + 8 > width; }
  bool isStacked() const { return stackedAt(width()); }

  bool hasHeightForWidth() const override { return true; }
  // Asked by the layouts above for any width they weigh: it changes nothing,
  // or every answer would ask for another layout.
  int heightForWidth(int width) const override {
    // The reserve is passed as an argument because storing it in the body, as resizeEvent does,
    // would change state during a mere query.
    const int actionsH = 44;
    if (stackedAt(width)) return body_->heightForWidth(width, reservedAt(width)) + bottomGap() + actionsH;
    return std::max(body_->heightForWidth(std::max(0, width - actionsWidth() - 8), reservedAt(width)), actionsH);
  }
  QSize sizeHint() const override {
    const int w = std::max(body_->sizeHint().width() + 8 + actionsWidth(), 240);
    return QSize(w, heightForWidth(w));
  }
  QSize minimumSizeHint() const override { return QSize(0, 44); }

 protected:
  // Places the three children by hand, with the same stacking rule as heightForWidth. The reserve
  // is set first because the body's height queries below do not pass one. Stacked, the body is cut
  // to what the buttons leave: at height 200 with a gap of 6 it gets at most 150.
  void resizeEvent(QResizeEvent*) override {
    const int w = width();
    const int actionsH = 44;
    // The body keeps room for the buttons under it only while they are there.
    body_->setReservedHeight(reservedAt(w));
    const QSize undoSize = undo_->sizeHint();
    if (stackedAt(w)) {
      const int bodyH = std::min(body_->heightForWidth(w), std::max(0, height() - bottomGap() - actionsH));
      body_->setGeometry(0, 0, w, bodyH);
      const int y = bodyH + bottomGap();
      close_->setGeometry(w - 44, y, 44, 44);
      const int undoW = std::min(undoSize.width(), std::max(0, w - 44));
      undo_->setGeometry(w - 44 - undoW, y, undoW, actionsH);
    } else {
      const int aw = actionsWidth();
      const int bodyW = std::max(0, w - aw - 8);
      const int bodyH = std::min(body_->heightForWidth(bodyW), height());
      body_->setGeometry(0, (height() - bodyH) / 2, bodyW, bodyH);
      const int y = (height() - actionsH) / 2;
      close_->setGeometry(w - 44, y, 44, 44);
      const int undoW = std::max(0, aw - 44);
      undo_->setGeometry(w - 44 - undoW, y, undoW, actionsH);
    }
  }
  bool event(QEvent* event) override {
    // A child's size wish can change, as when a status line appears, without this widget being
    // resized. So the parent is told and the children are placed again at the current size;
    // resizeEvent ignores its argument, which makes the null acceptable.
    if (event->type() == QEvent::LayoutRequest) {
      updateGeometry();
      resizeEvent(nullptr);
    }
    return QWidget::event(event);
  }

 private:
  int bottomGap() const { return compact_ ? 2 : 6; }
  // With a reserve of 14 and a gap of 6, the stacked form reserves 14 + 44 + 6 = 64, since the
  // button row also takes height from the body.
  double reservedAt(int width) const { return stackedAt(width) ? reserved_ + 44 + bottomGap() : reserved_; }
  // Capped by the same figures stackedAt() adds up, so an unstacked message keeps at least
  // minMessageWidth() even if the button asks for more.
  int actionsWidth() const {
    const int preferred = undo_->sizeHint().width() + 44;
    return std::min(preferred, static_cast<int>(std::ceil(buttonWidth())) + 48);
  }

  FeedbackBody* body_;
  FeedbackTextButton* undo_;
  QWidget* close_;
  bool compact_;
  double reserved_;
};

}  // namespace

SnackBarHandle showVaultUndoBar(SnackMessenger* messenger, const QString& undoLabel, std::function<void()> onUndo,
                                const QString& message) {
  if (!messenger) return {};
  messenger->feedback().prepare();
  UndoTables& tables = messenger->attachment<UndoTables>();
  auto status = std::make_shared<VaultUndoStatus>();
  // The queue's strong reference keeps the status alive while the callbacks below hold weak ones.
  // The first status is registered at once, before its content is mounted, so showVaultStatus
  // already takes the one-frame route.
  tables.queue.push_back(status);
  if (!tables.registered) tables.registered = status;

  const QPointer<SnackMessenger> weakMessenger(messenger);
  const std::weak_ptr<VaultUndoStatus> weakStatus = status;

  // finish: the one way the bar's buttons close it.
  auto finish = [weakMessenger, weakStatus, onUndo = std::move(onUndo)](SnackClosedReason reason) {
    SnackMessenger* m = weakMessenger.data();
    VaultUndoStatusPtr s = weakStatus.lock();
    if (!m || !s) return;
    if (s->closed || s->presentation == 0 || s->closing()) return;
    if (m->attachment<UndoTables>().registered != s) return;  // a bar that is no longer current
    // Set before the timer starts, so a second press in between is refused.
    s->closed = true;
    s->finishTimer = engine::Clock::instance().singleShot(0ms, [weakMessenger, weakStatus, reason, onUndo] {
      SnackMessenger* mm = weakMessenger.data();
      VaultUndoStatusPtr ss = weakStatus.lock();
      // Things may have changed since the press, so the state is checked again. It tests finished
      // and not closed, because the press itself has set closed.
      if (!mm || !ss || ss->finished || ss->presentation == 0) return;
      UndoTables& t = mm->attachment<UndoTables>();
      if (t.registered != ss) return;
      // Released before hiding, so the next queued status is already registered when the bar goes.
      // The undo callback is queued on the application and holds its own copy, so it needs neither
      // the status nor the messenger.
      releaseStatus(t, ss);
      mm->hideCurrent(reason);
      if (reason == SnackClosedReason::action && onUndo)
        QMetaObject::invokeMethod(
            qApp, [onUndo] { onUndo(); }, Qt::QueuedConnection);
    });
  };

  // Read once and captured by the content builder, so the bar's background and the frame inside it
  // follow the same style even if the setting changes in between.
  const bool frosted = P::frostedStyle();
  SnackBar bar;
  bar.background = frosted ? QColor(Qt::transparent) : feedbackBarSurface();
  bar.elevated = !frosted;
  bar.margin = feedbackBarMargin(0);
  bar.padding = QMargins();
  bar.duration = 600s;
  bar.persist = true;
  bar.onVisible = [weakMessenger, weakStatus] {
    if (weakMessenger && weakStatus.lock()) registerStatus(weakMessenger->attachment<UndoTables>(), weakStatus.lock());
  };
  bar.content = [weakStatus, finish, undoLabel, message, frosted](SnackMessenger& m, QWidget* barWidget) -> QWidget* {
    VaultUndoStatusPtr s = weakStatus.lock();
    if (!s) return nullptr;
    // The content can be built before show() has returned its handle, so it is taken from the
    // messenger here; the check after show() covers the other order.
    if (SnackBarHandle current = m.current(); current.isValid()) s->bar = current;
    registerStatus(m.attachment<UndoTables>(), s);

    const bool compact = feedbackAvailableHeight(barWidget, 0) < 120;
    const QMargins padding(16, compact ? 2 : 6, 6, compact ? 2 : 6);
    // With the roomy padding this is 6 + 6 + 2 = 14 when frosted and 12 when not; the compact
    // padding gives 6 and 4.
    const double reserved = padding.top() + padding.bottom() + (frosted ? 2 : 0);

    auto* undo = new FeedbackTextButton(undoLabel);
    undo->setObjectName(QStringLiteral("vault-undo-button"));
    undo->setLabelFont(undoLabelFont(barWidget));
    undo->setPadding(QMargins(12, compact ? 4 : 8, 12, compact ? 4 : 8));
    undo->setMinimumTapSize(QSize(48, 44));
    QObject::connect(undo, &QAbstractButton::clicked, undo, [finish] { finish(SnackClosedReason::action); });
    auto* close = makeFeedbackCloseButton(feedbackCloseColor());
    close->setObjectName(QStringLiteral("vault-undo-close"));
    QObject::connect(close, &QAbstractButton::clicked, close, [finish] { finish(SnackClosedReason::dismiss); });

    auto* body = new FeedbackBody(new UndoContent(message, s), reserved, 0);
    auto* layout = new UndoBarLayout(body, undo, close, compact, reserved);
    layout->setObjectName(QStringLiteral("vault-undo-layout"));
    QWidget* frame = nullptr;
    if (frosted) {
      frame = frostedShell(layout, padding);
    } else {
      frame = new QWidget;
      auto* box = new QVBoxLayout(frame);
      box->setContentsMargins(padding);
      box->addWidget(layout);
    }
    // These callbacks keep the mount count that the buttons, the finish timer and
    // visibleUndoStatus() check.
    auto* presentation = new FeedbackPresentation(
        frame,
        [weakStatus] {
          if (auto st = weakStatus.lock()) st->attach();
        },
        [weakStatus] {
          if (auto st = weakStatus.lock()) st->detach();
        });
    return new FeedbackPresence(presentation, &m);
  };

  SnackBarHandle handle = messenger->show(std::move(bar));
  if (!status->bar.isValid()) status->bar = handle;
  // Covers closings that do not come from the buttons too, such as the caller closing the handle,
  // so the status leaves the tables either way.
  handle.whenClosed([weakMessenger, weakStatus](SnackClosedReason) {
    VaultUndoStatusPtr s = weakStatus.lock();
    if (!s) return;
    s->markClosed();
    if (weakMessenger) releaseStatus(weakMessenger->attachment<UndoTables>(), s);
  });
  return handle;
}

VaultUndoStatusPtr visibleUndoStatus(SnackMessenger& messenger) {
  const VaultUndoStatusPtr& s = messenger.attachment<UndoTables>().registered;
  if (!s || s->presentation <= 0 || s->closed || s->closing()) return nullptr;
  return s;
}

void publishVaultStatus(SnackMessenger& messenger, const QString& message) {
  if (VaultUndoStatusPtr s = visibleUndoStatus(messenger)) {
    // A new object for each message, so repeating the same text still counts as a change, as
    // statuses are compared by identity.
    s->value.setValue(std::make_shared<const VaultStatus>(VaultStatus{message, VaultFeedbackTone::neutral}));
    return;
  }
  messenger.feedback().prepare();
  messenger.show(vaultSnackBar(message));
}

void showVaultStatus(QWidget* context, const QString& message) {
  SnackMessenger* messenger = SnackMessenger::of(context);
  if (!messenger) return;
  UndoTables& tables = messenger->attachment<UndoTables>();
  // Cancelling runs the old placement's done, which clears this slot before a new placement is
  // stored or the message is published directly.
  if (tables.statusPlacement) tables.statusPlacement->cancel();
  if (!tables.registered) {
    publishVaultStatus(*messenger, message);
    return;
  }
  const QPointer<SnackMessenger> weak(messenger);
  tables.statusPlacement = FeedbackPlacement::create(
      context, [message](SnackMessenger& m) { publishVaultStatus(m, message); },
      [weak](FeedbackPlacement& placement) {
        if (!weak) return;
        UndoTables& t = weak->attachment<UndoTables>();
        // The slot is cleared only if it still holds this placement, so an older one cannot drop
        // its successor.
        if (t.statusPlacement.get() == &placement) t.statusPlacement.reset();
      });
}

}  // namespace orlimar
