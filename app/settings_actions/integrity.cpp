/*
 * Runs a vault's integrity scan, publishes the merged result per item and drives the dialogs
 * around it. runIntegrity starts integrityFlow, which shows a progress dialog and awaits
 * runIntegrityCheck; that collects the event stream, walks the catalog to map motion parts to
 * their photos, and replaces the map in integrityIssues. A generation counter ties each check to
 * the session it began in: integrityReset raises it, and a check that then finds a different
 * number throws instead of publishing. A set of vault pointers keeps a second flow for the same
 * vault from starting.
 */
#include "settings_actions/integrity.h"

#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>

#include "engine/async/event_stream.h"
#include "l10n/app_localizations.h"
#include "settings_actions/owned_settings_route.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/app_busy.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/catalog_pages.h"

namespace orlimar {

namespace {

qint64 generation = 0;

// Keyed by address, which stays unique while a flow runs because the flow holds a shared_ptr to
// its vault.
QSet<const AppVault*>& activeChecks() {
  static QSet<const AppVault*> active;
  return active;
}

// Counts above the signed maximum become that maximum, where a plain cast would turn them
// negative.
qint64 clampSigned(uint64_t value) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<qint64>::max());
  return static_cast<qint64>(value > max ? max : value);
}

// The core's stream, collected: progress passed on, the issues of the final
// event kept; fails when the stream fails or ends without that event.
QCoro::Task<std::vector<IntegrityIssueInfo>> collectIssues(std::shared_ptr<AppVault> vault,
                                                           std::function<void(qint64, qint64)> onProgress) {
  // Shared between the coroutine and the stream callbacks, so whichever lives longer still finds
  // it valid.
  struct State {
    std::vector<IntegrityIssueInfo> issues;
    bool sawDone = false;
    engine::Promise<void> ended;
  };
  auto state = std::make_shared<State>();
  engine::Subscription sub = vault->checkIntegrity().listen(
      [state, onProgress](const IntegrityEvent& event) {
        if (event.finished) {
          state->issues.insert(state->issues.end(), event.issues.begin(), event.issues.end());
          // Set only by the finished event, so that an early end of the stream can be told from a
          // scan that found nothing.
          state->sawDone = true;
        } else if (onProgress) {
          onProgress(clampSigned(event.checked), clampSigned(event.total));
        }
      },
      [state](std::exception_ptr error) { state->ended.setException(error); }, [state] { state->ended.setValue(); });
  auto ended = state->ended.future();
  try {
    co_await ended;
  } catch (...) {
    sub.cancel();
    throw;
  }
  sub.cancel();
  // Without this test a stream that just stops would return an empty list and be shown as a
  // library in good order.
  if (!state->sawDone) throw std::runtime_error("Integrity scan did not complete");
  co_return std::move(state->issues);
}

QCoro::Task<std::vector<IntegrityIssueInfo>> checkAndPublish(std::shared_ptr<AppVault> vault,
                                                             std::function<void(qint64, qint64)> onProgress) {
  // Taken before the first await, so a reset at any later suspension shows up as a different
  // number.
  const qint64 g = generation;
  auto collected = engine::toFuture(collectIssues(vault, std::move(onProgress)));
  std::vector<IntegrityIssueInfo> issues = co_await collected;

  // The motion part of a live photo is reported under its photo.
  auto partnerToItem = std::make_shared<QHash<QString, QString>>();
  // The last argument is the stop test: it turns true once integrityReset has run, so the walk
  // need not finish for a result that will be dropped.
  auto walk = visitVaultCatalogPages(
      vault, true,
      [partnerToItem](const std::vector<VaultItem>& items, qint64, qint64) {
        for (const VaultItem& item : items) {
          if (item.livePartnerId && !item.livePartnerId->isEmpty()) partnerToItem->insert(*item.livePartnerId, item.id);
        }
        return engine::makeReadyFuture();
      },
      [g] { return generation != g; });
  co_await walk;
  // Tested again after the walk. No await follows before setValue, so on the UI thread no reset
  // can slip in between the test and the publishing.
  if (generation != g) throw std::runtime_error("Integrity scan session expired");

  QHash<QString, bool> result;
  for (const IntegrityIssueInfo& issue : issues) {
    const QString key = partnerToItem->value(issue.id, issue.id);
    // Damaged outweighs missing for the same item.
    const auto it = result.constFind(key);
    // A stored false (damaged) is never overwritten, while a stored true (missing) may be. With a
    // photo P damaged and its motion part missing, P ends as false whichever issue comes first.
    if (it == result.constEnd() || it.value()) result.insert(key, issue.uncertain);
  }
  // Replaces the whole map, so a check without issues also clears what an earlier one reported.
  // The returned list stays unmerged and can be longer than the map.
  integrityIssues().setValue(std::move(result));
  co_return issues;
}

