/*
 * Tells the user that an action failed and withdraws the message when a newer report or clear()
 * calls for it. VaultActionFeedback::report() writes the message into a visible undo status or,
 * without one, shows a snack bar backed by a VaultOwnedFailure. That failure counts how often its
 * content is presented and removes its bar only while the count is above zero.
 * shareFailureFeedback() hands out one reporter per owner and scope from a static table and drops
 * it when either is destroyed. VaultFeedbackCard stands apart: a painted card with a message and
 * an optional button.
 */
#include "shell/feedback/action_feedback.h"

#include "engine/ui/route.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/kit_text.h"
#include "shell/feedback/reveal_feedback.h"
#include "shell/kit/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <map>
#include <optional>
#include <set>

namespace orlimar {

using namespace std::chrono_literals;

// ---- VaultOwnedFailure --------------------------------------------------------------------

void VaultOwnedFailure::attach() {
  // A retire() or dismiss() that came before the bar was presented has only been recorded; here it
  // takes effect.
  ++presentation;
  removeWhenPresented();
}

// With nothing presented the scheduled removal is cancelled, but retired and dismissed stay set,
// so the next attach() schedules it again.
void VaultOwnedFailure::detach() {
  --presentation;
  if (presentation <= 0) removalTimer.cancel();
}

// After closing, the messenger's current bar may be a different one, so no removal of this failure
// may run any more.
void VaultOwnedFailure::markClosed() {
  closed = true;
  removalTimer.cancel();
}

void VaultOwnedFailure::dismiss() {
  if (dismissed || retired || closed) return;
  dismissed = true;
  removeWhenPresented();
}

// May follow a dismiss(): the timer reads retired when it fires, so a bar that was due to be
// hidden is then emptied and removed instead.
void VaultOwnedFailure::retire() {
  retired = true;
  removeWhenPresented();
}

// Schedules at most one removal at a time. The zero delay takes the messenger call out of the
// caller's stack, which may be attach() while the bar is still being presented.
void VaultOwnedFailure::removeWhenPresented() {
  if (!(retired || dismissed) || closed || presentation <= 0 || removalTimer.isActive()) return;
  // The failure outlives its reporter while its bar is up: the bar's close
  // callback holds it.
  removalTimer = engine::Clock::instance().singleShot(0ms, [this] {
    removalTimer = engine::TimerHandle();
    // Tested again because the bar may have closed since the timer was set. removeCurrent() and
    // hideCurrent() name no bar, so the presentation count is what ties them to this one.
    if (closed || presentation <= 0 || !messenger) return;
    if (retired) {
      shown.setValue(false);  // the content turns empty at once
      messenger->removeCurrent(SnackClosedReason::remove);
    } else {
      messenger->hideCurrent(SnackClosedReason::dismiss);
    }
  });
}

namespace {

// The failure bar's content: shown while the failure is shown and not
// retired, else nothing.
class FailureContent : public QWidget {
 public:
  FailureContent(const std::shared_ptr<VaultOwnedFailure>& failure, QWidget* content) : failure_(failure) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    std::weak_ptr<VaultOwnedFailure> weak = failure;
    child_ = new FeedbackPresentation(
        content,
        [weak] {
          if (auto f = weak.lock()) f->attach();
        },
        [weak] {
          if (auto f = weak.lock()) f->detach();
        });
    layout->addWidget(child_);
    // child_ must exist by now, as sync() uses it. The direct call sets the first state, since the
    // listener reports changes and the failure may already be retired.
    sub_ = failure->shown.listen([this](const bool&) { sync(); });
    sync();
  }

 private:
  void sync() {
    auto failure = failure_.lock();
    const bool visible = failure && failure->shown.value() && !failure->retired;
    child_->setVisible(visible);
    if (!visible) setFixedSize(0, 0);
  }

  std::weak_ptr<VaultOwnedFailure> failure_;
  QWidget* child_;
  engine::Subscription sub_;
};

}  // namespace

