/*
 * Builds the widgets a full-window reader is put together from, and loads the item it shows. The
 * builder functions return widgets without a parent, so the caller must place them in a layout or
 * give them one; what they hand out through pointer arguments lives only as long as that widget.
 * PreviewProgress stacks the spinner box and the failure box and switches between them.
 */
#include "documents/reader_chrome.h"
#include "shell/kit/human_format.h"

#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace orlimar {

// vault and id are taken by value, so the coroutine's frame keeps them alive across the await;
// damaged is a bare pointer and must outlive the task. An exception from the read ends here as
// nullopt.
QCoro::Task<std::optional<QByteArray>> readWholeItem(std::shared_ptr<AppVault> vault, QString id, bool* damaged) {
  if (damaged) *damaged = false;
  try {
    co_return co_await vault->readImage(id);
  } catch (...) {
    if (damaged) *damaged = isVaultDamage(std::current_exception());
    co_return std::nullopt;
  }
}

QWidget* readerAppBar(QWidget* context, const QString& title, std::function<void()> onDismiss, QHBoxLayout** actions) {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 4, 8, 4);
  row->setSpacing(6);
  if (auto* back = vaultRouteDismissButton(context, std::move(onDismiss))) row->addWidget(back);
  auto* label = new QLabel(displayedName(title), bar);
  label->setObjectName(QStringLiteral("readerTitle"));
  label->setFont(baseFont(17, 600));
  // The stretch of 1 gives the title the spare width, which pushes the actions to the far end.
  row->addWidget(label, 1);
  auto* actionRow = new QHBoxLayout;
  actionRow->setSpacing(4);
  row->addLayout(actionRow);
  if (actions) *actions = actionRow;
  return bar;
}

QWidget* readerSpinner() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  auto* spinner = new CircularSpinner(36, 4, box);
  spinner->setAccessibleName(AppLocalizations::current().loading());
  column->addWidget(spinner, 0, Qt::AlignCenter);
  return box;
}

// Unlike actions in readerAppBar, card is written without a check and must not be null.
QWidget* readerFailureBox(VaultFeedbackCard** card) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  *card = new VaultFeedbackCard({}, box);
  (*card)->setMaximumWidth(VaultContentGuard::kRetryCardMaxWidth);
  column->addWidget(*card, 0, Qt::AlignCenter);
  return box;
}

PreviewProgress::PreviewProgress(std::function<void()> retry, QWidget* parent) : QStackedWidget(parent) {
  working_ = readerSpinner();
  VaultFeedbackCard* card = nullptr;
  failed_ = readerFailureBox(&card);
  card->setObjectName(QStringLiteral("previewFailed"));
  card->setFields({.message = AppLocalizations::current().feedbackLoadFailed(),
                   .actionLabel = AppLocalizations::current().retry(),
                   .onAction = std::move(retry),
                   .tone = VaultFeedbackTone::error});
  // The first widget added to a QStackedWidget becomes current, so a new view shows the spinner
  // until showFailed is called.
  addWidget(working_);
  addWidget(failed_);
  // The card asks for no room of its own: the view stays as small as its host makes it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void PreviewProgress::showWorking() { setCurrentWidget(working_); }
void PreviewProgress::showFailed() { setCurrentWidget(failed_); }
bool PreviewProgress::failedShown() const { return currentWidget() == failed_; }

// Only asks: opening the address after a yes is left to the caller.
engine::Future<std::optional<bool>> confirmLeavingLink(QWidget* context, const QString& address) {
  const auto& t = AppLocalizations::current();
  VaultConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.verbatim = address;
  options.followsSource = true;
  return showVaultConfirm(context, t.open(), glyphs::globe(), t.htmlOpenLinkBody(), t.htmlOpenLink(),
                          std::move(options));
}

}  // namespace orlimar