// The progress dialog: a spinner while the check runs, then the outcome.
class IntegrityPresentation : public OwnedTaskPresentation<QString> {
 public:
  explicit IntegrityPresentation(SettingsTaskSource source)
      : OwnedTaskPresentation(std::move(source), AppLocalizations::current().integrityChecking(0, 0)) {}

  void update(qint64 checked, qint64 total) {
    updateProgress(AppLocalizations::current().integrityChecking(checked, total));
  }

 protected:
  QWidget* createPresentation() override {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("integrity-progress"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(18);
    spinner_ = new CircularSpinner(36, 4, body);
    spinner_->setAccessibleName(AppLocalizations::current().integrityCheck());
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    text_ = new QLabel(body);
    text_->setObjectName(QStringLiteral("integrity-progress-text"));
    text_->setAlignment(Qt::AlignHCenter);
    text_->setWordWrap(true);
    text_->setFont(textStyle(TextRole::bodyMedium).font);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, P::mist());
    text_->setPalette(palette);
    column->addWidget(text_);
    return new VaultCard(body, P::brass(), {.maxWidth = 320});
  }

  // The same label carries the progress counts and then the outcome; the spinner hides once the
  // task is finished. Both pointers are guarded because the widgets belong to the dialog's widget
  // tree.
  void presentValue(QWidget*, const QString& value) override {
    if (spinner_) spinner_->setVisible(!isFinished());
    if (text_) text_->setText(value);
  }

  bool dismissible() const override { return false; }

 private:
  QPointer<CircularSpinner> spinner_;
  QPointer<QLabel> text_;
};

// The null test comes first, since the element may have been destroyed during an await and the
// last test is handed the widget.
bool elementCurrent(const SettingsTaskSource& source, const QPointer<QWidget>& element) {
  return element && source.allowed() && vaultSourceIsCurrent(element);
}

