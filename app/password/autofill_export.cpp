/*
 * Turns login entries into per-account credentials and sends them to the platform's AutoFill
 * handler over a method channel, or asks that handler to clear them. A refresh draws a generation
 * number, reads the vault through PasswordStore and then queues a sync; a clear raises the
 * generation first and then queues its own write. One process-wide state holds the generation, the
 * unsupported flag and the tail of the write queue. The quiet entry points wrap the checked tasks
 * and log failures, which the checked ones pass on to the caller.
 */
#include "password/autofill_export.h"

#include "engine/channels/method_channel.h"
#include "password/password_store.h"
#include "security/security_hooks.h"
#include "security/unawaited.h"
#include "session/session.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "engine/ui/scope.h"

#include <QCoro/QCoroTask>
#include <QUrl>

#include <stdexcept>

namespace orlimar {

QString autofillDomain(const QString& url) {
  QString text = url.trimmed();
  if (text.isEmpty()) return {};
  // Without a scheme QUrl would read "forgeport.dev" as a relative path and report no host.
  if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("https://"));
  // Strict parsing rejects a host such as "exa mple.com" instead of repairing it, and the domain
  // then comes out empty.
  const QUrl parsed(text, QUrl::StrictMode);
  if (!parsed.isValid()) return {};
  QString host = parsed.host().toLower();
  if (host.startsWith(QStringLiteral("www."))) host.remove(0, 4);
  return host;
}

std::vector<AutofillCredential> credsForEntry(const QString& itemId, const QString& title, const SecretData& entry) {
  std::vector<AutofillCredential> out;
  if (entry.kind != QStringLiteral("login")) return out;
  const QString domain = autofillDomain(entry.url);
  for (std::size_t i = 0; i < entry.accounts.size(); ++i) {
    const SecretAccount& account = entry.accounts[i];
    // An account that has just a totp is left out too, yet i still advances: accounts 0 and 2 of
    // entry "id" become "id#0" and "id#2".
    if (account.username.isEmpty() && account.secret.isEmpty()) continue;
    out.push_back({.recordId = itemId + u'#' + QString::number(i),
                   .domain = domain,
                   .username = account.username,
                   .password = account.secret,
                   .totp = account.totp,
                   .label = title});
  }
  return out;
}

