/*
 * Finds, restores and picks the folder the vault lives in. The current folder comes from an
 * integration run, else from the test variable, else from the saved location; in the store build a
 * saved folder outside the system cloud must first have its access restored over a method channel.
 * Restores and picks share one process-wide state, through which a pick invalidates restores still
 * under way. The steps are coroutines that suspend while the location can change, so they take a
 * snapshot of it first and compare again after waiting. No usable folder is reported as nullopt,
 * while an unusable pick answer is an exception.
 */
#include "vault/vault_folder.h"

#include "engine/async/combinators.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/paths.h"
#include "engine/ui/scope.h"
#include "settings/diag.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"
#include "vault/vault_environment.h"
#include "vault/vault_hooks.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <chrono>
#include <memory>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using OptionalPath = std::optional<QString>;

const QString kLocationChannel = kVaultLocationChannel.toString();
// Limits how long a caller waits for the platform's answer to a restore.
constexpr auto kRestoreTimeout = 3s;
// savedVaultDir starts over when the location changes under a restore; a
// location that keeps changing ends the attempt instead of looping forever.
constexpr int kSavedDirRounds = 3;

struct AccessState {
  // Holds unfinished restores, so that callers asking for the same path at once share one channel
  // call.
  QHash<QString, engine::Future<OptionalPath>> resolved;  // pending restores by path
  // Grows with each successful store-build pick; a restore compares it before and after its wait
  // to learn whether its answer is stale.
  quint64 pickGeneration = 0;
  engine::ValueNotifier<bool> accessRequired{false};
};

AccessState& access() {
  static AccessState state;
  return state;
}

// A path for the log: only its last component.
QString maskedPath(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  // "/home/a/photos" becomes "…/photos"; a path ending in a slash has no last component and
  // becomes just "…".
  return name.isEmpty() ? QStringLiteral("…") : QStringLiteral("…/") + name;
}

void logTestVault(const QString& path) {
  static QSet<QString> logged;
  // The current folder may be asked for often, so each path is logged once per process.
  if (logged.contains(path)) return;
  logged.insert(path);
  Diag::log(QStringLiteral("vault folder from %1: %2").arg(QLatin1String(kTestVaultVariable), maskedPath(path)),
            std::nullopt, std::nullopt, QStringLiteral("INFO"));
}

// The folder dialog of the platform, opened without blocking.
engine::Future<OptionalPath> showDirectoryDialog(const QString& title) {
  engine::Promise<OptionalPath> promise;
  auto* dialog = new QFileDialog(QApplication::activeWindow(), title, QDir::homePath());
  // Nobody keeps the pointer, and without an active window there is no parent either, so the
  // dialog has to delete itself on closing.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [promise](const QString& path) mutable {
    promise.setValue(path.isEmpty() ? OptionalPath() : path);
  });
  // Cancelling emits no fileSelected; without this handler the caller would wait forever.
  QObject::connect(dialog, &QDialog::finished, dialog, [promise](int) mutable { promise.setValue(std::nullopt); });
  dialog->open();
  return promise.future();
}

// The path is taken by value because the coroutine can outlive the caller's string. A null,
// non-string or unacceptable answer ends as nullopt, as does a standard exception, which is logged
// as a warning.
QCoro::Task<OptionalPath> restoreThroughChannel(QString path) {
  try {
    // (g++ 12: braced temporaries stay out of co_await expressions.)
    engine::MethodChannel channel(kLocationChannel);
    engine::Value arguments;
    arguments.insert(QStringLiteral("path"), path);
    const auto call = engine::withTimeout(channel.invokeMethod(QStringLiteral("restore"), std::move(arguments)),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kRestoreTimeout));
    const engine::Value answer = co_await call;
    if (answer.isString() && VaultFolderAccess::isAcceptablePath(answer.toString())) co_return answer.toString();
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("vault folder access could not be restored"), e, std::nullopt, QStringLiteral("WARN"));
  }
  co_return std::nullopt;
}

QCoro::Task<OptionalPath> restoreTask(QString path, bool activeVault) {
  auto& state = access();
  const quint64 generation = state.pickGeneration;
  engine::Future<OptionalPath> pending = state.resolved.value(path);
  // An absent entry yields an invalid future, which means no restore of this path is under way and
  // this call has to start one.
  if (!pending.isValid()) {
    pending = engine::toFuture(restoreThroughChannel(path));
    // A restore that finished at once is not stored, so the map holds only work that others can
    // still join.
    if (!pending.isFinished()) state.resolved.insert(path, pending);
  }
  const OptionalPath result = co_await pending;
  // Must come before accessRequired is touched. If the generation was 4 at the start and a pick
  // made it 5, the pick has already cleared the flag, and a late failed restore would raise it
  // again for a folder no longer in use.
  if (state.pickGeneration != generation) co_return std::nullopt;  // a pick made this answer stale
  if (activeVault) state.accessRequired.setValue(!result.has_value());
  // Several callers may wait on the same future. The first to resume removes it, and a new restore
  // of the path may be entered before the next one resumes; the comparison keeps that newer entry.
  if (state.resolved.value(path) == pending) state.resolved.remove(path);
  co_return result;
}