// One pass of the loop is one scan with its dialogs; only a confirmed retry after a failure starts
// another pass.
QCoro::Task<> integrityFlow(QPointer<QWidget> element, std::shared_ptr<AppVault> vault) {
  if (!element || !vault) co_return;
  const SettingsTaskSource source(element);
  if (!source.current()) co_return;
  const AppVault* key = vault.get();
  // No await lies between this test and the insert, so two quick taps cannot both get through. The
  // returns up to here leave the set untouched.
  if (activeChecks().contains(key)) co_return;
  activeChecks().insert(key);
  const auto& t = AppLocalizations::current();
  try {
    bool retry = true;
    while (retry) {
      // Cleared at the start of each pass, so every path that does not ask for a retry ends the
      // loop.
      retry = false;
      if (!elementCurrent(source, element)) break;
      if (blockLibraryOpIfBusy(element)) break;

      auto presentation = std::make_unique<IntegrityPresentation>(source);
      engine::Future<void> shown = presentation->show();
      // The dialog may be gone, or the source no longer allowed, as soon as show returns. The scan
      // is then not started, but the dialog is still closed, awaited and disposed.
      if (presentation->isDisposed() || !source.allowed()) {
        presentation->close();
        co_await shown;
        presentation->dispose();
        break;
      }

      bool failed = false;
      std::vector<IntegrityIssueInfo> issues;
      // A raw pointer is enough for the progress callback, because presentation is disposed only
      // after the check has been awaited.
      IntegrityPresentation* progress = presentation.get();
      try {
        auto checked = engine::toFuture(withBusy(
            [vault, progress] {
              return runIntegrityCheck(vault,
                                       [progress](qint64 checked, qint64 total) { progress->update(checked, total); });
            },
            t.integrityCheck()));
        issues = co_await checked;
      } catch (...) {
        // The failure is kept as a flag because C++ does not allow co_await inside a catch
        // handler, and the dialogs that follow must be awaited.
        failed = true;
        issues.clear();
      }
      // Counts raw issues, not merged items: five issues of which two are uncertain give
      // integrityFound(2, 3).
      qint64 missing = 0;
      for (const auto& issue : issues) missing += issue.uncertain ? 1 : 0;
      const auto count = static_cast<qint64>(issues.size());
      const QString text = failed       ? t.integrityFailed()
                           : count == 0 ? t.integrityAllGood()
                                        : t.integrityFound(missing, count - missing);

      presentation->complete(text);
      try {
        co_await shown;
      } catch (...) {
        // Only the dialog's end is awaited.
      }
      // The route's end is awaited before the next dialog opens, and cancelled() is read before
      // dispose().
      presentation->close();
      auto closed = presentation->routeDone();
      co_await closed;
      const bool cancelled = presentation->cancelled();
      presentation->dispose();

      // The awaits above may have outlasted the page, so the source is tested again before a
      // dialog is opened on it.
      if (cancelled || !elementCurrent(source, element)) break;
      SettingsTaskConfirmOptions options;
      std::optional<bool> answer;
      if (failed) {
        options.cancelLabel = t.cancel();
        options.warning = true;
        auto asked =
            showSettingsTaskConfirm(source, t.retry(), glyphs::warning(), text, t.integrityCheck(), std::move(options));
        answer = co_await asked;
        // A dialog that ends without an answer counts as no.
        retry = answer.value_or(false);
      } else {
        // The explanation and the warning style appear only when there are issues. The answer is
        // not used here, so retry stays false and the loop ends.
        if (count > 0) options.detail = t.integrityExplain();
        options.warning = count > 0;
        auto told = showSettingsTaskConfirm(source, t.gotIt(), count == 0 ? glyphs::checkCircle() : glyphs::warning(),
                                            text, t.integrityCheck(), std::move(options));
        answer = co_await told;
      }
    }
  } catch (...) {
    // Removed on the failure path as well; an entry left behind would block every later check of
    // this vault.
    activeChecks().remove(key);
    throw;
  }
  activeChecks().remove(key);
}

}  // namespace

engine::ValueNotifier<QHash<QString, bool>>& integrityIssues() {
  static engine::ValueNotifier<QHash<QString, bool>> issues;
  return issues;
}

// False for an item that is missing as well as for one without an entry, so it cannot serve as a
// test for having no problems.
bool integrityFoundDamaged(const QString& id) {
  const QHash<QString, bool>& issues = integrityIssues().value();
  const auto found = issues.constFind(id);
  return found != issues.constEnd() && !found.value();
}

qint64 integrityGeneration() { return generation; }

// The number rises before the map is emptied, so listeners told of the change already see the new
// generation.
void integrityReset() {
  ++generation;
  integrityIssues().setValue({});
}

engine::Future<std::vector<IntegrityIssueInfo>> runIntegrityCheck(std::shared_ptr<AppVault> vault,
                                                                  std::function<void(qint64, qint64)> onProgress) {
  return engine::toFuture(checkAndPublish(std::move(vault), std::move(onProgress)));
}

// The widget is held through a QPointer, so the flow notices when it is destroyed during an await.
engine::Future<void> runIntegrity(QWidget* element, std::shared_ptr<AppVault> vault) {
  return engine::toFuture(integrityFlow(QPointer<QWidget>(element), std::move(vault)));
}

}  // namespace orlimar