// ---- VaultActionFeedback -------------------------------------------------------------------------

struct VaultActionFeedback::State {
  // The failure shown last; emptied when its bar closes or clear() retires it.
  std::shared_ptr<VaultOwnedFailure> owned;
  // The very object written into the undo status, kept so that clear() can recognize it by
  // pointer.
  VaultStatusPtr publishedStatus;
  // Weak, so a reporter does not keep an undo status alive.
  std::weak_ptr<VaultUndoStatus> publishedInto;
  std::shared_ptr<FeedbackPlacement> pending;
};

namespace {

void showFailureFor(const std::shared_ptr<VaultActionFeedback::State>& state, SnackMessenger& messenger,
                    const QString& message);

}  // namespace

// The state is shared so that callbacks can hold it weakly and find it gone once the reporter is
// destroyed.
VaultActionFeedback::VaultActionFeedback() : state_(std::make_shared<State>()) {}

// Stops only a placement under way. A bar already shown stays up, held by its close callback, and
// a line written into an undo status stays as well.
VaultActionFeedback::~VaultActionFeedback() {
  if (auto pending = std::exchange(state_->pending, nullptr)) pending->cancel();
}

bool VaultActionFeedback::hasPendingPlacement() const { return state_->pending != nullptr; }
bool VaultActionFeedback::hasPublishedStatus() const { return state_->publishedStatus != nullptr; }
std::shared_ptr<VaultOwnedFailure> VaultActionFeedback::ownedFailure() const { return state_->owned; }

// Withdraws the earlier report first, so a context without a messenger shows nothing new but still
// loses the old message. Without registered undo tables the bar is shown directly.
void VaultActionFeedback::report(QWidget* context, const QString& message) {
  clear();
  SnackMessenger* messenger = SnackMessenger::of(context);
  if (!messenger) return;
  if (!messenger->attachment<UndoTables>().registered) {
    showFailure(*messenger, message);
    return;
  }
  std::weak_ptr<State> weak = state_;
  state_->pending = FeedbackPlacement::create(
      context,
      [weak, message](SnackMessenger& m) {
        auto state = weak.lock();
        if (!state) return;
        // Looked up when the placement runs, not when report() was called, as an undo status may
        // come or go in between.
        if (VaultUndoStatusPtr undo = visibleUndoStatus(m)) {
          auto status = std::make_shared<const VaultStatus>(VaultStatus{message, VaultFeedbackTone::error});
          undo->value.setValue(status);
          state->publishedStatus = status;
          state->publishedInto = undo;
        } else {
          showFailureFor(state, m, message);
        }
      },
      [weak](FeedbackPlacement& placement) {
        auto state = weak.lock();
        // Compared by address, so a placement that ends late does not empty the slot of a newer
        // one.
        if (state && state->pending.get() == &placement) state->pending.reset();
      });
}

void VaultActionFeedback::showFailure(SnackMessenger& messenger, const QString& message) {
  showFailureFor(state_, messenger, message);
}

void VaultActionFeedback::clear() {
  if (auto pending = std::exchange(state_->pending, nullptr)) pending->cancel();
  if (auto status = std::exchange(state_->publishedStatus, nullptr)) {
    // Only the line this reporter wrote: a newer one stays.
    if (auto undo = state_->publishedInto.lock(); undo && undo->value.value() == status) undo->value.setValue(nullptr);
    state_->publishedInto.reset();
  }
  if (auto owned = std::exchange(state_->owned, nullptr)) owned->retire();
}