namespace {

class AutofillFailure : public std::runtime_error {
 public:
  explicit AutofillFailure(const char* message) : std::runtime_error(message) {}
};

struct SyncState {
  bool unsupported = false;
  // A refresh keeps the value it drew and is current while the two match; refresh 5 is stale once
  // a clear makes this 6.
  quint64 generation = 0;
  // Completes when the last queued channel write has finished.
  engine::Future<void> writes = engine::makeReadyFuture();
};

SyncState& syncState() {
  static SyncState state;
  return state;
}

const engine::MethodChannel& channel() {
  static const auto* autofill = new engine::MethodChannel(QString::fromLatin1(AutofillSync::kChannel));
  return *autofill;
}

engine::Value credentialValue(const AutofillCredential& c) {
  return engine::Value::map({{"recordId", c.recordId},
                             {"domain", c.domain},
                             {"username", c.username},
                             {"password", c.password},
                             {"totp", c.totp},
                             {"label", c.label}});
}

// Runs `write` after every earlier write has finished, however it ended.
template<typename T>
QCoro::Task<T> queuedWrite(engine::Future<void> previous, engine::Promise<void> done,
                           std::function<QCoro::Task<T>()> write) {
  try {
    co_await previous;
  } catch (...) {}  // that write answered its own caller
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    // The closure is a by-value parameter, so its captures live in this coroutine's frame for as
    // long as the inner task is suspended.
    result = co_await write();
  } catch (...) {
    failure = std::current_exception();
  }
  // Released before the rethrow so that a failed write still lets the next one start; otherwise
  // the queue would stall.
  done.setValue();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

template<typename T>
engine::Future<T> enqueueWrite(std::function<QCoro::Task<T>()> write) {
  engine::Promise<void> done;
  // The new tail goes in before this write starts, so a write queued meanwhile waits for this one
  // and not for the same predecessor.
  engine::Future<void> previous = std::exchange(syncState().writes, done.future());
  return engine::toFuture(queuedWrite<T>(std::move(previous), std::move(done), std::move(write)));
}

QCoro::Task<int> refreshTask(std::shared_ptr<AppVault> vault, std::function<bool()> canContinue) {
  SyncState& state = syncState();
  if (state.unsupported) throw AutofillFailure("AutoFill unsupported");
  if (canContinue && !canContinue()) throw AutofillFailure("AutoFill source retired");
  // Drawn after both refusals above, so a rejected refresh does not supersede one that is already
  // running.
  const quint64 generation = ++state.generation;
  const auto current = [generation, canContinue] {
    return syncState().generation == generation && (!canContinue || canContinue());
  };
  const PasswordStore store(std::move(vault));
  const auto exported = store.exportCredentials([current] { return !current(); });
  const std::vector<AutofillCredential> creds = co_await exported;
  if (!current()) throw AutofillFailure("AutoFill refresh superseded");
  const auto sent = enqueueWrite<int>([current, creds]() -> QCoro::Task<int> {
    // Checked again because earlier writes may have kept this one waiting; from here to the
    // channel call nothing suspends.
    if (!current()) throw AutofillFailure("AutoFill refresh superseded");
    engine::Value::List list;
    list.reserve(creds.size());
    for (const AutofillCredential& c : creds) list.push_back(credentialValue(c));
    engine::Value arguments = engine::Value::map({{"creds", engine::Value(std::move(list))}});
    const auto replied = channel().invokeMethod(QStringLiteral("sync"), std::move(arguments));
    const engine::Value reply = co_await replied;
    // A reply that is not a bool counts as a refusal, just like false.
    if (!(reply.isBool() && reply.toBool())) throw AutofillFailure("AutoFill cache/index sync failed");
    co_return static_cast<int>(creds.size());
  });
  co_return co_await sent;
}

QCoro::Task<> refreshQuietly(std::shared_ptr<AppVault> vault) {
  if (syncState().unsupported) co_return;
  try {
    const auto refreshed = engine::toFuture(refreshTask(std::move(vault), {}));
    co_await refreshed;
  } catch (const engine::MissingHandlerException&) {
    syncState().unsupported = true;
  } catch (...) {
    Diag::log(QStringLiteral("autofill: refreshing the exported credentials failed"));
  }
}

QCoro::Task<> clearTask() {
  SyncState& state = syncState();
  // Raised before queuing, and even when unsupported, so that a refresh still reading or waiting
  // in the queue finds itself stale.
  ++state.generation;
  if (state.unsupported) co_return;
  // The bool carries no answer: queuedWrite keeps its result in std::optional<T>, which cannot
  // hold void.
  const auto cleared = enqueueWrite<bool>([]() -> QCoro::Task<bool> {
    const auto replied = channel().invokeMethod(QStringLiteral("clear"));
    co_await replied;
    co_return true;
  });
  try {
    co_await cleared;
  } catch (const engine::MissingHandlerException&) {
    state.unsupported = true;
  }
}

QCoro::Task<> clearQuietly() {
  try {
    co_await clearTask();
  } catch (...) {
    Diag::log(QStringLiteral("autofill: clearing the exported credentials failed"));
  }
}

}  // namespace

engine::Future<void> AutofillSync::refresh(std::shared_ptr<AppVault> vault) {
  return engine::toFuture(refreshQuietly(std::move(vault)));
}

engine::Future<int> AutofillSync::refreshChecked(std::shared_ptr<AppVault> vault, std::function<bool()> canContinue) {
  return engine::toFuture(refreshTask(std::move(vault), std::move(canContinue)));
}

engine::Future<void> AutofillSync::clear() { return engine::toFuture(clearQuietly()); }

engine::Future<void> AutofillSync::clearChecked() { return engine::toFuture(clearTask()); }

bool AutofillSync::unsupported() { return syncState().unsupported; }

void installAutofillSync() {
  static engine::Subscription opened;
  // The static handle outlives this call, and a second install assigns over the first
  // subscription.
  opened = onVaultOpened([](const VaultOpened& event) {
    const auto* settings = event.context ? engine::Scope<SettingsController>::of(event.context) : nullptr;
    if (settings && settings->autofillEnabled())
      unawaited(AutofillSync::refresh(event.vault), QStringLiteral("unlock.autofill"));
  });
  securityHooks().hiddenAutofillClear = [] { return AutofillSync::clearChecked(); };
  securityHooks().privacyAutofillClear = [] { return AutofillSync::clearChecked(); };
}

}  // namespace orlimar
