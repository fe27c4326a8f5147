/*
 * Turns a caught sync failure into one localized text, words the reason for a network pause, and
 * asks the user before a transfer runs on a network the policy holds back. A failure is first
 * tested by type; if no type matches, its error number decides, and then words in its lower-cased
 * message. The first match wins, so the order of the tests is part of the behaviour. The network
 * question is a coroutine over the shared SyncNetwork that checks after each wait whether the
 * asking view still wants an answer. installSyncMessages() publishes these functions through the
 * vault hooks.
 */
#include "sync/sync_messages.h"

#include "l10n/texts.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/human_format.h"
#include "sync/sync_controller.h"
#include "sync/sync_glyphs.h"
#include "sync/remote_mirror.h"
#include "sync/sync_network.h"
#include "sync/sync_preferences.h"
#include "sync_transport/credential_store.h"
#include "sync_transport/sync_errors.h"
#include "vault/sync_channels.h"
#include "vault/vault_hooks.h"
#include "vault/vault_migration.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QRegularExpression>

#include <array>
#include <system_error>
#include <typeinfo>

namespace orlimar {
namespace {

// "os error 13", "errno = 2" in the lower-cased text of an error.
const QRegularExpression& osErrorPattern() {
  // Compiled once, on first use. The pattern is case-sensitive and relies on the caller having
  // lower-cased the text: "os error 13" gives 13, while a bare "error 13" gives nothing.
  static const QRegularExpression pattern(QStringLiteral(R"(\b(?:os error|errno\s*=)\s*(\d+)\b)"));
  return pattern;
}

template<typename T>
bool isExactly(const std::exception& error) {
  // Compares the dynamic type, so a class derived from T does not match here, although a
  // dynamic_cast would accept it.
  return typeid(error) == typeid(T);
}

// An HTTP failure that carries a too-large response as its cause.
bool causedByTooLargeResponse(const std::exception& error) {
  // std::exception and std::nested_exception are unrelated, so this cross-cast succeeds only if
  // the thrown object derives from both. The pointer is null when the wrapper was made with no
  // exception in flight, and rethrowing null is not allowed. Only the direct cause is examined,
  // not a longer chain.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return false;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& cause) {
    return isExactly<sync::HttpResponseTooLarge>(cause);
  } catch (...) {}  // an unknown cause is not a too large response
  return false;
}

QString migrationMessage(VaultMigrationFailure failure) {
  const AppLocalizations& t = texts();
  switch (failure) {
    case VaultMigrationFailure::overlap:
      return t.syncMigrationLocationOverlap();
    case VaultMigrationFailure::sourceUnavailable:
      return t.syncErrorLocationUnavailable();
    case VaultMigrationFailure::destinationConflict:
      return t.syncMigrationDestinationConflict();
    case VaultMigrationFailure::sourceChanged:
      return t.syncMigrationSourceChanged();
    case VaultMigrationFailure::settingsNotSaved:
      break;
  }
  return t.feedbackUpdateFailed();
}

// The OS error number a file-system error carries.
std::optional<qint64> carriedOsError(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // Numbers of other categories have meanings of their own, so a 13 from one of them must not be
    // read as an OS error. Such an error is judged by its text instead.
    const std::error_category& category = system->code().category();
    if (category == std::system_category() || category == std::generic_category()) return system->code().value();
  }
  if (const auto* io = dynamic_cast<const VaultMigrationIoError*>(&error); io && io->errorCode() > 0)
    return io->errorCode();
  return std::nullopt;
}

// Steps by the text and the error number, for errors of no known type. A
// broken connection whose text names no cause still reads as unreachable.
QString messageFromText(const QString& text, std::optional<qint64> number, bool transportBroke) {
  const AppLocalizations& t = texts();
  // A number carried by the error itself takes precedence; the text is searched only when there is
  // none.
  if (!number) {
    const QRegularExpressionMatch match = osErrorPattern().match(text);
    if (match.hasMatch()) {
      bool ok = false;
      const qint64 parsed = match.captured(1).toLongLong(&ok);
      // Digits too long for 64 bits fail to parse. The number then stays empty and the words below
      // decide.
      if (ok) number = parsed;
    }
  }
  // An empty optional equals none of these values, and an unlisted number such as 5 matches none
  // either, so both go on to the words.
  if (number == 1 || number == 13) return t.syncErrorPermission();
  if (number == 2 || number == 20) return t.syncErrorLocationUnavailable();
  if (number == 28) return t.syncErrorDeviceStorageFull();

  const auto containsAny = [&text](std::initializer_list<const char*> parts) {
    for (const char* part : parts)
      if (text.contains(QLatin1String(part))) return true;
    return false;
  };
  if (containsAny({"no space left", "out of space", "errno = 28"})) return t.syncErrorDeviceStorageFull();
  // Tested before the account rule, so "401 quota exceeded" reads as full storage. The blank in "
  // 507" keeps an identifier such as "x507" from matching.
  if (containsAny({"quota", "insufficient_storage", " 507"})) return t.syncErrorCloudStorageFull();
  if (containsAny({"401", "403", "unauthorized", "invalid_grant", "token"})) return t.syncErrorAccountAuth();
  if (containsAny({"permission denied", "operation not permitted"})) return t.syncErrorPermission();
  if (containsAny({"socket", "network", "timed out", "connection", "host lookup"})) return t.syncErrorNetwork();
  if (transportBroke) return t.syncErrorNetwork();
  return t.syncErrorUnknown();
}