// The chooser of the screen of context, else the folder dialog.
DirectoryChooser chooserFor(const QWidget* context) {
  const VaultFolderChooser* chooser = engine::Scope<VaultFolderChooser>::of(context);
  if (chooser && chooser->choose) return chooser->choose;
  return &VaultFolderAccess::chooseDirectoryWithDialog;
}

QCoro::Task<OptionalPath> pickTask(QString title, DirectoryChooser chooser) {
  auto& state = access();
  // Outside the store build the chooser's answer is returned as it is, and neither the generation
  // nor the pending restores change.
  if (!vaultStoreBuild()) co_return co_await chooser(title);
  engine::MethodChannel channel(kLocationChannel);
  engine::Value arguments;
  arguments.insert(QStringLiteral("title"), title);
  const auto call = channel.invokeMethod(QStringLiteral("pick"), std::move(arguments));
  const engine::Value answer = co_await call;
  // Null means that no folder was chosen, which is a normal outcome; an answer of the wrong kind
  // throws below.
  if (answer.isNull()) co_return std::nullopt;
  if (!answer.isString() || !VaultFolderAccess::isAcceptablePath(answer.toString()))
    throw engine::PlatformException(kLocationChannel, QStringLiteral("folder_access_invalid"),
                                    QStringLiteral("The chosen folder cannot be used."));
  // Reached only with an acceptable path, so a cancelled or invalid pick leaves running restores
  // valid. There is no suspension between these three changes, so no restore resumes halfway
  // through them.
  ++state.pickGeneration;
  state.resolved.clear();
  state.accessRequired.setValue(false);
  co_return answer.toString();
}

QCoro::Task<OptionalPath> savedVaultDirTask() {
  for (int round = 0; round < kSavedDirRounds; ++round) {
    const auto store = SyncLocationStore::instance();
    const SyncLocation location = store->location();
    // With no saved directory the store build derives one from the channel, while other builds
    // report that there is none.
    if (!location.vaultDir) {
      if (vaultStoreBuild()) co_return co_await vaultDirFor(location.channel);
      co_return std::nullopt;
    }
    if (!vaultStoreBuild() || SyncChannels::placeOf(location.channel) == SyncChannelPlace::systemCloud)
      co_return location.vaultDir;

    const OptionalPath restored = co_await VaultFolderAccess::restore(*location.vaultDir);
    // The answer belongs to the old location, so the next round starts from the new one.
    if (store->location() != location) continue;
    if (!restored) co_return std::nullopt;
    if (*restored == *location.vaultDir) co_return restored;
    // The folder moved: remember where it is now.
    bool stored = false;
    // Suppose "/a/vault" is restored as "/b/vault": the store is asked to swap the directory, and
    // "/b/vault" is returned only once the store names it. A swap that is refused or throws uses
    // up one of the three rounds.
    try {
      const auto replaced = store->replaceDirectory(location, *restored);
      stored = co_await replaced;
    } catch (const std::exception& e) {
      Diag::log(QStringLiteral("moved vault folder could not be stored"), e);
    }
    if (stored && store->location().vaultDir == restored) co_return restored;
  }
  Diag::log(QStringLiteral("vault folder location kept changing during its restore; giving up"), std::nullopt,
            std::nullopt, QStringLiteral("WARN"));
  co_return std::nullopt;
}

QCoro::Task<OptionalPath> vaultDirForTask(QString channel) {
  const SyncChannelPlace place = SyncChannels::placeOf(channel);
  if (place == SyncChannelPlace::systemCloud) {
    const auto client = ICloudClient::instance();
    const auto asked = client->containerDir();
    const OptionalPath container = co_await asked;
    // Without a container there is no fallback to a local folder; the caller gets nullopt.
    if (!container) co_return std::nullopt;
    co_return *container + QLatin1Char('/') + kDefaultVaultFolderName;
  }
  if (place == SyncChannelPlace::folder) {
    const auto store = SyncLocationStore::instance();
    const SyncLocation location = store->location();
    if (!location.folder || location.folder->isEmpty()) co_return std::nullopt;
    const OptionalPath restored = co_await VaultFolderAccess::restore(*location.folder);
    // The folder was read before the wait, so a location changed meanwhile makes the restored path
    // worthless.
    if (!restored || store->location() != location) co_return std::nullopt;
    co_return co_await VaultFolderAccess::vaultPathForFolder(*restored);
  }
  // Any place other than the system cloud and a chosen folder uses the documents folder.
  co_return engine::Paths::current().documentsDir() + QLatin1Char('/') + kDefaultVaultFolderName;
}