namespace {

void showFailureFor(const std::shared_ptr<VaultActionFeedback::State>& state, SnackMessenger& messenger,
                    const QString& message) {
  messenger.feedback().prepare();
  auto failure = std::make_shared<VaultOwnedFailure>(&messenger);
  state->owned = failure;
  std::weak_ptr<VaultOwnedFailure> weakFailure = failure;
  VaultSnackOptions options;
  options.tone = VaultFeedbackTone::error;
  // The bar's options refer to the failure weakly; the strong reference on the bar's side is the
  // close callback below.
  options.onClose = [weakFailure] {
    if (auto f = weakFailure.lock()) f->dismiss();
  };
  options.contentWrapper = [weakFailure](QWidget* content) -> QWidget* {
    auto f = weakFailure.lock();
    return f ? new FailureContent(f, content) : content;
  };
  SnackBarHandle handle = messenger.show(vaultSnackBar(message, std::move(options)));
  failure->controller = handle;
  std::weak_ptr<VaultActionFeedback::State> weakState = state;
  // Holds the failure until its bar has closed.
  handle.whenClosed([failure, weakState](SnackClosedReason) {
    failure->markClosed();
    // The reporter may have moved on to a newer failure, which has to stay in owned.
    if (auto s = weakState.lock(); s && s->owned == failure) s->owned.reset();
  });
}

struct ShareTables {
  // Keyed by owner, then scope. The keys are bare addresses, so entries go when their object is
  // destroyed, or a new object at the same address would inherit them.
  std::map<const QObject*, std::map<const QObject*, std::unique_ptr<VaultActionFeedback>>> byOwner;
  // Scopes already connected to destroyed, so each is connected once however many owners it
  // appears under.
  std::set<const QObject*> watchedScopes;
};

ShareTables& shareTables() {
  static ShareTables tables;
  return tables;
}

}  // namespace

// Calls with the same owner and scope get the same reporter, so a new failure there replaces the
// earlier one. The owner is the route, else the messenger, else context; the scope is the section
// host, else the owner. The reference is good until either is destroyed.
VaultActionFeedback& shareFailureFeedback(QWidget* context) {
  ShareTables& tables = shareTables();
  const QObject* owner = engine::Route::of(context);
  if (!owner) owner = SnackMessenger::of(context);
  if (!owner) owner = context;
  const QObject* scope = sectionHostOf(context);
  if (!scope) scope = owner;

  auto ownerIt = tables.byOwner.find(owner);
  if (ownerIt == tables.byOwner.end()) {
    ownerIt = tables.byOwner.emplace(owner, std::map<const QObject*, std::unique_ptr<VaultActionFeedback>>()).first;
    QObject::connect(owner, &QObject::destroyed, [owner] { shareTables().byOwner.erase(owner); });
  }
  // A scope that is its own owner needs no second connection: its entry goes with the owner's.
  if (scope != owner && tables.watchedScopes.insert(scope).second) {
    QObject::connect(scope, &QObject::destroyed, [scope] {
      ShareTables& t = shareTables();
      t.watchedScopes.erase(scope);
      for (auto& [o, inner] : t.byOwner) inner.erase(scope);
    });
  }
  auto& slot = ownerIt->second[scope];
  if (!slot) slot = std::make_unique<VaultActionFeedback>();
  return *slot;
}

// ---- VaultFeedbackCard ---------------------------------------------------------------------------------

namespace {
constexpr int kCardPadding = 16;
constexpr int kCardIcon = 22;
constexpr int kCardGap = 10;
}  // namespace

VaultFeedbackCard::VaultFeedbackCard(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
  setObjectName(QStringLiteral("vault-feedback-card"));
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* layout = new QVBoxLayout(this);
  // The left margin is 16 + 22 + 10 = 48, which keeps the text clear of the icon that paintEvent()
  // draws from 16 to 38.
  layout->setContentsMargins(kCardPadding + kCardIcon + kCardGap, kCardPadding, kCardPadding, kCardPadding);
  layout->setSpacing(8);
  text_ = new KitText(QString(), this);
  text_->setLineHeight(1.5);
  layout->addWidget(text_);
  themeSub_ = P::listen([this] {
    text_->setColor(feedbackInk());
    if (button_) button_->setTextColor(feedbackInk());
    update();
  });
  apply();
}

void VaultFeedbackCard::setFields(Fields fields) {
  const bool changedMessage = fields.message != fields_.message;
  fields_ = std::move(fields);
  apply();
  if (changedMessage) update();
}

