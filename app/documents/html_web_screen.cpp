/*
 * Opens an HTML item in the web engine: the entry function asks for the first-use confirmation,
 * then pushes a screen that reads the item and shows it. The screen stacks a spinner, a failure
 * box and the web view, and each read switches between them. Every wait may outlive the widget or
 * the state it began in, so the code checks again after each one. In the screen a generation
 * number does this: a read that is no longer the newest drops its result.
 */
#include "documents/html_web_screen.h"

#include "documents/html_web_view.h"
#include "documents/reader_chrome.h"
#include "documents/preview_text.h"
#include "engine/ui/navigator.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orlimar {

namespace {

// The key under which the confirmation is remembered; with another key, users who have confirmed
// would be asked again.
const QString kHintId = QStringLiteral("htmlWebEngineV1");

// The context is a QPointer because the widget may be destroyed while the dialog is open or the
// hint is being stored.
QCoro::Task<bool> confirmFirstUse(QPointer<QWidget> context, SettingsController* settings) {
  if (!context || !vaultSourceIsCurrent(context)) co_return false;
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(context);
  // A missing token sets no condition of its own; the context must still exist and its source be
  // current.
  auto holds = [&] {
    return context && vaultSourceIsCurrent(context) && (!token || (!token->isLapsed() && token->canDisplay()));
  };
  // Once the token is captured, every return goes through here, so that it is disposed on each
  // path.
  auto finish = [&](bool answer) {
    if (token) token->dispose();
    return answer;
  };
  // Comes before the hint, so a remembered yes does not skip the check.
  if (!holds()) co_return finish(false);
  if (settings->hintShown(kHintId)) co_return finish(true);
  const auto& t = AppLocalizations::current();
  VaultConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.detail = t.htmlWebConfirmDetail();
  options.followsSource = true;
  std::optional<bool> answer;
  try {
    answer = co_await showVaultConfirm(context, t.open(), glyphs::globe(), t.htmlWebConfirmBody(),
                                       t.htmlWebConfirmTitle(), std::move(options));
  } catch (...) {}  // no answer is a decline
  if (!answer.value_or(false) || !holds()) co_return finish(false);
  try {
    // The yes counts only once it is stored: if storing throws, the answer is false and the reader
    // does not open.
    co_await settings->markHintShown(kHintId);
  } catch (...) {
    co_return finish(false);
  }
  // holds() runs before finish disposes the token, as an argument is evaluated before the call.
  // Disposing first would have it ask a token already given up.
  co_return finish(holds());
}

}  // namespace

// The coroutine keeps a plain pointer to settings, so they must outlive the returned future.
engine::Future<bool> confirmHtmlWebOpen(QWidget* context, SettingsController& settings) {
  return engine::toFuture(confirmFirstUse(context, &settings));
}

HtmlWebScreen::HtmlWebScreen(std::shared_ptr<AppVault> vault, QString itemId, QString title, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), id_(std::move(itemId)), title_(std::move(title)) {
  auto* page = new QWidget;
  QWidget* bar = readerAppBar(this, title_, {});
  body_ = new QStackedWidget;
  spinner_ = readerSpinner();
  body_->addWidget(spinner_);
  body_->addWidget(readerFailureBox(&failure_));

  auto* scaffold = vaultDocumentScaffold(bar, body_, [this] { closeReader(); });
  auto* pageColumn = new QVBoxLayout(page);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  pageColumn->addWidget(scaffold);
  // The guard drops the page under a privacy cover (the web view goes and
  // is wiped) and builds it afresh when the item shows again.
  guard_ = new VaultContentGuard(
      vault_, [page] { return page; },
      {.itemId = id_, .keepMounted = true, .onVisible = [this](const QString&) { setFocus(); }}, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(guard_);
  setFocusPolicy(Qt::StrongFocus);
  // Last, because the task runs at once up to its first wait and already uses the stack and the
  // spinner.
  read();
}

HtmlWebScreen::~HtmlWebScreen() { ++generation_; }

QCoro::Task<> HtmlWebScreen::read() {
  const quint64 g = ++generation_;
  QPointer<HtmlWebScreen> self(this);
  failed_ = false;
  if (view_) {
    view_->deleteLater();
    view_ = nullptr;
  }
  body_->setCurrentWidget(spinner_);
  bool damaged = false;
  std::optional<QByteArray> bytes = co_await readWholeItem(vault_, id_, &damaged);
  // self is tested first: generation_ is a member and must not be read once the screen is gone.
  if (!self || g != generation_) co_return;
  // An empty item still has bytes, of length zero, and gets a view; only a missing result leads to
  // the card.
  if (!bytes) {
    failed_ = true;
    const auto& t = AppLocalizations::current();
    failure_->setFields({.message = damaged ? t.itemDamagedInVault() : t.openFailed(),
                         .actionLabel = t.retry(),
                         .onAction =
                             [this, g] {
                               // The card acts for the read that filled it. After a retry raises
                               // the generation from 1 to 2, a second press with g = 1 does
                               // nothing.
                               if (g == generation_ && vaultSourceIsCurrent(this)) read();
                             },
                         .tone = VaultFeedbackTone::error});
    // The page in the stack is the box around the card, not the card itself.
    body_->setCurrentWidget(failure_->parentWidget());
    co_return;
  }
  view_ = new HtmlWebView(decodeDocumentText(*bytes));
  body_->addWidget(view_);
  body_->setCurrentWidget(view_);
}

void HtmlWebScreen::closeReader() {
  if (!vaultSourceIsCurrent(this)) return;
  if (auto* nav = engine::Navigator::of(this, true)) nav->maybePop();
}

engine::Future<void> openHtmlWebReader(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item,
                                       std::function<bool()> stillCurrent) {
  QPointer<QWidget> origin(context);
  SettingsController* settings = nullptr;
  try {
    settings = &SettingsScope::of(context);
  } catch (const std::logic_error&) {
    return engine::makeReadyFuture();
  }
  // The lambda captures nothing and takes all it needs as parameters: the lambda object is gone
  // after this statement, while parameters are kept in the coroutine. The item is copied for the
  // same reason.
  return engine::toFuture([](QPointer<QWidget> origin, SettingsController* settings, std::shared_ptr<AppVault> vault,
                             VaultItem item, std::function<bool()> stillCurrent) -> QCoro::Task<> {
    if (!co_await confirmHtmlWebOpen(origin, *settings) || !origin) co_return;
    // Asked after the confirmation, since the caller's state may have changed while the dialog was
    // open.
    if (stillCurrent && !stillCurrent()) co_return;
    auto* navigator = engine::Navigator::of(origin, true);
    if (!navigator) co_return;
    auto* screen = new HtmlWebScreen(std::move(vault), item.id, item.name);
    co_await navigator->push(hiddenRoute(origin, screen));
  }(origin, settings, std::move(vault), item, std::move(stillCurrent)));
}

}  // namespace orlimar