QString messageOf(const std::exception& error) {
  const AppLocalizations& t = texts();
  // A paused network is a pause, never a failure.
  if (const auto* paused = dynamic_cast<const SyncNetworkPaused*>(&error)) return networkPauseLabel(paused->block());
  // The failures of a channel's own kinds (its backend's refusals).
  for (const auto& channel : SyncChannels::all())
    if (channel->errorText)
      if (std::optional<QString> text = channel->errorText(error)) return *text;
  // These casts accept derived classes too, so a more specific recovery or account-change error
  // gets the same text.
  if (dynamic_cast<const CredentialRecoveryRequired*>(&error)) return t.syncErrorAccountRecoveryRequired();
  if (dynamic_cast<const CredentialChanged*>(&error)) return t.syncErrorAccountChanged();
  if (isExactly<sync::HttpResponseTooLarge>(error) || causedByTooLargeResponse(error))
    return t.syncErrorResponseTooLarge();
  if (dynamic_cast<const sync::SyncDataDamaged*>(&error)) return t.syncErrorDamagedFile();
  if (dynamic_cast<const SyncControlVerdictMismatch*>(&error)) return t.syncErrorControlCheck();
  if (const auto* migration = dynamic_cast<const VaultMigrationException*>(&error))
    return migrationMessage(migration->failure());
  if (dynamic_cast<const SyncRootCheckTimeout*>(&error)) return t.syncErrorLocationUnavailable();
  if (dynamic_cast<const SyncLocationRecoveryRequired*>(&error)) return t.syncLocationRecoveryRequired();
  // Passed on rather than answered at once, so a broken connection whose message names a cause,
  // such as a 401, is still reported by that cause.
  const bool transportBroke =
      dynamic_cast<const sync::HttpTransportError*>(&error) || dynamic_cast<const sync::NetworkTimeout*>(&error);
  return messageFromText(QString::fromUtf8(error.what()).toLower(), carriedOsError(error), transportBroke);
}

QCoro::Task<std::optional<bool>> askForNetwork(QPointer<QWidget> context, ConfirmSyncNetworkOptions options) {
  // The parameters live in the coroutine's frame, so capturing them by reference holds across each
  // co_await. The QPointer turns null when the widget is destroyed; without canContinue, the
  // widget alone decides.
  const auto stillAsking = [&context, &options] { return context && (!options.canContinue || options.canContinue()); };
  if (!stillAsking()) co_return std::nullopt;
  SyncNetwork& network = SyncNetwork::instance();
  if (options.refresh) {
    const engine::Future<void> refreshing = network.refresh();
    try {
      co_await refreshing;
    } catch (...) {
      // The decision below uses whatever snapshot the refresh left.
    }
    if (!stillAsking()) co_return std::nullopt;
  }
  const std::optional<SyncNetworkBlock> block =
      syncNetworkDecision(network.connected(), network.metered(), network.constrained(), network.allowMetered(),
                          /*allowOnce=*/false);
  // No block means the transfer may run now. False is not a refusal here: it says that no one-time
  // permission is needed.
  if (!block) co_return false;
  const AppLocalizations& t = texts();
  // A one-time permission cannot help without a connection, so no question is put.
  if (*block == SyncNetworkBlock::offline) {
    if (options.notifyOffline) showVaultSnack(context, t.syncNetworkOffline());
    co_return std::nullopt;
  }
  VaultConfirmOptions dialog;
  dialog.cancelLabel = t.cancel();
  if (options.bytes > 0)
    dialog.detail = t.syncNetworkDownloadSize() + QStringLiteral(": ") + humanSize(static_cast<quint64>(options.bytes));
  dialog.followsSource = static_cast<bool>(options.canContinue);
  dialog.onRoute = options.onRoute;
  const engine::Future<std::optional<bool>> asked =
      showVaultConfirm(context, t.syncNetworkOnce(), syncGlyphs::antenna(), t.syncNetworkConfirmBody(),
                       t.syncNetworkConfirm(), std::move(dialog));
  const std::optional<bool> answer = co_await asked;
  // Declining and dismissing both end as none. The view is checked once more because it may have
  // gone while the dialog was open.
  if (answer == true && stillAsking()) co_return true;
  co_return std::nullopt;
}

}  // namespace

QString syncErrorMessage(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    // The inner try covers messageOf() itself, for instance a channel's errorText that throws
    // while it examines the failure.
    try {
      return messageOf(failure);
    } catch (...) {}  // falls through to the unknown-error text
  } catch (...) {}    // falls through to the unknown-error text
  return texts().syncErrorUnknown();
}

QString networkPauseLabel(SyncNetworkBlock block) {
  const AppLocalizations& t = texts();
  switch (block) {
    case SyncNetworkBlock::offline:
      return t.syncNetworkOffline();
    case SyncNetworkBlock::restricted:
      return t.syncNetworkWaiting();
    case SyncNetworkBlock::lowData:
      return t.syncNetworkLowData();
    case SyncNetworkBlock::unknown:
      break;
  }
  return t.syncNetworkUnknown();
}

engine::Future<std::optional<bool>> confirmSyncNetwork(QWidget* context, ConfirmSyncNetworkOptions options) {
  return engine::toFuture(askForNetwork(QPointer<QWidget>(context), std::move(options)));
}

void installSyncMessages() {
  LocalAvailabilityHost& host = vaultHooks().localAvailability;
  host.syncErrorMessage = syncErrorMessage;
  host.networkPauseLabel = networkPauseLabel;
  // The hook has no parameters for onRoute or refresh, so both keep their defaults: callers of the
  // hook do not get the route, and the snapshot is refreshed before each decision.
  host.confirmSyncNetwork = [](QWidget* context, qint64 bytes, bool notifyOffline, std::function<bool()> canContinue) {
    return confirmSyncNetwork(context,
                              {.bytes = bytes, .canContinue = std::move(canContinue), .notifyOffline = notifyOffline});
  };
}

}  // namespace orlimar
