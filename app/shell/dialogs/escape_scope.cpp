#include "shell/dialogs/escape_scope.h"

#include "engine/ui/navigator.h"
#include "shell/feedback/vault_source.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace orlimar {
namespace {

constexpr const char* kComposingProperty = "orlimar.composing";

// Records on every widget whether an input method is composing in it: the
// pre-edit of the last input-method event it received, cleared when it loses
// focus (the text field commits or drops the pre-edit then).
class CompositionWatcher final : public QObject {
 public:
  static void ensureInstalled() {
    static QPointer<CompositionWatcher> watcher;
    if (watcher || !qApp) return;
    watcher = new CompositionWatcher(qApp);
    qApp->installEventFilter(watcher);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::InputMethod) {
      const auto* ime = static_cast<QInputMethodEvent*>(event);
      watched->setProperty(kComposingProperty, !ime->preeditString().isEmpty());
    } else if (event->type() == QEvent::FocusOut && watched->property(kComposingProperty).toBool()) {
      watched->setProperty(kComposingProperty, false);
    }
    return false;
  }

 private:
  using QObject::QObject;
};

// Keeps the keyboard inside a page when the focused control is disabled
// (a switch while its setting saves, a form while it tests): Qt then drops
// the focus to nothing, and Escape, Tab and every other key reached no one.
// The focus goes to the nearest Escape scope around the control instead, and
// comes back to the control when it is enabled again while the scope still
// holds it.
class FocusKeeper final : public QObject {
 public:
  static void ensureInstalled() {
    static QPointer<FocusKeeper> keeper;
    if (keeper || !qApp) return;
    keeper = new FocusKeeper(qApp);
    QObject::connect(qApp, &QApplication::focusChanged, keeper, &FocusKeeper::focusChanged);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange && watched == control_ && control_->isEnabled()) {
      control_->removeEventFilter(this);
      if (scope_ && QApplication::focusWidget() == scope_.data() && control_->isVisible())
        control_->setFocus(Qt::OtherFocusReason);
      control_ = nullptr;
      scope_ = nullptr;
    }
    return false;
  }

 private:
  using QObject::QObject;

  void focusChanged(QWidget* old, QWidget* now) {
    if (now || !old || old->isEnabled()) return;
    VaultEscapeScope* scope = nullptr;
    for (QWidget* w = old->parentWidget(); w && !w->isWindow(); w = w->parentWidget())
      if ((scope = qobject_cast<VaultEscapeScope*>(w)) && scope->isEnabled()) break;
    if (!scope || !scope->isEnabled()) return;
    if (control_) control_->removeEventFilter(this);
    control_ = old;
    scope_ = scope;
    old->installEventFilter(this);
    // After the change that disabled the control has finished.
    QTimer::singleShot(0, this, [this, scope = QPointer<VaultEscapeScope>(scope)] {
      if (scope && !QApplication::focusWidget() && scope->isVisible() && scope->isEnabled() &&
          scope->window()->isActiveWindow())
        scope->setFocus(Qt::OtherFocusReason);
    });
  }

  QPointer<QWidget> control_;
  QPointer<VaultEscapeScope> scope_;
};

bool isTextWidget(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

}  // namespace

bool isVaultCancelKey(const QKeyEvent& event) {
  const auto mods = event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (event.key() == Qt::Key_Escape) return mods == Qt::NoModifier;
  if (event.key() == Qt::Key_Period) return mods == Qt::ControlModifier;
  return false;
}

bool vaultInputIsComposing(const QWidget* field) {
  CompositionWatcher::ensureInstalled();
  if (field) return field->property(kComposingProperty).toBool();
  const QWidget* focused = QApplication::focusWidget();
  // The focused widget, or the text widget it belongs to (a spin box's
  // line edit, a text edit's viewport).
  for (const QWidget* w = focused; w; w = w->parentWidget()) {
    if (w->property(kComposingProperty).toBool()) return true;
    if (isTextWidget(w) || w->isWindow()) break;
  }
  return false;
}

VaultEscapeScope::VaultEscapeScope(QWidget* child, std::function<void()> cancelAction, QWidget* escapeController,
                                   QWidget* parent)
    : QWidget(parent), child_(child), cancel_(std::move(cancelAction)), controller_(escapeController) {
  CompositionWatcher::ensureInstalled();
  FocusKeeper::ensureInstalled();
  setObjectName(QStringLiteral("VaultEscapeScope"));
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) {
    layout->addWidget(child_);
    setSizePolicy(child_->sizePolicy());
    // The child's own choice of focus stays the page's choice.
    if (QWidget* f = child_->focusWidget()) f->setFocus();
  }
}

void VaultEscapeScope::setEscapeController(QWidget* controller) { controller_ = controller; }

void VaultEscapeScope::setAutofocus(bool autofocus) {
  setFocusPolicy(autofocus ? Qt::ClickFocus : Qt::NoFocus);
  if (autofocus) setFocus();
}

VaultEscapeScope::KeyResult VaultEscapeScope::cancel(bool repeat) {
  if (!vaultSourceIsCurrent(this)) return KeyResult::handled;
  if (vaultInputIsComposing(controller_)) return KeyResult::keptForInputMethod;
  if (!controller_ && vaultInputIsComposing()) return KeyResult::keptForInputMethod;
  if (repeat) return KeyResult::handled;
  if (cancel_) {
    const auto action = cancel_;
    action();
  } else if (engine::Navigator* nav = engine::Navigator::of(this)) {
    nav->maybePop();
  }
  return KeyResult::handled;
}

bool VaultEscapeScope::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    // A cancel key inside the scope is the scope's, not a window shortcut's.
    auto* key = static_cast<QKeyEvent*>(event);
    if (isVaultCancelKey(*key)) {
      key->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void VaultEscapeScope::keyPressEvent(QKeyEvent* event) {
  if (!isVaultCancelKey(*event)) {
    event->ignore();
    return;
  }
  // Handled or kept for the input method: either way no further handler
  // (an enclosing scope or the route) sees the key.
  cancel(event->isAutoRepeat());
  event->accept();
}

VaultEscapeScope* fillWithEscapeScope(QWidget* host, QWidget* child, std::function<void()> cancelAction,
                                      QWidget* escapeController, bool heightForWidth) {
  auto* scope = new VaultEscapeScope(child, std::move(cancelAction), escapeController);
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scope);
  if (heightForWidth) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    host->setSizePolicy(policy);
  }
  return scope;
}

}  // namespace orlimar
