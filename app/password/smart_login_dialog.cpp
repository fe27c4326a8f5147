/*
 * Shows the dialog for pasting login text and closes it with what parseSmartLogin finds.
 * SmartLoginField draws and sizes the text box, while SmartLoginDialog decides when the text may
 * be recognised. The button and Ctrl+Return both go through recognize, and every way of closing
 * from inside the dialog goes through finish, which pops the route at most once. When nothing is
 * found the dialog stays open with an error that the next edit removes.
 */
#include "password/smart_login_dialog.h"

#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "password/closed_source_dialog.h"
#include "password/password_glyphs.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace orlimar {
namespace {

// Below this window height the field shrinks to four lines with a floating
// label.
constexpr int kCompactWindowHeight = 360;

// The multi-line field: a filled rounded box holding the text, an optional
// floating label above the text and an error line under the box.
class SmartLoginField final : public QWidget {
 public:
  SmartLoginField() {
    label_ = new QLabel(this);
    label_->setFont(textStyle(TextRole::bodySmall).font);
    label_->hide();
    edit_ = new QPlainTextEdit(this);
    edit_->setObjectName(QStringLiteral("SmartLoginText"));
    edit_->setFrameShape(QFrame::NoFrame);
    edit_->setTabChangesFocus(true);
    // The text holds passwords, so the input method is asked neither to store it nor to change its
    // capitals.
    edit_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    edit_->setFont(textStyle(TextRole::bodyLarge).font);
    edit_->viewport()->setAutoFillBackground(false);
    edit_->setAutoFillBackground(false);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("SmartLoginError"));
    error_->setWordWrap(true);
    error_->setFont(textStyle(TextRole::bodySmall).font);
    error_->hide();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    box_ = new QWidget(this);
    auto* inner = new QVBoxLayout(box_);
    inner->setContentsMargins(14, 10, 14, 10);
    inner->setSpacing(2);
    inner->addWidget(label_);
    inner->addWidget(edit_);
    column->addWidget(box_);
    column->addWidget(error_);
    box_->installEventFilter(this);
    // restyle uses the labels, the edit and the box, so all of them must exist before it can run.
    themeSub_ = P::listen([this] { restyle(); });
    restyle();
    setCompact(false);
  }

  QPlainTextEdit* edit() const { return edit_; }

  void setCompact(bool compact) {
    compact_ = compact;
    const AppLocalizations& t = AppLocalizations::current();
    label_->setText(t.smartRecognize());
    label_->setVisible(compact);
    edit_->setPlaceholderText(compact ? elidedToLines(t.smartPasteHint(), 4) : t.smartPasteHint());
    fitLines();
  }

  void setError(const std::optional<QString>& error) {
    error_->setText(error ? elidedToLines(*error, 4) : QString());
    error_->setVisible(error.has_value());
  }
  // isVisible is false while the dialog itself is hidden, so an error counts only when it is on
  // screen.
  bool hasError() const { return error_->isVisible(); }