QColor VaultFeedbackCard::toneColor() const {
  return fields_.tone == VaultFeedbackTone::error ? feedbackRed() : feedbackInk();
}

void VaultFeedbackCard::apply() {
  QFont font = textStyle(TextRole::bodyMedium).font;
  // Starts from the style's own font each time, so repeated calls do not compound the factor.
  font.setPointSizeF(font.pointSizeF() * kitFontFactor(this));
  text_->setTextFont(font);
  text_->setText(fields_.message);
  text_->setColor(feedbackInk());
  // One unit for assistive technology.
  setAccessibleName(fields_.message);

  // A busy card keeps its button even without a handler, so the button does not vanish while the
  // action runs.
  const bool wantsButton = !fields_.actionLabel.isEmpty() && (fields_.onAction || fields_.busy);
  if (wantsButton && !button_) {
    button_ = new FeedbackTextButton(fields_.actionLabel, this);
    button_->setObjectName(QStringLiteral("vault-feedback-card-action"));
    button_->setTextColor(feedbackInk());
    QColor fill = P::accent();
    fill.setAlphaF(0.12f);
    button_->setFillColor(fill);
    button_->setRadius(kit::kFilledButtonRadius);
    button_->setMinimumTapSize(QSize(64, 44));
    button_->setPadding(QMargins(16, 10, 16, 10));
    // The cast holds because the constructor installs a QVBoxLayout; QLayout's own addWidget()
    // takes no alignment.
    static_cast<QVBoxLayout*>(layout())->addWidget(button_, 0, Qt::AlignLeft);
    // Reads fields_ at the click, so this one connection serves whichever handler setFields()
    // stored last. A busy button stays enabled, so the click has to be ignored here.
    connect(button_, &QAbstractButton::clicked, this, [this] {
      if (fields_.onAction && !fields_.busy) fields_.onAction();
    });
  } else if (!wantsButton && button_) {
    layout()->removeWidget(button_);
    delete button_;
    button_ = nullptr;
  }
  if (button_) {
    button_->setText(fields_.actionLabel);
    button_->setAccessibleName(fields_.actionLabel);
    button_->setBusy(fields_.busy);
    button_->setEnabled(fields_.busy || static_cast<bool>(fields_.onAction));
  }

  // The helper follows fields_.reveal: created when first wanted, updated on later calls, deleted
  // when no longer wanted.
  RevealOptions reveal;
  reveal.identity = fields_.message;
  reveal.measureAgainstViewport = false;
  reveal.policy = RevealAlignmentPolicy::keepVisibleAtEnd;
  if (fields_.reveal && !reveal_)
    reveal_ = new VaultRevealFeedback(this, std::move(reveal));
  else if (fields_.reveal && reveal_)
    reveal_->update(std::move(reveal));
  else if (!fields_.reveal && reveal_) {
    delete reveal_;
    reveal_ = nullptr;
  }
  updateGeometry();
}

int VaultFeedbackCard::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

QSize VaultFeedbackCard::sizeHint() const {
  const int w = 360;
  return QSize(w, heightForWidth(w));
}

void VaultFeedbackCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // Half a pixel inward puts the one-pixel border fully inside the widget instead of cutting off
  // its outer half.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  const QColor surface = P::brightness() == Brightness::light ? QColor(Qt::white) : QColor::fromRgba(0xFF161A23);
  p.fillPath(shape, surface);
  QColor tint = toneColor();
  tint.setAlphaF(0.05f);
  p.fillPath(shape, tint);
  QColor border = toneColor();
  border.setAlphaF(0.2f);
  p.setPen(QPen(border, 1));
  p.drawPath(shape);
  const VaultGlyph icon = fields_.tone == VaultFeedbackTone::error ? glyphs::error() : glyphs::info();
  icon.paint(p, QRectF(kCardPadding, kCardPadding, kCardIcon, kCardIcon), toneColor());
}

}  // namespace orlimar
