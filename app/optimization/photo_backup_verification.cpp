/*
 * Proves that a vault's files hold still and, where a sync channel keeps copies, that the copies
 * match, and only then has the vault drop a photo's kept original. A discard runs an optional
 * mirror round, then picks a copy check by the scope's channel and hands it to the two-pass digest
 * check; the digest that comes back goes to the vault's discard call. The stages share the scope's
 * isActive function, asked again as the work resumes because the page, channel or mirror can
 * change during a wait. A failed check throws SyncBackupUnsafe, while a sync error passes through
 * as itself.
 */
#include "optimization/photo_backup_verification.h"

#include "l10n/app_localizations.h"
#include "session/session.h"
#include "sync/icloud.h"
#include "sync/remote_mirror.h"
#include "sync/sync_launch.h"
#include "sync/sync_messages.h"
#include "sync/sync_preferences.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"

#include <QCoro/QCoroTask>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <utility>
#include <vector>

namespace orlimar {

namespace {

void refuse() { throw SyncBackupUnsafe(); }

// An empty function counts as not current, so a caller that passes none is refused.
void requireCurrent(const std::function<bool()>& isCurrent) {
  if (!isCurrent || !isCurrent()) refuse();
}

// A regular file itself, not through a link.
bool isPlainFile(const QString& path) {
  // isFile() follows links, so a link to a regular file would pass without the isSymLink() test.
  const QFileInfo info(path);
  return !info.isSymLink() && info.isFile();
}

using Snapshot = std::vector<std::pair<QString, QString>>;

// The files whose state proves a replacement: the object, the vault file and
// every operation-log file, in listing order.
Snapshot snapshotOf(const std::function<bool()>& isCurrent, const QString& vaultFolder, const QString& objectName) {
  const QDir vault(vaultFolder);
  Snapshot files{{QStringLiteral("objects/") + objectName, vault.filePath(QStringLiteral("objects/") + objectName)},
                 {QStringLiteral("vault.pvlt"), vault.filePath(QStringLiteral("vault.pvlt"))}};
  const QString oplog = vault.filePath(QStringLiteral("oplog"));
  const QFileInfo oplogInfo(oplog);
  // isDir() follows links too, so a linked oplog folder has to be refused by name.
  if (oplogInfo.isSymLink() || !oplogInfo.isDir()) refuse();
  // Hidden and System make the listing complete; without them a stray dot file or a broken link
  // would be skipped in silence instead of refused below.
  const QFileInfoList entries =
      QDir(oplog).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  static const std::initializer_list<QLatin1String> kEndings = {QLatin1String(".pvf"), QLatin1String(".snap"),
                                                                QLatin1String(".gc"), QLatin1String(".member")};
  for (const QFileInfo& entry : entries) {
    requireCurrent(isCurrent);
    if (entry.isSymLink() || !entry.isFile()) refuse();
    const QString name = entry.fileName();
    if (std::none_of(kEndings.begin(), kEndings.end(), [&](QLatin1String e) { return name.endsWith(e); })) refuse();
    files.emplace_back(QStringLiteral("oplog/") + name, entry.filePath());
  }
  // The object and the vault file are always listed, so two entries mean an empty operation log,
  // which proves nothing.
  if (files.size() <= 2) refuse();
  return files;
}

// Parameters are taken by value so that they live in the coroutine frame and outlast the caller's
// arguments across a wait.
QCoro::Task<QString> digestOf(std::function<bool()> isCurrent, QString file) {
  requireCurrent(isCurrent);
  if (!isPlainFile(file)) refuse();
  const engine::Future<QString> digest = backupDigest(std::move(file));
  co_return co_await digest;
}

QCoro::Task<QString> verifyTask(std::function<bool()> isCurrent, QString objectPath, PhotoVerifyProgress onProgress,
                                SyncBackupCopyCheck verifyCopy) {
  requireCurrent(isCurrent);
  static const QRegularExpression kObjectName(QStringLiteral("^[a-f0-9]{32}\\.pvf$"));
  const QFileInfo object(objectPath);
  const QString objectName = object.fileName();
  const QDir objects = object.dir();
  // The name must be 32 lower-case hex digits plus ".pvf", directly inside a folder called
  // "objects"; the vault folder is derived from that layout.
  if (objects.dirName() != QLatin1String("objects") || !kObjectName.match(objectName).hasMatch()) refuse();
  const QString vaultFolder = QFileInfo(objects.absolutePath()).path();
  const QString objectKey = QStringLiteral("objects/") + objectName;

  const Snapshot first = snapshotOf(isCurrent, vaultFolder, objectName);
  const int total = int(first.size());
  if (onProgress) onProgress(0, total);
  QHash<QString, QString> digests;
  for (const auto& [relative, file] : first) {
    QCoro::Task<QString> digesting = digestOf(isCurrent, file);
    const QString digest = co_await std::move(digesting);
    digests.insert(relative, digest);
    // A scope that lapsed during the digest skips the copy check and is refused just below. A
    // missing verifyCopy is refused rather than taken as nothing to check.
    if (isCurrent()) {
      if (!verifyCopy) refuse();
      const engine::Future<void> checked = verifyCopy(relative, file);
      co_await checked;
    }
    if (!isCurrent()) refuse();
    if (onProgress) onProgress(int(digests.size()), total);
  }

  // Names within a listing are unique, so equal size plus every name known means the same set of
  // files. An added log file gives 5 against 4; a swapped one fails the name test.
  const Snapshot second = snapshotOf(isCurrent, vaultFolder, objectName);
  if (second.size() != first.size()) refuse();
  for (const auto& entry : second) {
    if (!digests.contains(entry.first)) refuse();
  }
  // Catches a file rewritten under the same name after its first digest. The copies are not asked
  // for again.
  for (const auto& [relative, file] : first) {
    QCoro::Task<QString> digesting = digestOf(isCurrent, file);
    const QString again = co_await std::move(digesting);
    if (again != digests.value(relative)) refuse();
  }
  requireCurrent(isCurrent);
  co_return digests.value(objectKey);
}

QCoro::Task<QString> verifyReplacementTask(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                           PhotoBackupScope scope, PhotoVerifyProgress progress) {
  const std::function<bool()> isActive = scope.isActive;
  requireCurrent(isActive);
  const QString channel = scope.channel;
  const auto known = SyncChannels::find(channel);
  const SyncChannelPlace place = known ? known->place : SyncChannelPlace::folder;  // an unknown one is refused
  const bool remote = place == SyncChannelPlace::remote;
  const bool icloud = place == SyncChannelPlace::systemCloud;
  // Lets through local storage, the system cloud, and a remote channel that has a mirror. This
  // runs before the vault is asked for anything.
  if (place != SyncChannelPlace::local && !icloud && !(remote && scope.mirror)) refuse();
  const engine::Future<QString> located = vault->objectPath(info.itemId);
  const QString objectPath = co_await located;
  requireCurrent(isActive);
  // Asked before any digest, so that a reported sync failure reaches the page as itself and not as
  // a plain refusal.
  if (icloud) {
    const QString vaultFolder = QFileInfo(QFileInfo(objectPath).path()).path();
    const engine::Future<void> synced = ICloud::throwIfSyncFailed(vaultFolder, true);
    co_await synced;
  }
  const std::shared_ptr<RemoteMirror> mirror = scope.mirror;
  SyncBackupCopyCheck verifyCopy = [icloud, remote, mirror, isActive](QString relative,
                                                                      QString file) -> engine::Future<void> {
    // The refusal travels in the returned future, and verifyTask meets it at its co_await.
    if (!isActive()) return engine::makeFailedFuture<void>(std::make_exception_ptr(SyncBackupUnsafe()));
    if (icloud) {
      // The path is a parameter, not a capture: this temporary lambda is gone once the statement
      // ends, while the coroutine frame keeps its parameters.
      return engine::toFuture([](QString path) -> QCoro::Task<> {
        const engine::Future<bool> uploaded = ICloud::isUploaded(path);
        if (!(co_await uploaded)) refuse();
      }(std::move(file)));
    }
    if (remote) {
      return verifyRemoteBackupCopy(mirror, isActive, std::move(relative), std::move(file), QStringLiteral("photo-"));
    }
    // Only local storage gets here, since the place test above refused the rest; there is no copy
    // to compare.
    return engine::makeReadyFuture();
  };
  const engine::Future<QString> proven =
      verifyPhotoBackupReplacement(isActive, objectPath, std::move(progress), std::move(verifyCopy));
  co_return co_await proven;
}

QCoro::Task<> discardTask(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info, PhotoBackupScope scope,
                          bool withMirrorRound, PhotoVerifyProgress progress, std::function<void()> onDiscarding) {
  // A lapsed scope or a missing mirror only skips the round; the proof that follows refuses it.
  if (withMirrorRound && syncChannelIsRemote(scope.channel) && scope.mirror && scope.isActive()) {
    const engine::Future<void> round = scope.mirror->reconcile();
    co_await round;
    // A round's failure is also left in lastError, so it has to be read here or the proof would
    // start after a failed round.
    if (const std::exception_ptr error = scope.mirror->lastError().value()) std::rethrow_exception(error);
  }
  const engine::Future<QString> proven = verifyPhotoReplacement(vault, info, scope, std::move(progress));
  const QString digest = co_await proven;
  // The scope may have lapsed while the proof's result was on its way. No wait lies between this
  // test and the discard call.
  requireCurrent(scope.isActive);
  if (onDiscarding) onDiscarding();
  const engine::Future<void> discarded = vault->discardPhotoOriginal(info.recoveryId, digest);
  co_await discarded;
}

}  // namespace

engine::Future<QString> verifyPhotoBackupReplacement(std::function<bool()> isCurrent, QString objectPath,
                                                     PhotoVerifyProgress onProgress, SyncBackupCopyCheck verifyCopy) {
  return engine::toFuture(
      verifyTask(std::move(isCurrent), std::move(objectPath), std::move(onProgress), std::move(verifyCopy)));
}

PhotoBackupScope capturePhotoBackupScope(std::function<bool()> pageAlive) {
  const QString channel = SyncLocationStore::instance()->location().channel;
  const bool remote = syncChannelIsRemote(channel);
  std::shared_ptr<RemoteMirror> mirror = remote ? runningMirror() : nullptr;
  // A weak pointer, so that copies of isActive do not keep a stopped mirror alive.
  const std::weak_ptr<RemoteMirror> captured = mirror;
  const bool hadMirror = mirror != nullptr;
  auto isActive = [pageAlive = std::move(pageAlive), channel, remote, captured, hadMirror] {
    if (!pageAlive || !pageAlive()) return false;
    if (SyncLocationStore::instance()->location().channel != channel) return false;
    if (!remote) return true;
    const std::shared_ptr<RemoteMirror> now = runningMirror();
    // hadMirror tells "none at capture" from "gone since", as lock() gives null for both. Without
    // the null test on now, a vanished mirror with none running would compare equal and count as
    // active. A remote scope captured without a mirror lapses as soon as one starts.
    return hadMirror ? now != nullptr && now == captured.lock() : now == nullptr;
  };
  return {channel, std::move(mirror), std::move(isActive)};
}

engine::Future<QString> verifyPhotoReplacement(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                               PhotoBackupScope scope, PhotoVerifyProgress progress) {
  return engine::toFuture(
      verifyReplacementTask(std::move(vault), std::move(info), std::move(scope), std::move(progress)));
}

engine::Future<void> discardVerifiedPhotoOriginal(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                                  PhotoBackupScope scope, bool withMirrorRound,
                                                  PhotoVerifyProgress progress, std::function<void()> onDiscarding) {
  return engine::toFuture(discardTask(std::move(vault), std::move(info), std::move(scope), withMirrorRound,
                                      std::move(progress), std::move(onDiscarding)));
}

QString photoBackupFailureText(std::exception_ptr error) {
  try {
    // A null error throws nothing here and goes on to the sync text.
    if (error) std::rethrow_exception(error);
  } catch (const SyncBackupUnsafe&) {
    return AppLocalizations::current().photoBackupNotReady();
  } catch (...) {}  // any other failure gets the sync text below
  return syncErrorMessage(error);
}

}  // namespace orlimar