  // 12 to 20 lines as the text grows (4 in the compact form).
  void fitLines() {
    // With 15 lines of 20 pixels and a document margin of 4, the height is 15 * 20 + 2 * 4 = 308.
    // Three lines still get the room of 12, and 30 lines that of 20, after which the edit scrolls.
    const int lineHeight = QFontMetrics(edit_->font()).lineSpacing();
    const int lines = compact_ ? 4 : std::clamp(edit_->document()->lineCount(), 12, 20);
    const int height = lines * lineHeight + 2 * static_cast<int>(edit_->document()->documentMargin());
    if (edit_->height() != height) edit_->setFixedHeight(height);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The box is a plain QWidget, so its background is painted from here. The inset of 0.75 is
    // half the 1.5 error pen, which keeps the stroke from being cut off at the edge.
    if (watched == box_ && event->type() == QEvent::Paint) {
      QPainter p(box_);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(hasError() ? QPen(P::danger(), 1.5) : Qt::NoPen);
      p.setBrush(P::slate2());
      p.drawRoundedRect(QRectF(box_->rect()).adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  QString elidedToLines(const QString& text, int lines) const {
    const QFontMetrics metrics(edit_->font());
    // The floor of 120 gives a usable width when the edit has not been laid out yet.
    const int width = std::max(120, edit_->viewport()->width());
    const QRect bounds =
        metrics.boundingRect(QRect(0, 0, width, lines * metrics.lineSpacing()), Qt::TextWordWrap, text);
    if (bounds.height() <= lines * metrics.lineSpacing()) return text;
    // Elides as if the lines were one long line: 4 lines of 300 pixels with characters averaging 7
    // give 1200 - 14 = 1186 pixels.
    return metrics.elidedText(text, Qt::ElideRight, width * lines - metrics.averageCharWidth() * 2);
  }

  void restyle() {
    QPalette palette = edit_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, P::text());
    palette.setColor(QPalette::PlaceholderText, P::mist());
    palette.setColor(QPalette::Highlight, P::selection());
    edit_->setPalette(palette);
    QPalette labels = label_->palette();
    labels.setColor(QPalette::WindowText, P::mist());
    label_->setPalette(labels);
    QPalette errors = error_->palette();
    errors.setColor(QPalette::WindowText, P::danger());
    error_->setPalette(errors);
    box_->update();
  }

  QLabel* label_;
  QPlainTextEdit* edit_;
  QLabel* error_;
  QWidget* box_;
  bool compact_ = false;
  engine::Subscription themeSub_;
};

class SmartLoginDialog final : public QWidget {
 public:
  explicit SmartLoginDialog(OwnsSource ownsSource) : ownsSource_(std::move(ownsSource)) {
    setObjectName(QStringLiteral("SmartLoginDialog"));
    const AppLocalizations& t = AppLocalizations::current();
    field_ = new SmartLoginField;
    card_ = new VaultInputCard(password_glyphs::sparkles(), t.smartRecognize(), t.cancel(), t.recognize(), field_);
    card_->setCancelAction([this] { finish(std::nullopt); });
    fillWithEscapeScope(
        this, card_, [this] { finish(std::nullopt); }, field_->edit(), true);

    QPlainTextEdit* edit = field_->edit();
    edit->installEventFilter(this);
    QObject::connect(edit, &QPlainTextEdit::textChanged, this, [this] {
      // The error belongs to the text that was tried, so the first change to it takes the error
      // away.
      if (field_->hasError()) {
        field_->setError(std::nullopt);
        card_->setHasMessage(false);
      }
      field_->fitLines();
      refreshAction();
    });
    markInitialFocus(edit);
    refreshAction();
  }

  ~SmartLoginDialog() override {
    // The pasted text holds secrets: it goes before the field does.
    field_->edit()->clear();
  }

 protected:
  bool event(QEvent* event) override {
    // Until it is placed in a page the dialog is its own window, so the window is looked up again
    // on each of these events.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchWindow();
    return QWidget::event(event);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Resize) {
      applyCompact();
    } else if (watched == field_->edit()) {
      if (event->type() == QEvent::InputMethod) {
        // The filter sees the event before the edit does, so asking now would give the old
        // composing state. The queued call runs after the edit has handled it.
        QMetaObject::invokeMethod(
            this, [this] { refreshAction(); }, Qt::QueuedConnection);
      } else if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // The key is swallowed even while composing, so the edit never receives it. Return without
        // Ctrl goes on to the edit as usual.
        if (enter && (key->modifiers() & Qt::ControlModifier)) {
          if (!vaultInputIsComposing(field_->edit())) recognize();
          return true;
        }
      }
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  // Checked at the moment of acting, because focus, route and source can change without any edit.
  // An empty ownsSource_ counts as owning.
  bool mayAct() const {
    if (finished_ || !isVisible() || !appIsForeground()) return false;
    if (ownsSource_ && !ownsSource_()) return false;
    const engine::Route* route = engine::Route::of(this);
    if (route && !route->isCurrent()) return false;
    return vaultSourceIsCurrent(this);
  }

  // Decides the state of the button. It leaves out visibility, foreground and route, since
  // refreshAction is not called when those change; recognize tests them through mayAct.
  bool canRecognize() const {
    return !finished_ && (!ownsSource_ || ownsSource_()) && !vaultInputIsComposing(field_->edit()) &&
           !field_->edit()->toPlainText().trimmed().isEmpty();
  }

  void refreshAction() {
    if (canRecognize()) {
      card_->setSubmitAction([this] { recognize(); });
    } else {
      // An empty action is what leaves the confirm button disabled.
      card_->setSubmitAction({});
    }
  }

  void recognize() {
    if (!mayAct() || !canRecognize()) return;
    const SmartLogin found = parseSmartLogin(field_->edit()->toPlainText());
    if (!found.isEmpty()) {
      finish(found);
      return;
    }
    field_->setError(AppLocalizations::current().noRecognizableFields());
    card_->setHasMessage(true);
    // A click on the button may have taken the focus; giving it back lets the user correct the
    // text at once.
    field_->edit()->setFocus(Qt::OtherFocusReason);
  }

  void finish(const std::optional<SmartLogin>& result) {
    if (finished_) return;
    engine::Route* route = engine::Route::of(this);
    // Returns before finished_ is set, so with another route on top the dialog stays usable and
    // can be finished later.
    if (route && !route->isCurrent()) return;
    // Only a result needs mayAct: cancelling must still work when the source is gone.
    if (result && !mayAct()) return;
    // Set before the calls below: refreshAction then finds canRecognize false and clears the
    // action, and a second finish during the pop returns at once.
    finished_ = true;
    refreshAction();
    if (engine::Navigator* navigator = route ? route->navigator() : nullptr)
      navigator->pop(result ? engine::RouteResult(*result) : engine::RouteResult{});
  }

  void watchWindow() {
    QWidget* top = window();
    if (top == this || top == window_) return;
    // Without this, resizes of a window the dialog has left would still reach the filter.
    if (window_) window_->removeEventFilter(this);
    window_ = top;
    window_->installEventFilter(this);
    applyCompact();
  }

  void applyCompact() {
    // A window 359 high is compact, one of exactly 360 is not.
    const bool compact = window_ && window_->height() < kCompactWindowHeight;
    if (compact == compact_) return;
    compact_ = compact;
    field_->setCompact(compact);
    card_->setForceCompact(compact);
  }

  OwnsSource ownsSource_;
  SmartLoginField* field_;
  VaultInputCard* card_;
  QPointer<QWidget> window_;
  bool compact_ = false;
  bool finished_ = false;
};

}  // namespace

engine::Future<std::optional<SmartLogin>> showSmartLoginDialog(QWidget* context, std::shared_ptr<SourceAccess> access,
                                                               std::function<bool()> ownsSource) {
  SourceDialogOptions options;
  options.access = std::move(access);
  // The test goes in with the options, and the dialog is given the one that closedSourceDialog
  // passes to the builder.
  options.sourceCurrent = std::move(ownsSource);
  return engine::toFuture(closedSourceDialog<SmartLogin>(
      context, [](const OwnsSource& owns) -> QWidget* { return new SmartLoginDialog(owns); }, std::move(options)));
}

}  // namespace orlimar