QCoro::Task<OptionalPath> currentVaultDirTask() {
  // The order is the precedence: an integration run wins over the test variable, and both bypass
  // the saved location, so such runs do not read it.
  if (OptionalPath integration = co_await integrationVaultDir()) co_return integration;
  const QString testVault = qEnvironmentVariable(kTestVaultVariable);
  if (!testVault.isEmpty()) {
    logTestVault(testVault);
    co_return testVault;
  }
  const OptionalPath saved = co_await savedVaultDir();
  if (!saved) co_return std::nullopt;
  // Outside the store build a saved folder that is absent now, such as one on an unplugged disk,
  // counts as no vault. The store build passes the path on without this check.
  if (!vaultStoreBuild() && !QFileInfo(*saved).isDir()) co_return std::nullopt;
  co_return saved;
}

QCoro::Task<OptionalPath> pickVaultDirTask(QString title, std::function<bool()> isCurrent, DirectoryChooser chooser) {
  // An empty isCurrent counts as still current. It is asked again after each wait before the store
  // is changed, so a caller that has moved on does not get its location replaced; in the store
  // build, though, a completed pick has already advanced the generation.
  const auto current = [&isCurrent] { return !isCurrent || isCurrent(); };
  if (!current()) co_return std::nullopt;
  const auto store = SyncLocationStore::instance();
  const SyncLocation location = store->location();
  const OptionalPath picked = co_await pickTask(title, std::move(chooser));
  if (!current() || !picked) co_return std::nullopt;
  // The swap below is based on this snapshot; a location changed while the dialog was open is kept
  // and the pick dropped.
  if (store->location() != location) co_return std::nullopt;
  const QString vault = co_await VaultFolderAccess::vaultPathForFolder(*picked);
  if (!current()) co_return std::nullopt;
  const auto replaced = store->replaceDirectory(location, vault, isCurrent);
  const bool stored = co_await replaced;
  if (!stored) co_return std::nullopt;
  co_return vault;
}

}  // namespace

engine::Future<OptionalPath> currentVaultDir() { return engine::toFuture(currentVaultDirTask()); }

engine::Future<OptionalPath> savedVaultDir() { return engine::toFuture(savedVaultDirTask()); }

engine::Future<OptionalPath> vaultDirFor(const QString& channel) { return engine::toFuture(vaultDirForTask(channel)); }

engine::Future<OptionalPath> integrationVaultDir() {
  const auto name = integrationRunName();
  if (!name) return engine::makeReadyFuture(OptionalPath());
  // Only builds the path "<application support>/orlimar_integration/<run name>/vault"; it creates
  // no folder.
  return engine::makeReadyFuture(OptionalPath(engine::Paths::current().applicationSupportDir() +
                                              QStringLiteral("/orlimar_integration/") + *name +
                                              QStringLiteral("/vault")));
}

engine::Future<OptionalPath> pickVaultDir(const QString& title, std::function<bool()> isCurrent,
                                          const QWidget* context) {
  // The chooser is looked up before the coroutine starts, so the widget is not needed once the
  // dialog is open and may go away meanwhile.
  return engine::toFuture(pickVaultDirTask(title, std::move(isCurrent), chooserFor(context)));
}

engine::Future<OptionalPath> VaultFolderAccess::restore(const QString& path, bool activeVault) {
  // Outside the store build the path comes back at once and unchecked, even if nothing exists
  // there.
  if (!vaultStoreBuild()) return engine::makeReadyFuture(OptionalPath(path));
  if (!isAcceptablePath(path)) {
    // Only the active vault's path may raise the shared flag; trying some other folder leaves it
    // alone.
    if (activeVault) access().accessRequired.setValue(true);
    return engine::makeReadyFuture(OptionalPath());
  }
  return engine::toFuture(restoreTask(path, activeVault));
}

engine::Future<OptionalPath> VaultFolderAccess::pick(const QString& title, const QWidget* context) {
  return engine::toFuture(pickTask(title, chooserFor(context)));
}

engine::Future<QString> VaultFolderAccess::vaultPathForFolder(const QString& folder) {
  // A folder that holds the marker file is itself a vault and is used directly; for any other
  // folder the vault is the default-named folder inside it, which is not created here.
  if (QFileInfo::exists(QDir(folder).filePath(kVaultMarkerFile))) return engine::makeReadyFuture(folder);
  return engine::makeReadyFuture(folder + QLatin1Char('/') + kDefaultVaultFolderName);
}

engine::ValueNotifier<bool>& VaultFolderAccess::accessRequired() { return access().accessRequired; }

bool VaultFolderAccess::isAcceptablePath(const QString& path) {
  // Requires an absolute path and refuses an embedded NUL, at which C file functions would cut the
  // path and so reach a different folder.
  return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0));
}

engine::Future<OptionalPath> VaultFolderAccess::chooseDirectoryWithDialog(const QString& title) {
  return showDirectoryDialog(title);
}

}  // namespace orlimar
