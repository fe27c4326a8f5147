/*
 * Moves the app's vault to the place that a newly chosen sync channel uses and reopens it there.
 * switchSyncChannel works out the target folder and looks on a remote store for a vault that is
 * already there, migrateAndReopen asks the user and shows a blocking dialog, and runVaultMove
 * downloads, copies or adopts the files. The commit callback that stores the new location runs
 * after the files are in place, so an earlier failure never reaches it. One VaultMove value
 * carries the choices through these stages, and a mayContinue callback, asked between awaited
 * steps, ends the work by throwing VaultMigrationCancelled. A separate card lets the user retry
 * the recovery of the stored location.
 */
#include "sync/sync_migration.h"

#include "engine/async/combinators.h"
#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings_actions/owned_settings_route.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/key_value_store.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/frame/relock.h"
#include "shell/frame/root_view.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "sync/icloud.h"
#include "sync/remote_mirror.h"
#include "sync/sync_launch.h"
#include "sync/sync_network.h"
#include "sync/sync_network_ui.h"
#include "sync/sync_preferences.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_remote.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_channels.h"
#include "vault/vault_folder.h"
#include "vault/vault_hooks.h"
#include "vault/vault_migration.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

namespace orlimar {
namespace {

// Bounds the one write of the previous-location list; recordPreviousLocation treats running past
// these 5 seconds like a failed write.
constexpr std::chrono::milliseconds kMoveRecordTimeout{5000};

const AppLocalizations& moveTexts() { return AppLocalizations::current(); }

// A folder counts as holding a vault as soon as the marker file exists; its content is not read.
// The download therefore stores the marker last, and runVaultMoveTask relies on this test to tell
// a finished vault from a partial one.
bool hasVaultMarker(const QString& folder) { return QFileInfo(QDir(folder).filePath(kVaultMarkerFile)).isFile(); }

// Turns a refusal into an exception so that nested steps unwind together. An empty callback counts
// as consent, which lets callers run the steps without any cancellation.
void continueOrCancel(const std::function<bool()>& mayContinue) {
  if (mayContinue && !mayContinue()) throw VaultMigrationCancelled();
}

// Stores the previous-location list with the record of this move in place of
// an earlier one for the same source, channel and target.
QCoro::Task<> recordPreviousLocation(VaultMove move, std::function<bool()> mayContinue) {
  QJsonArray kept;
  for (const QJsonValue& value : readSyncBackups(*move.store)) {
    const QJsonObject record = value.toObject();
    // A move without a source is stored with an empty source string, so value_or lets it match its
    // own earlier record.
    const bool same = record.value(QStringLiteral("source")).toString() == move.canonicalFrom.value_or(QString()) &&
                      record.value(QStringLiteral("channel")).toString() == move.channel &&
                      record.value(QStringLiteral("target")).toString() == move.canonicalTo;
    if (!same) kept.append(record);
  }
  // A move that stays in its folder has nothing copied, so its record says copied false whatever
  // move.copied holds.
  const bool sameFolder = move.canonicalFrom && *move.canonicalFrom == move.canonicalTo;
  kept.append(QJsonObject{
      {QStringLiteral("source"), move.canonicalFrom.value_or(QString())},
      {QStringLiteral("target"), canonicalSyncLocation(move.to)},
      {QStringLiteral("channel"), move.channel},
      {QStringLiteral("targetChannel"), move.targetChannel},
      {QStringLiteral("copied"), !sameFolder && move.copied},
      {QStringLiteral("cleanupLater"), move.cleanupLater},
      {QStringLiteral("created"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
  });
  // Asked outside the try block, whose catch would otherwise turn a cancellation into
  // settingsNotSaved.
  continueOrCancel(mayContinue);
  bool stored = false;
  try {
    const auto write = engine::withTimeout(
        move.store->setString(kSyncPreviousLocationsKey,
                              QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact))),
        kMoveRecordTimeout);
    stored = co_await write;
  } catch (...) {
    stored = false;
  }
  // A write that reports false, throws or runs out of time ends the same way. The record is stored
  // before the commit, so a failure here stops the move before the location changes.
  if (!stored) throw VaultMigrationException(VaultMigrationFailure::settingsNotSaved);
}

// The vault id of the clear header of the folder's "vault.pvlt" (the magic
// "PVLT", the format byte 3, then three bytes, then the 16-byte id); none when
// there is no such file or it is of another form.
std::optional<QByteArray> vaultIdAt(const QString& folder) {
  constexpr qsizetype kIdOffset = 8;
  constexpr qsizetype kIdBytes = 16;
  QFile file(QDir(folder).filePath(kVaultMarkerFile));
  // A marker that is a symbolic link gives no id, although hasVaultMarker accepts one that leads
  // to a file.
  if (QFileInfo(file.fileName()).isSymLink() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Asks for 8 + 16 = 24 bytes. A shorter file fails the size test, which comes first and so also
  // keeps at(4) inside the data.
  const QByteArray head = file.read(kIdOffset + kIdBytes);
  if (head.size() != kIdOffset + kIdBytes || !head.startsWith("PVLT") || head.at(4) != 3) return std::nullopt;
  return head.mid(kIdOffset, kIdBytes);
}

// The last suffix tried, so the numbers 2 to 1000 give at most 999 candidate folders.
constexpr int kMaxCarriedSuffix = 1000;

// Picks the folder that a carried vault goes to. The wanted folder is kept unless it is a
// different folder holding a vault with the same id as the source; then a numbered sibling is
// used, so that the move makes a new copy instead of adopting the one lying there. It reads files,
// so carriedVaultDir runs it on a pool thread.
QString carriedVaultDirNow(const QString& to, const std::optional<QString>& from) {
  if (!from || canonicalSyncLocation(*from) == canonicalSyncLocation(to)) return to;
  const std::optional<QByteArray> there = vaultIdAt(to);
  // With no readable id at the target there is nothing to compare. A vault with another id also
  // keeps the target, and runVaultMoveTask then adopts it without copying.
  if (!there || vaultIdAt(*from) != there) return to;
  const QString base = QDir::cleanPath(to);
  for (int n = 2; n <= kMaxCarriedSuffix; ++n) {
    // For "/data/vault" the candidates are "/data/vault-2", "/data/vault-3" and so on. cleanPath
    // drops a trailing slash first, which would otherwise put the suffix inside the folder.
    const QString candidate = base + QLatin1Char('-') + QString::number(n);
    const QFileInfo info(candidate);
    // exists() follows links and is false for a dangling one, so the link test is needed to count
    // that name as taken.
    if (!info.exists() && !info.isSymLink()) return candidate;
  }
  throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
}

// Looks for a vault marker directly below a namespace folder of the store. It returns none as soon
// as the caller's own namespace is among those found, so an installation that already syncs there
// goes on with its own vault.
QCoro::Task<std::optional<QString>> findRemoteVaultTask(std::shared_ptr<sync::SyncBackend> backend,
                                                        std::optional<QString> own) {
  QSet<QString> listed;
  try {
    listed = co_await backend->list();
  } catch (const sync::RemoteStatusError& e) {
    // The store's folder is not there yet (nothing was ever synced to it):
    // it holds no vault. Every other failure stops the switch.
    if (e.status() != 404) throw;
  }
  QStringList found;
  for (const QString& path : listed) {
    const qsizetype slash = path.indexOf(u'/');
    // For "abc/vault.pvlt" the slash is at 3 and the rest is the marker name. A path without a
    // slash gives -1 and one that starts with a slash gives 0; both are skipped, as is a marker
    // nested deeper.
    if (slash <= 0 || QStringView(path).mid(slash + 1) != kVaultMarkerFile) continue;
    const QString ns = path.left(slash);
    if (sync::isSyncNamespace(ns)) found.append(ns);
  }
  if (found.isEmpty() || (own && found.contains(*own))) co_return std::nullopt;
  // A QSet has no fixed order, so sorting makes the same listing lead to the same vault each time.
  std::sort(found.begin(), found.end());
  co_return found.first();
}

// The folder of a vault and its four subfolders, as the core makes them
// (mode 0700); the folders above it as usual.
bool makeVaultFolders(const QString& folder) {
  if (!QDir().mkpath(QFileInfo(folder).path())) return false;
  constexpr QFileDevice::Permissions kPrivate =
      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  // The vault folder has to come first, because mkdir makes a single level and the other four lie
  // inside it.
  for (const QString& path : {folder, folder + QStringLiteral("/objects"), folder + QStringLiteral("/thumbs"),
                              folder + QStringLiteral("/previews"), folder + QStringLiteral("/oplog")}) {
    // mkdir also fails for a folder that is already there, which is accepted so that an
    // interrupted join can be repeated.
    if (!QDir().mkdir(path, kPrivate) && !QFileInfo(path).isDir()) return false;
    // Set separately because a folder that existed before still has its old mode.
    if (!QFile::setPermissions(path, kPrivate)) return false;
  }
  return true;
}

// Removes a leftover temporary download; a failure to do so changes nothing.
void dropTemporary(const QString& path) { QFile::remove(path); }

// Fetches what is needed to open the remote vault: the files below oplog, the backup of the marker
// if there is one, and the marker. Nothing below objects, thumbs or previews is fetched; those
// folders are only created.
QCoro::Task<> downloadRemoteVaultTask(RemoteVault remote, QString folder, std::function<bool()> mayContinue) {
  continueOrCancel(mayContinue);
  const auto vault = std::make_shared<sync::NamespacedSyncBackend>(remote.backend, remote.syncNamespace);
  const QSet<QString> listed = co_await vault->list();
  continueOrCancel(mayContinue);
  // The vault went away since it was found.
  if (!listed.contains(kVaultMarkerFile)) throw VaultMigrationException(VaultMigrationFailure::sourceUnavailable);
  QStringList order;
  for (const QString& path : listed)
    if (path.startsWith(QLatin1String("oplog/")) && isSyncRelativePath(path)) order.append(path);
  std::sort(order.begin(), order.end());
  const QString backup = kVaultMarkerFile + QStringLiteral(".bak");
  if (listed.contains(backup)) order.append(backup);
  // The marker goes last. If the download stops earlier, the folder has no new marker,
  // hasVaultMarker stays false for a fresh folder, and the next attempt downloads again.
  order.append(kVaultMarkerFile);
  if (!makeVaultFolders(folder)) throw VaultMigrationIoError(QStringLiteral("Migration location is unavailable"));
  for (const QString& path : order) {
    continueOrCancel(mayContinue);
    const QString target = QDir(folder).filePath(path);
    // Each file is downloaded beside its target and renamed when complete, so a broken transfer
    // does not leave a partial file under the final name.
    const QString temporary = target + QStringLiteral(".pvtmp");
    // Files below oplog have their own size limit; the marker and its backup share the metadata
    // limit.
    const std::int64_t limit =
        path.startsWith(QLatin1String("oplog/")) ? RemoteMirror::kControlFileLimit : RemoteMirror::kMetadataLimit;
    dropTemporary(temporary);
    std::exception_ptr failure;
    try {
      co_await vault->getToFile(path, temporary, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      dropTemporary(temporary);
      std::rethrow_exception(failure);
    }
    // A file left by an earlier, interrupted join is replaced by the remote one.
    QFile::remove(target);
    if (!QFile::rename(temporary, target)) {
      dropTemporary(temporary);
      throw VaultMigrationIoError(QStringLiteral("Downloaded vault file could not be stored"));
    }
  }
  continueOrCancel(mayContinue);
}

// The stored backend of a remote channel and the vault of another
// installation on it; none when the channel has no connection or no other
// vault is there. The backend is closed unless it is handed on.
QCoro::Task<std::optional<RemoteVault>> remoteVaultFor(QString channel) {
  const auto& backendFor = syncLaunchPorts().backendFor;
  if (!backendFor) co_return std::nullopt;
  const std::shared_ptr<sync::SyncBackend> backend = co_await backendFor(channel);
  if (!backend) co_return std::nullopt;
  std::optional<QString> found;
  std::exception_ptr failure;
  try {
    // Stays empty when no vault is open; then every namespace with a marker counts as another
    // installation's vault.
    std::optional<QString> own;
    if (const std::shared_ptr<AppVault> vault = appVault()) {
      const auto asked = vault->syncNamespace(channel);
      own = co_await asked;
    }
    const auto looked = findRemoteVault(backend, own);
    found = co_await looked;
  } catch (...) {
    failure = std::current_exception();
  }
  // The one place where the backend is closed here. On success it passes to the caller inside
  // RemoteVault, and switchSyncChannelTask hands it to ClosesBackend.
  if (failure || !found) {
    backend->close();
    if (failure) std::rethrow_exception(failure);
    co_return std::nullopt;
  }
  co_return RemoteVault{backend, *found};
}

// Closes a joined vault's backend once the flow that used it has ended.
struct ClosesBackend {
  std::shared_ptr<sync::SyncBackend> backend;
  // A destructor that lets an exception out ends the program, so a failing close is reported
  // instead. A null backend means that no vault was joined.
  ~ClosesBackend() {
    if (!backend) return;
    try {
      backend->close();
    } catch (...) {
      engine::reportFailure(QStringLiteral("sync join: closing a backend"), std::current_exception());
    }
  }
};

// Brings the files to the target, records the previous location and then commits, in that order.
// Consent is asked again after each awaited step, because the dialog or its lease may have gone in
// the meantime.
QCoro::Task<> runVaultMoveTask(VaultMove move, std::function<bool()> mayContinue) {
  continueOrCancel(mayContinue);
  // The files of an iCloud vault may not be on this device, so they are fetched before anything is
  // copied from the folder.
  if (move.fromICloud) {
    const auto allowed = SyncNetwork::instance().requireAllowed(move.allowOnce);
    co_await allowed;
    continueOrCancel(mayContinue);
    const auto requested = ICloud::downloadAll(move.allowOnce);
    co_await requested;
    continueOrCancel(mayContinue);
  }
  // Three cases follow. A remote vault not yet stored here is downloaded; a target that already
  // holds a vault, or a move without a source, uses the folder as it is; otherwise the source is
  // copied. A join whose earlier download was completed has its marker and falls into the second
  // case.
  if (move.join && !hasVaultMarker(move.to)) {
    const auto allowed = SyncNetwork::instance().requireAllowed(move.allowOnce);
    co_await allowed;
    continueOrCancel(mayContinue);
    const auto downloaded = downloadRemoteVault(*move.join, move.to, mayContinue);
    co_await downloaded;
  } else if (!move.from || hasVaultMarker(move.to)) {
    if (!QDir().mkpath(move.to)) throw VaultMigrationIoError(QStringLiteral("Migration location is unavailable"));
  } else {
    const auto copied = copyVaultForMigration(*move.from, move.to, mayContinue);
    co_await copied;
    // Set before the record is written, since recordPreviousLocation stores this flag.
    move.copied = true;
  }
  continueOrCancel(mayContinue);
  if (move.cleanupOffered && move.from) {
    QCoro::Task<> recorded = recordPreviousLocation(move, mayContinue);
    co_await std::move(recorded);
    continueOrCancel(mayContinue);
  }
  const auto committed = move.commit(mayContinue);
  co_await committed;
  continueOrCancel(mayContinue);
}

// The blocking progress dialog of a move.
class VaultMovePresentation : public OwnedTaskPresentation<int> {
 public:
  explicit VaultMovePresentation(SettingsTaskSource source) : OwnedTaskPresentation(std::move(source), 0) {}

 protected:
  QWidget* createPresentation() override {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("sync-move-progress"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(18);
    auto* spinner = new CircularSpinner(36, 4, body);
    spinner->setAccessibleName(moveTexts().syncSwitchTitle());
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* title = new QLabel(moveTexts().syncSwitchTitle(), body);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    title->setFont(textStyle(TextRole::bodyMedium).font);
    column->addWidget(title);
    return new VaultCard(body, P::brass(), {.maxWidth = 320});
  }
  // The int value has no meaning for this dialog, which shows a spinner without progress.
  void presentValue(QWidget*, const int&) override {}
  // The user cannot close the dialog while files are being moved; closeMoveDialog ends it.
  bool dismissible() const override { return false; }
};

// Marks the dialog finished, closes it and waits until it has left.
QCoro::Task<> closeMoveDialog(VaultMovePresentation* dialog, engine::Future<void> shown) {
  dialog->markFinished();
  dialog->close();
  try {
    co_await shown;
  } catch (...) {
    // Only the dialog's end is awaited.
  }
  const auto gone = dialog->routeDone();
  co_await gone;
  dialog->dispose();
}

// Asks for confirmation, runs the move under the blocking dialog and then locks the app down to
// the unlock screen. A refusal or a cancelled move returns normally, while other failures of the
// move are rethrown after the dialog has closed.
QCoro::Task<> migrateAndReopenTask(QPointer<QWidget> context, std::optional<QString> from, QString to,
                                   std::function<engine::Future<void>(std::function<bool()>)> commit,
                                   QPointer<SettingsActionLease> lease, QString channel, QString targetChannel,
                                   bool fromICloud, std::optional<RemoteVault> join) {
  // Both pointers become null when their object is destroyed, so this has to be asked again after
  // an await before the context or lease is used.
  const auto live = [context, lease] { return context && lease && lease->current(); };
  if (!live() || blockLibraryOpIfBusy(context)) co_return;
  const AppLocalizations& t = moveTexts();

  VaultMove move;
  move.from = from;
  move.to = to;
  move.channel = channel;
  move.targetChannel = targetChannel;
  move.fromICloud = fromICloud;
  move.commit = std::move(commit);
  move.join = join;
  move.store = PreferenceKeyValueStore::instance();
  if (from) move.canonicalFrom = canonicalSyncLocation(*from);
  move.canonicalTo = canonicalSyncLocation(to);
  // Without a source canonicalFrom is empty, and an empty optional never equals a filled one, so a
  // first setup counts as a different location.
  const bool same = move.canonicalFrom == move.canonicalTo;
  const bool existing = !same && (join || hasVaultMarker(to));
  // Leaving a remote channel offers the box even when the folder stays the same: with same true
  // and a remote old channel, the result is still true.
  move.cleanupOffered = !same || syncChannelIsRemote(channel);

  SettingsTaskConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.detail = t.syncBackupSafety();
  QPointer<QCheckBox> cleanupBox;
  if (move.cleanupOffered) {
    cleanupBox = new QCheckBox(t.syncBackupLater());
    cleanupBox->setObjectName(QStringLiteral("sync-backup-later"));
    options.extra = cleanupBox;
  }
  options.onRoute = [lease](engine::Route* route) {
    if (lease) lease->own(route);
  };
  const QString message = same       ? t.syncSwitchSameLocation()
                          : existing ? t.syncJoinExistingDescription()
                                     : t.syncSwitchMsg();
  const auto asked = showSettingsTaskConfirm(lease->source(), t.done(), glyphs::cloud(), message, t.syncSwitchTitle(),
                                             std::move(options));
  // Read the box before the dialog's widgets go.
  std::optional<bool> confirmed;
  {
    bool ticked = false;
    if (cleanupBox) QObject::connect(cleanupBox, &QCheckBox::toggled, [&ticked](bool on) { ticked = on; });
    confirmed = co_await asked;
    move.cleanupLater = ticked;
  }
  // An empty answer and a false one both differ from true, so a dismissed dialog stops the move as
  // a refusal does.
  if (confirmed != true || !live()) co_return;

  // Leaving iCloud and joining a remote vault both download first.
  if ((fromICloud || join) && !same) {
    auto confirm = vaultHooks().localAvailability.confirmSyncNetwork;
    // The optional has three outcomes: empty means stop, false means go on under the normal
    // network rules, and true permits this one transfer. Without a hook it stays false, and
    // requireAllowed decides later. The test below therefore asks whether there is an answer, not
    // what it is.
    std::optional<bool> allowed = false;
    if (confirm) {
      const auto answered = confirm(context, 0, true, live);
      allowed = co_await answered;
    }
    if (!allowed || !live()) co_return;
    move.allowOnce = *allowed;
  }
  // Asked a second time because a library operation may have started while the dialogs were open.
  if (blockLibraryOpIfBusy(context)) co_return;

  // The presentation lives in this coroutine's frame, so it outlasts both the move and
  // closeMoveDialog.
  const auto owned = std::make_unique<VaultMovePresentation>(lease->source());
  VaultMovePresentation* dialog = owned.get();
  const auto shown = dialog->show();
  if (lease && dialog->route()) lease->own(dialog->route());
  const QPointer<VaultMovePresentation> watched(dialog);
  // Consent for the whole move: the dialog must still be up and unfinished, and its source and the
  // lease must both allow the work. Once one of these fails, the next continueOrCancel ends the
  // move.
  const auto mayContinue = [watched, lease] {
    return watched && !watched->isFinished() && watched->source().allowed() && !watched->isCancelled() &&
           watched->route() && lease && lease->allowed();
  };
  // Kept for later because co_await is not permitted in a catch handler, and the dialog has to be
  // closed before the failure goes on.
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    const auto moved = runVaultMove(move, mayContinue);
    co_await moved;
  } catch (const VaultMigrationCancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> closed = closeMoveDialog(dialog, shown);
  co_await std::move(closed);
  // A cancelled move ends without a message; files already copied stay.
  if (cancelled) co_return;
  if (failure) std::rethrow_exception(failure);

  // The open vault still belongs to the old location, so it is torn down before the unlock screen
  // appears.
  const auto ended = relockTeardown();
  co_await ended;
  if (context) showUnlockScreenAfterReset();
}

// Finds the target for the chosen channel, then hands over to migrateAndReopen. Choosing the
// current channel does nothing. The providers are taken by value, because the caller's object may
// be gone after the first suspension.
QCoro::Task<> switchSyncChannelTask(QPointer<QWidget> context, std::shared_ptr<SyncPreferences> preferences,
                                    QString channel, QPointer<SettingsActionLease> lease,
                                    sync::OAuthProviders providers) {
  const auto live = [context, lease] { return context && lease && lease->current(); };
  const AppLocalizations& t = moveTexts();
  const QString current = preferences->channel();
  if (channel == current || !live()) co_return;
  std::optional<QString> from;
  {
    const auto saved = savedVaultDir();
    from = co_await saved;
  }
  if (!live()) co_return;
  std::optional<QString> to;
  std::optional<QString> newFolder;
  // An unknown channel goes on to the commit, which refuses it.
  const auto target = SyncChannels::find(channel);
  if (target && target->place == SyncChannelPlace::folder) {
    const auto picked = runOrSnack(
        context.data(), [&] { return VaultFolderAccess::pick(t.syncFolder(), context.data()); },
        t.vaultFolderAccessFailed(), live);
    const auto folder = co_await picked;
    // The result is an optional inside an optional, and the switch ends when either layer is
    // empty.
    if (!folder || !*folder || !live()) co_return;
    const auto resolved = VaultFolderAccess::vaultPathForFolder(**folder);
    to = co_await resolved;
    // The picked folder is what the preferences keep, while the vault path derived from it is
    // where the files go.
    newFolder = **folder;
  } else {
    bool ready = true;
    if (target && target->place == SyncChannelPlace::remote) {
      if (!target->account.isEmpty() && !sync::OAuth::configured(target->account, providers)) {
        if (live()) showVaultSnack(context, t.syncNeedClientId(), {.tone = VaultFeedbackTone::error});
        co_return;
      }
      // A remote channel has to prove its connection; one without a connect function stays not
      // ready and ends the switch.
      ready = false;
      if (target->connect) {
        const auto connected = target->connect(context, lease, live);
        ready = co_await connected;
      }
    }
    if (!ready || !live()) co_return;
    const auto located = vaultDirFor(channel);
    to = co_await located;
  }
  if (!live()) co_return;
  if (!to) {
    showVaultSnack(context, t.syncICloudUnavailable(), {.tone = VaultFeedbackTone::error});
    co_return;
  }
  // Another installation's vault on the store is joined, never doubled by a
  // second one beside it.
  std::optional<RemoteVault> join;
  if (syncChannelIsRemote(channel)) {
    QCoro::Task<std::optional<RemoteVault>> looked = remoteVaultFor(channel);
    join = co_await std::move(looked);
  }
  // Declared before the next return, so the backend is closed on each way out from here, after the
  // awaited migration at the latest.
  const ClosesBackend closer{join ? join->backend : nullptr};
  if (!live()) co_return;
  // The folder for a joined vault is named after its namespace; otherwise the current vault is
  // carried over and may need a numbered folder.
  if (join) {
    to = joinedVaultDir(*to, from, join->syncNamespace);
  } else {
    const auto carried = carriedVaultDir(*to, from);
    to = co_await carried;
    if (!live()) co_return;
  }
  // A channel without a picked folder keeps the folder saved earlier.
  const std::optional<QString> folder = newFolder ? newFolder : preferences->folder();
  // Built once the target is final, because the location is copied into the callback and stored
  // only at the end of the move. The shared pointer keeps the preferences alive until then.
  auto commit = [preferences, location = SyncLocation{channel, folder, *to}](std::function<bool()> mayContinue) {
    return preferences->commitLocation(location, {}, std::move(mayContinue));
  };
  // The current channel is passed as the one being left and the chosen one as the target; iCloud
  // counts as the source when the current channel has the system cloud as its place.
  const auto migrated = migrateAndReopen(context, from, *to, std::move(commit), lease, current, channel,
                                         SyncChannels::placeOf(current) == SyncChannelPlace::systemCloud, join);
  co_await migrated;
}

// The card shown while the sync location needs recovery.
class SyncLocationRecoveryTile final : public QWidget {
 public:
  SyncLocationRecoveryTile(std::shared_ptr<SyncPreferences> preferences, std::function<void(const QString&)> onFailure,
                           QWidget* parent)
      : QWidget(parent), preferences_(std::move(preferences)), onFailure_(std::move(onFailure)) {
    setObjectName(QStringLiteral("sync-location-recovery"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    card_ = new VaultFeedbackCard(fields(), this);
    column->addWidget(card_);
  }

 private:
  // Builds the whole description of the card afresh, so setBusy only has to change busy_ and set
  // the fields again.
  VaultFeedbackCard::Fields fields() {
    const AppLocalizations& t = moveTexts();
    return {.message = t.syncLocationRecoveryRequired(),
            .actionLabel = t.retry(),
            .onAction = [this] { retry(); },
            .busy = busy_,
            .tone = VaultFeedbackTone::error,
            .reveal = true};
  }

  void setBusy(bool busy) {
    busy_ = busy;
    card_->setFields(fields());
  }

  // Starts one recovery at a time, and none once the preferences no longer ask for it. The source
  // stays current only while the same vault is open.
  void retry() {
    if (busy_ || !preferences_->recoveryRequired()) return;
    const std::shared_ptr<AppVault> vault = appVault();
    auto source = std::make_shared<SettingsTaskSource>(this, [vault] { return appVault() == vault; });
    if (!source->current()) return;
    setBusy(true);
    engine::spawn(this, retryTask(source, vault), QStringLiteral("sync.location-recovery"));
  }

  QCoro::Task<> retryTask(std::shared_ptr<SettingsTaskSource> source, std::shared_ptr<AppVault> vault) {
    const engine::Guard guard(this);
    const auto prefs = preferences_;
    const auto recovered = prefs->recoverLocation();
    // Read before the await, so that a preference change during the recovery makes stillRelevant
    // false and an outdated failure can be recognised.
    const qint64 revision = prefs->revision();
    bool failed = false;
    try {
      co_await recovered;
    } catch (...) {
      failed = true;
    }
    if (failed) {
      const QPointer<SyncLocationRecoveryTile> self(this);
      const SettingsFailureFeedback feedback(static_cast<const QWidget*>(this), onFailure_);
      std::function<void()> showInline = [self] {
        if (self) showVaultSnack(self, moveTexts().feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
      };
      std::function<bool()> stillRelevant = [prefs, vault, revision, source] {
        return appVault() == vault && !appPrivacyLocked().value() && source->allowed() &&
               prefs->revision() == revision && prefs->recoveryRequired();
      };
      std::function<bool()> mounted = [self] { return !self.isNull(); };
      QCoro::Task<> reported = feedback.report(moveTexts().syncLocationRecoveryRequired(), std::move(showInline),
                                               std::move(stillRelevant), std::move(mounted));
      co_await std::move(reported);
    }
    // The tile may have been destroyed during the awaits, and then there is no card left to
    // update.
    if (guard) setBusy(false);
  }

  std::shared_ptr<SyncPreferences> preferences_;
  std::function<void(const QString&)> onFailure_;
  VaultFeedbackCard* card_ = nullptr;
  bool busy_ = false;
};

}  // namespace

// Returns the list whole or not at all: a missing value, text that is not a JSON array, or a
// single entry that is not an object gives an empty list.
QJsonArray readSyncBackups(const KeyValueStore& store) {
  const QString text = store.getString(kSyncPreviousLocationsKey).value_or(QStringLiteral("[]"));
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
  if (!document.isArray()) return {};
  const QJsonArray list = document.array();
  for (const QJsonValue& value : list)
    if (!value.isObject()) return {};
  return list;
}

// Gives two spellings of one folder the same text for comparison. Links are resolved only for an
// existing directory; any other path is just made absolute and cleaned, so the result can change
// once the folder is created.
QString canonicalSyncLocation(const QString& path) {
  const QFileInfo info(path);
  if (info.isDir()) {
    const QString resolved = info.canonicalFilePath();
    if (!resolved.isEmpty()) return resolved;
  }
  return QDir::cleanPath(info.absoluteFilePath());
}

bool syncChannelHasConfig(const QString& channel) {
  const SyncChannelPlace place = SyncChannels::placeOf(channel);
  return place == SyncChannelPlace::folder || place == SyncChannelPlace::remote;
}

// One shared instance, made on the first call; callers get a reference and can change it for
// everyone.
SyncConnectionFlows& syncConnectionFlows() {
  static SyncConnectionFlows flows;
  return flows;
}

engine::Future<std::optional<QString>> findRemoteVault(std::shared_ptr<sync::SyncBackend> backend,
                                                       std::optional<QString> own) {
  return engine::toFuture(findRemoteVaultTask(std::move(backend), std::move(own)));
}

// Keeps the wanted folder unless it holds a vault or is the source folder. Otherwise the first 8
// characters of the namespace are added: "/data/vault" with a namespace starting "ab12cd34" gives
// "/data/vault-ab12cd34". The name is not random, so a repeated join can find its earlier folder.
QString joinedVaultDir(const QString& to, const std::optional<QString>& from, const QString& syncNamespace) {
  const bool taken = hasVaultMarker(to) || (from && canonicalSyncLocation(*from) == canonicalSyncLocation(to));
  if (!taken) return to;
  return QDir::cleanPath(to) + QLatin1Char('-') + syncNamespace.left(8);
}

// The paths are moved into the job, which runs on another thread after this call has returned.
engine::Future<QString> carriedVaultDir(QString to, std::optional<QString> from) {
  return engine::runOn(*QThreadPool::globalInstance(),
                       [to = std::move(to), from = std::move(from)] { return carriedVaultDirNow(to, from); });
}

engine::Future<void> downloadRemoteVault(RemoteVault remote, QString folder, std::function<bool()> mayContinue) {
  return engine::toFuture(downloadRemoteVaultTask(std::move(remote), std::move(folder), std::move(mayContinue)));
}

engine::Future<void> runVaultMove(VaultMove move, std::function<bool()> mayContinue) {
  return engine::toFuture(runVaultMoveTask(std::move(move), std::move(mayContinue)));
}

// The raw pointers become QPointers in the task's parameters, so the task notices when the widget
// or the lease is destroyed while it is suspended.
engine::Future<void> migrateAndReopen(QWidget* context, std::optional<QString> from, QString to,
                                      std::function<engine::Future<void>(std::function<bool()>)> commit,
                                      SettingsActionLease* lease, QString channel, QString targetChannel,
                                      bool fromICloud, std::optional<RemoteVault> join) {
  return engine::toFuture(migrateAndReopenTask(context, std::move(from), std::move(to), std::move(commit), lease,
                                               std::move(channel), std::move(targetChannel), fromICloud,
                                               std::move(join)));
}

engine::Future<void> switchSyncChannel(QWidget* context, std::shared_ptr<SyncPreferences> preferences, QString channel,
                                       SettingsActionLease* lease, const sync::OAuthProviders& providers) {
  return engine::toFuture(switchSyncChannelTask(context, std::move(preferences), std::move(channel), lease, providers));
}

QWidget* makeSyncLocationRecoveryTile(std::shared_ptr<SyncPreferences> preferences,
                                      std::function<void(const QString&)> onFailure, QWidget* parent) {
  return new SyncLocationRecoveryTile(std::move(preferences), std::move(onFailure), parent);
}

}  // namespace orlimar
