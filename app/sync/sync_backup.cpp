/*
 * Deletes an old copy of the vault after proving it equal to the current one, and drives this from
 * a settings page. A click on a record runs reviewBackup, which restores and compares the recorded
 * places, asks the user, checks the vault's integrity and then hands over to cleanTask. That
 * coroutine lists the vault files, compares SHA-256 digests off the calling thread, and unlinks
 * the source files one by one. An isCurrent callback is asked between the steps, so a lock, a
 * switch of vault or channel, or a closed page stops the run. Failed checks throw
 * SyncBackupUnsafe; the stored record goes after the files.
 */
#include "sync/sync_backup.h"

#include "engine/async/event_stream.h"
#include "engine/async/run_on.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/platform/private_temporaries.h"
#include "l10n/app_localizations.h"
#include "session/session_flags.h"
#include "settings/key_value_store.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "sync/icloud.h"
#include "sync/remote_mirror.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_preferences.h"
#include "sync/sync_status_views.h"
#include "sync_transport/sha256.h"
#include "vault/bridge/native_handles.h"
#include "vault/sync_channels.h"
#include "vault_ui/vault_local.h"
#include "vault/vault_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace orlimar {

// The text is fixed, so a caller tells this refusal from other failures by its type, as
// reviewBackup does when it picks the message to show.
SyncBackupUnsafe::SyncBackupUnsafe() : std::runtime_error("旧备份无法安全清理") {}

namespace {

// Its presence is what makes a folder count as a vault, and cleanTask deletes it after all the
// other files for that reason.
const QString kVaultFile = QStringLiteral("vault.pvlt");
// The last path component a source must have before cleanTask deletes anything in it.
const QString kVaultFolderName = QStringLiteral("orlimar_vault");

// Blocks while it reads the whole file, so the coroutines here reach it through digestOffThread.
QString digestOfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // An errno of 0 would make an error code that means success, so EIO stands in for it.
    throw std::filesystem::filesystem_error("Backup file could not be read", path.toStdString(),
                                            std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  sync::Sha256 sha;
  // One buffer of 1,048,576 bytes is reused, which keeps memory flat for large files. It can start
  // uninitialized because only the n bytes just read are hashed.
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    // A negative count is a read error and 0 is the end of the file. Taking an error for the end
    // would yield the digest of a truncated file.
    if (n < 0) {
      throw std::filesystem::filesystem_error("Backup file could not be read", path.toStdString(),
                                              std::error_code(EIO, std::generic_category()));
    }
    if (n == 0) break;
    sha.add(QByteArrayView(chunk.constData(), n));
  }
  return QString::fromLatin1(sha.hexAndReset());
}

// Absolute, without "." or ".." components, and without a link anywhere:
// the path as given is its own resolved form. Missing paths do not qualify.
bool isPlainResolvedPath(const QString& path) {
  if (path.isEmpty()) return false;
  // Not QFileInfo::absoluteFilePath: it drops "." and ".." already.
  QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
  while (absolute.size() > 1 && absolute.endsWith(u'/')) absolute.chop(1);
  // Trailing slashes were cut first because cleanPath drops them too: "/data/orlimar_vault/"
  // passes this test, while "/data/x/../orlimar_vault" cleans to a different text and fails.
  if (QDir::cleanPath(absolute) != absolute) return false;
  // canonicalFilePath follows links and gives an empty string for a missing path, so both cases
  // fail the comparison below.
  const QString resolved = QFileInfo(absolute).canonicalFilePath();
  return !resolved.isEmpty() && resolved == absolute;
}

// The added slash keeps siblings apart: "/a/vault" does not contain "/a/vault2". Equal paths do
// not count as contained, so cleanTask tests equality separately.
bool contains(const QString& outer, const QString& inner) {
  return inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

// Hidden and system entries are included so that dot-named placeholders and broken links reach the
// checks in backupFiles instead of being passed over.
QFileInfoList directEntries(const QString& folder) {
  return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool endsWithAny(const QString& name, std::initializer_list<const char*> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](const char* e) { return name.endsWith(QLatin1String(e)); });
}

void refuse() { throw SyncBackupUnsafe(); }

// An empty callback counts as not current, so a caller that passes none gets a refusal and no
// deletion.
void requireCurrent(const std::function<bool()>& isCurrent) {
  if (!isCurrent || !isCurrent()) refuse();
}

// The path is taken by value because the coroutine and the pool's lambda can outlive the caller's
// string.
QCoro::Task<QString> digestOffThread(QString file) {
  const auto digest = engine::runOn(*QThreadPool::globalInstance(), [file] { return digestOfFile(file); });
  co_return co_await digest;
}

// Both copies of one file still hold the digest recorded for it.
QCoro::Task<> requireDigests(QString source, QString target, QString expected) {
  // Comparing both files with the recorded digest, not just with each other, also catches the case
  // where source and target changed in the same way since the first pass.
  QCoro::Task<QString> first = digestOffThread(source);
  const QString a = co_await std::move(first);
  QCoro::Task<QString> second = digestOffThread(target);
  const QString b = co_await std::move(second);
  if (a != expected || b != expected) refuse();
}

// Works in passes: check the paths, compare and record each file, list the source again, digest
// everything once more, then delete. Until the last loop a refusal leaves the source complete. A
// failure inside that loop leaves some files gone but "vault.pvlt" in place, so a later run still
// accepts the folder and goes on with the files that remain.
QCoro::Task<> cleanTask(std::function<bool()> isCurrent, QString source, QString target,
                        SyncBackupCopyCheck verifyCopy) {
  requireCurrent(isCurrent);
  if (!isPlainResolvedPath(source) || !isPlainResolvedPath(target)) refuse();
  const QString from = QFileInfo(source).canonicalFilePath();
  const QString to = QFileInfo(target).canonicalFilePath();
  if (QFileInfo(from).fileName() != kVaultFolderName) refuse();
  // With one folder inside the other, or both the same, the file being deleted could be the very
  // copy that was meant to stay.
  if (from == to || contains(from, to) || contains(to, from)) refuse();

  const SyncBackupFiles files = backupFiles(from);
  QHash<QString, QString> digests;
  const QDir targetDir(to);
  const auto targetFileOf = [&targetDir](const QString& relative) { return targetDir.filePath(relative); };
  // The target folder is already canonical, so a difference here means a link further down: if
  // "objects" were a link, the canonical path of "objects/a.pvf" would lead elsewhere and the file
  // is refused.
  const auto targetHolds = [](const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.canonicalFilePath() == QDir::cleanPath(path);
  };

  for (const auto& [relative, file] : files) {
    requireCurrent(isCurrent);
    const QString t = targetFileOf(relative);
    // The length costs no reading, so a truncated copy is refused before either file is hashed.
    if (!targetHolds(t) || QFileInfo(t).size() != QFileInfo(file).size()) refuse();
    QCoro::Task<QString> ours = digestOffThread(file);
    const QString digest = co_await std::move(ours);
    QCoro::Task<QString> theirs = digestOffThread(t);
    const QString other = co_await std::move(theirs);
    if (digest != other) refuse();
    // Runs after the local comparison has passed; without a callback the local target alone
    // decides.
    if (verifyCopy) {
      const auto checked = verifyCopy(relative, file);
      co_await checked;
    }
    // The later passes compare against this value, which ties each deletion to the content that
    // was verified here.
    digests.insert(relative, digest);
  }

  requireCurrent(isCurrent);
  // The first pass can take long, and a file added meanwhile would have no digest. Equal counts
  // plus every name known means the set of files is unchanged.
  const SyncBackupFiles again = backupFiles(from);
  if (again.size() != files.size()) refuse();
  for (const auto& entry : again) {
    if (!digests.contains(entry.first)) refuse();
  }

  // Covers all files before the first one is deleted, so a change to any of them during the first
  // pass stops the run with nothing lost.
  for (const auto& [relative, file] : files) {
    QCoro::Task<> same = requireDigests(file, targetFileOf(relative), digests.value(relative));
    co_await std::move(same);
  }

  SyncBackupFiles order = files;
  // Plain name order would put "vault.pvlt" before "vault.pvlt.bak"; this order moves it behind
  // everything else.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const bool aLast = a.first == kVaultFile;
    const bool bLast = b.first == kVaultFile;
    // Reached with exactly one of the two being the vault file: a goes first when b is that file,
    // and second when a is.
    if (aLast != bLast) return bLast;
    return a.first < b.first;
  });
  for (const auto& [relative, file] : order) {
    requireCurrent(isCurrent);
    const QString t = targetFileOf(relative);
    // A link put in place of the file, or of its folder, since the listing would make the digest
    // describe some other file.
    const QFileInfo sourceInfo(file);
    if (sourceInfo.isSymLink() || sourceInfo.canonicalFilePath() != QDir::cleanPath(file)) refuse();
    if (!targetHolds(t)) refuse();
    QCoro::Task<> same = requireDigests(file, t, digests.value(relative));
    co_await std::move(same);
    // Asked again because the two digests were awaited, and the vault may have been locked or
    // switched in that time.
    requireCurrent(isCurrent);
    // unlink takes a native path, hence encodeName, and removes the name itself without following
    // a link.
    if (::unlink(QFile::encodeName(file).constData()) != 0) {
      throw std::filesystem::filesystem_error("Backup file could not be deleted", file.toStdString(),
                                              std::error_code(errno, std::generic_category()));
    }
  }
}

}  // namespace

engine::Future<QString> backupDigest(QString file) { return engine::toFuture(digestOffThread(std::move(file))); }

SyncBackupFiles backupFiles(const QString& folder) {
  // Other top-level folders are skipped with all they hold, so they neither block a cleaning nor
  // get deleted by it.
  static const QStringList kSubFolders = {QStringLiteral("objects"), QStringLiteral("thumbs"),
                                          QStringLiteral("previews"), QStringLiteral("oplog")};
  SyncBackupFiles files;
  bool hasVault = false;
  for (const QFileInfo& entry : directEntries(folder)) {
    const QString name = entry.fileName();
    // Applies to all top-level entries, even those that would be skipped below: one link refuses
    // the whole folder.
    if (entry.isSymLink()) refuse();
    // A placeholder stands for content that is not on this disk and so cannot be compared.
    if (name.endsWith(QLatin1String(".icloud"))) refuse();
    // The ".bak" file is listed and deleted like the others, but it does not make the folder a
    // vault: with it alone the function still refuses.
    if (entry.isFile() && (name == kVaultFile || name == QLatin1String("vault.pvlt.bak"))) {
      hasVault = hasVault || name == kVaultFile;
      files.emplace_back(name, entry.filePath());
      continue;
    }
    if (!entry.isDir() || !kSubFolders.contains(name)) continue;
    const bool oplog = name == QLatin1String("oplog");
    for (const QFileInfo& inner : directEntries(entry.filePath())) {
      const QString innerName = inner.fileName();
      // The sub-folders are read one level deep, and a folder inside them is refused instead of
      // walked.
      if (inner.isSymLink() || !inner.isFile()) refuse();
      // The accepted endings depend on the folder: "oplog/x.snap" is listed, while
      // "objects/x.snap" refuses the whole backup.
      const bool known = oplog ? endsWithAny(innerName, {".pvf", ".snap", ".gc", ".member"})
                               : innerName.endsWith(QLatin1String(".pvf"));
      if (!known) refuse();
      // The relative name, such as "objects/ab.pvf", is the key that finds the target file, its
      // digest and its remote object.
      files.emplace_back(name + u'/' + innerName, inner.filePath());
    }
  }
  if (!hasVault) refuse();
  return files;
}

engine::Future<void> cleanVerifiedSyncBackup(std::function<bool()> isCurrent, QString source, QString target,
                                             SyncBackupCopyCheck verifyCopy) {
  return engine::toFuture(cleanTask(std::move(isCurrent), std::move(source), std::move(target), std::move(verifyCopy)));
}

namespace {

const AppLocalizations& backupTexts() { return AppLocalizations::current(); }

// "2025-03-04T10:11:12.345678" as "2025-03-04 10:11:12".
QString createdLabel(QString created) {
  // In the example the dot is at index 19, so 19 characters stay, and the "T" at index 10 becomes
  // a space. Text with neither mark, or empty text, comes back unchanged.
  const qsizetype dot = created.indexOf(u'.');
  if (dot >= 0) created.truncate(dot);
  const qsizetype tee = created.indexOf(u'T');
  if (tee >= 0) created[tee] = u' ';
  return created;
}

// The old folder still holds a vault, here or as a cloud placeholder.
bool holdsVault(const QString& folder) {
  const QDir dir(folder);
  return QFileInfo::exists(dir.filePath(kVaultFile)) ||
         QFileInfo::exists(dir.filePath(QStringLiteral(".vault.pvlt.icloud")));
}

// Waits for the vault's integrity check; refuses on any issue, when isCurrent
// fails on an event, or when the check ends without its final event.
QCoro::Task<> requireIntact(std::shared_ptr<AppVault> vault, std::function<bool()> isCurrent) {
  // Shared by the three stream callbacks and the waiting coroutine, so each of them keeps it
  // alive.
  struct State {
    bool sawDone = false;
    bool refused = false;
    engine::Promise<void> ended;
  };
  auto state = std::make_shared<State>();
  engine::Subscription sub = vault->checkIntegrity().listen(
      [state, isCurrent](const IntegrityEvent& event) {
        // A refusal is only noted here and thrown by the coroutine once the stream has ended.
        if (!isCurrent() || !event.issues.empty()) state->refused = true;
        if (event.finished) state->sawDone = true;
      },
      [state](std::exception_ptr error) { state->ended.setException(error); }, [state] { state->ended.setValue(); });
  auto ended = state->ended.future();
  // The error is carried out of the catch block so that the subscription is cancelled on success
  // and failure alike before anything is thrown.
  std::exception_ptr failure;
  try {
    co_await ended;
  } catch (...) {
    failure = std::current_exception();
  }
  sub.cancel();
  if (failure) std::rethrow_exception(failure);
  // A stream that closes without a finished event proves nothing about the vault, so it counts as
  // a refusal even when no issue was reported.
  if (state->refused || !state->sawDone) refuse();
}

// The remote copy of one file equals the local one: downloaded through the
// mirror's gated backend with the local length as its cap.
// The folder is one of the private temporary root, held while it is used,
// so that the start-up sweep takes it when a run ended without removing it.
QCoro::Task<> verifyRemoteCopy(std::shared_ptr<RemoteMirror> mirror, std::function<bool()> isCurrent, QString relative,
                               QString sourceFile, QString folderPrefix = QStringLiteral("sync-")) {
  // Asked before the download starts, so a lock or a switch of mirror costs no transfer.
  if (!isCurrent()) refuse();
  const engine::OwnedTempFolder folder(QString::fromLatin1(engine::OwnedTempFolder::kCheckPrefix) + folderPrefix);
  const QString copy = folder.filePath(QStringLiteral("ciphertext"));
  // The local length works as the cap because a longer remote object cannot be equal anyway.
  co_await mirror->backend()->getToFile(relative, copy, QFileInfo(sourceFile).size());
  QCoro::Task<QString> remote = digestOffThread(copy);
  const QString remoteDigest = co_await std::move(remote);
  QCoro::Task<QString> local = digestOffThread(sourceFile);
  const QString localDigest = co_await std::move(local);
  if (remoteDigest != localDigest) refuse();
}

// Lists the recorded old locations and runs one review at a time. The two flags and the records
// are its whole state, and each change rebuilds the list from them. The coroutines are static and
// hold the page through a QPointer, because it can be destroyed while they wait.
class SyncBackupsPage final : public QWidget {
 public:
  SyncBackupsPage() {
    setObjectName(QStringLiteral("sync-backups-page"));
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    installSettingsScaffold(this, backupTexts().syncBackups(), body_);
    // The records are not read yet, so this first build shows the spinner; load then replaces it.
    rebuild();
    load();
  }

  // The constructor runs before the page belongs to a route, so this is tried on each show or
  // parent change until a route is found. The flag keeps a second guard from being added.
  void setRouteGuard() {
    if (guarded_) return;
    if (engine::Route* route = engine::Route::of(this)) {
      guarded_ = true;
      const QPointer<SyncBackupsPage> self(this);
      // Answers false while files are being verified and deleted, and true otherwise or once the
      // page is gone.
      route->addPopGuard([self]() { return engine::makeReadyFuture(!self || !self->verifying_); }, this);
    }
  }

  bool verifying() const { return verifying_; }
  bool reviewing() const { return reviewing_; }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) setRouteGuard();
    return QWidget::event(event);
  }

 private:
  // A page outside any route counts as current.
  bool routeCurrent() const {
    const engine::Route* route = engine::Route::of(this);
    return !route || route->isCurrent();
  }

  // Reads the stored list afresh, so calling it after removeRecord is enough to make a dropped row
  // disappear.
  void load() {
    const QPointer<SyncBackupsPage> self(this);
    const QJsonArray records = readSyncBackups(*PreferenceKeyValueStore::instance());
    if (!self) return;
    records_ = records;
    rebuild();
  }

  void rebuild() {
    const AppLocalizations& t = backupTexts();
    auto* layout = static_cast<QVBoxLayout*>(body_->layout());
    if (list_) {
      layout->removeWidget(list_);
      // Deletion is deferred because a rebuild can come from a click on a row of this same list,
      // whose signal is still being delivered.
      list_->deleteLater();
      list_ = nullptr;
    }
    // An unset value means not loaded yet, as opposed to an empty array, which shows the row for
    // no backups.
    if (!records_) {
      auto* loading = new QWidget;
      auto* box = new QVBoxLayout(loading);
      auto* spinner = new CircularSpinner(28, 3);
      spinner->setAccessibleName(t.loading());
      box->addStretch();
      box->addWidget(spinner, 0, Qt::AlignCenter);
      box->addStretch();
      list_ = loading;
      layout->addWidget(list_);
      return;
    }
    std::vector<QWidget*> children;
    children.push_back(new SettingsSectionHeader(t.syncBackupSafety()));
    if (verifying_) {
      auto* row = new SettingsListRow({.icon = glyphs::refresh(), .title = t.syncBackupVerifying()});
      row->setObjectName(QStringLiteral("sync-backup-verifying"));
      row->setWorking(true, t.syncBackupVerifying());
      children.push_back(row);
    }
    if (records_->isEmpty()) {
      auto* row = new SettingsListRow({.icon = glyphs::info(), .title = t.syncBackupEmpty()});
      row->setObjectName(QStringLiteral("sync-backup-empty"));
      children.push_back(row);
    }
    const bool enabled = !reviewing_ && !verifying_;
    // Runs from the back, so the record stored last is shown first: three records appear as 2, 1,
    // 0.
    for (qsizetype i = records_->size() - 1; i >= 0; --i) {
      const QJsonObject record = records_->at(i).toObject();
      QStringList lines{
          record.value(QStringLiteral("cleanupLater")).toBool() ? t.syncBackupLater() : t.syncBackupKept(),
          createdLabel(record.value(QStringLiteral("created")).toString())};
      if (enabled) lines << t.syncBackupReview();
      auto* row = new SettingsListRow({.icon = glyphs::folderRounded(),
                                       .title = syncLabel(record.value(QStringLiteral("channel")).toString()),
                                       .subtitle = lines.join(u'\n'),
                                       .chevron = true});
      row->setObjectName(QStringLiteral("sync-backup-record"));
      row->setActivatable(enabled);
      row->setEnabled(enabled);
      // The record is captured by value and stays valid for the click even if records_ is
      // replaced.
      QObject::connect(row, &QAbstractButton::clicked, this, [this, record] { clean(record); });
      children.push_back(row);
    }
    list_ = settingsGrouped(children);
    layout->addWidget(list_);
  }

  // A nullopt leaves that flag as it is, so the review and the verification inside it can each
  // change their own.
  void setFlags(std::optional<bool> reviewing, std::optional<bool> verifying) {
    if (reviewing) reviewing_ = *reviewing;
    if (verifying) verifying_ = *verifying;
    rebuild();
  }

  // Setting the reviewing flag before the coroutine starts disables the rows, and the first test
  // turns away a second click that still arrives.
  void clean(const QJsonObject& record) {
    if (!routeCurrent() || reviewing_ || verifying_) return;
    if (blockLibraryOpIfBusy(this)) return;
    setFlags(true, std::nullopt);
    engine::spawn(this, review(this, record), QStringLiteral("sync.backup-review"));
  }

  // Wraps reviewBackup so that the reviewing flag is cleared on every outcome while the page
  // exists. The verification stage reports its own errors; those caught here come from the steps
  // before it, such as restoring folder access.
  static QCoro::Task<> review(QPointer<SyncBackupsPage> page, QJsonObject record) {
    std::exception_ptr failure;
    try {
      QCoro::Task<> reviewed = reviewBackup(page, record);
      co_await std::move(reviewed);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!page) co_return;
    if (failure && page->routeCurrent()) {
      showVaultSnack(page, backupTexts().syncBackupNotReady(), {.tone = VaultFeedbackTone::error});
    }
    page->setFlags(false, std::nullopt);
  }

  static bool mounted(const QPointer<SyncBackupsPage>& page) { return page && page->routeCurrent(); }

  static QCoro::Task<> notice(QPointer<SyncBackupsPage> page, VaultGlyph icon, QString message,
                              std::optional<QString> detail = std::nullopt) {
    VaultConfirmOptions options;
    options.detail = std::move(detail);
    const auto told = showVaultConfirm(page.data(), backupTexts().gotIt(), icon, message, backupTexts().syncBackups(),
                                       std::move(options));
    co_await told;
  }

  // A confirmation whose answer is handed on once its dialog has left, so
  // that what follows never opens above a closing dialog.
  static QCoro::Task<std::optional<bool>> ask(QPointer<SyncBackupsPage> page, QString confirmLabel, VaultGlyph icon,
                                              QString message, QString title, VaultConfirmOptions options) {
    // The route arrives through a callback, so it sits in shared storage; the QPointer inside
    // turns null if the route is destroyed first.
    auto shown = std::make_shared<QPointer<engine::Route>>();
    options.followsSource = true;
    options.onRoute = [shown](engine::Route* route) { *shown = route; };
    const auto asked = showVaultConfirm(page.data(), confirmLabel, icon, message, title, std::move(options));
    const std::optional<bool> answer = co_await asked;
    // Null when no route was reported or it is already gone, and then there is nothing to wait
    // for.
    if (*shown) {
      const auto gone = (*shown)->completed();
      co_await gone;
    }
    co_return answer;
  }

  // Goes from cheap checks to costly ones: drop a dead record, test eligibility, test the remote
  // mirror, ask the user, then verify and delete. Each early co_return leaves the files and the
  // record untouched, except where the user agreed to drop the record.
  static QCoro::Task<> reviewBackup(QPointer<SyncBackupsPage> page, QJsonObject record) {
    const AppLocalizations& t = backupTexts();
    const std::shared_ptr<AppVault> vault = syncVault();
    const std::shared_ptr<RemoteMirror> mirror = runningMirror();
    const QString storedSource = record.value(QStringLiteral("source")).toString();
    const QString channel = record.value(QStringLiteral("channel")).toString();
    // For folder channels the stored text has to be turned back into an accessible path. If that
    // gives nothing, the source stays unset and the user sees the permission text below.
    std::optional<QString> source = storedSource;
    if (SyncChannels::placeOf(channel) == SyncChannelPlace::folder) {
      const auto restoring = VaultFolderAccess::restore(storedSource, false);
      source = co_await restoring;
    }
    const QString target = record.value(QStringLiteral("target")).toString();
    const QString targetChannel = record.value(QStringLiteral("targetChannel")).toString();
    const auto reading = savedVaultDir();
    const std::optional<QString> saved = co_await reading;
    // The saved directory is brought into the form sync locations use before it is compared with
    // the recorded source and target. Without a saved directory no record is eligible.
    const std::optional<QString> current = saved ? std::optional<QString>(canonicalSyncLocation(*saved)) : std::nullopt;
    if (!mounted(page)) co_return;

    // A record whose old folder no longer holds a vault has nothing left to
    // clean: offer to drop it from the list (no file is touched).
    if (source && !source->isEmpty() && source != current && !holdsVault(*source)) {
      VaultConfirmOptions options;
      options.cancelLabel = t.cancel();
      options.detail = syncLabel(channel) + u'\n' + *source;
      QCoro::Task<std::optional<bool>> asked = ask(page, t.delete_(), glyphs::trash(), t.syncErrorLocationUnavailable(),
                                                   t.syncBackups(), std::move(options));
      const std::optional<bool> drop = co_await std::move(asked);
      // A dismissed dialog gives no value and is treated like a "no".
      if (drop != true || !mounted(page)) co_return;
      QCoro::Task<> removed = removeRecord(storedSource, record.value(QStringLiteral("created")).toString());
      co_await std::move(removed);
      if (page) page->load();
      co_return;
    }

    // The record must be marked as copied, and its target and channel must still be the ones in
    // use; after a further move of the vault the old copy would be compared with the wrong place.
    // An old location on a remote channel, or a new one in the system cloud or a chosen folder, is
    // left to the user to clean by hand.
    const bool eligible =
        source && vault && record.value(QStringLiteral("copied")).toBool() && source != current && current &&
        target == *current && targetChannel == SyncLocationStore::instance()->location().channel &&
        !syncChannelIsRemote(channel) && SyncChannels::placeOf(targetChannel) != SyncChannelPlace::systemCloud &&
        SyncChannels::placeOf(targetChannel) != SyncChannelPlace::folder;
    if (!eligible) {
      QCoro::Task<> told = notice(page, glyphs::info(), t.syncBackupManual(),
                                  source ? std::nullopt : std::optional<QString>(t.syncErrorPermission()));
      co_await std::move(told);
      co_return;
    }
    // A remote target also needs an idle mirror with a recorded success and no last error, since
    // every file will be downloaded through it for comparison.
    const bool remote = syncChannelIsRemote(targetChannel);
    if (remote &&
        (!mirror || mirror->busy().value() || mirror->lastError().value() || !mirror->lastSuccess().value())) {
      showVaultSnack(page, t.syncBackupNotReady(), {.tone = VaultFeedbackTone::error});
      co_return;
    }
    VaultConfirmOptions confirmOptions;
    confirmOptions.cancelLabel = t.cancel();
    confirmOptions.danger = true;
    confirmOptions.detail = syncLabel(channel) + u'\n' + *source;
    QCoro::Task<std::optional<bool>> asked =
        ask(page, t.syncBackupDelete(), glyphs::trash(), t.syncBackupDeleteWarning(), t.syncBackupDelete(),
            std::move(confirmOptions));
    const std::optional<bool> confirmed = co_await std::move(asked);
    if (confirmed != true) co_return;

    // Captures the vault, channel and mirror the user confirmed for, and compares them with the
    // live ones at each call. A destroyed page also makes it false, which ends the run at its next
    // check.
    const std::function<bool()> isCurrent = [page, vault, targetChannel, mirror, remote] {
      return page && !appPrivacyLocked().value() && syncVault() == vault &&
             SyncLocationStore::instance()->location().channel == targetChannel &&
             (!remote || runningMirror() == mirror);
    };
    // The dialog may have been open for long, so the conditions from before it are tested again.
    if (!mounted(page) || !isCurrent() || blockLibraryOpIfBusy(page)) co_return;

    // Every way out below hands this value back to appBusyLeave once; the catch-all handler keeps
    // an exception from skipping that.
    const qint64 busy = appBusyEnter();
    page->setFlags(std::nullopt, true);
    std::exception_ptr failure;
    try {
      // An unknown download state refuses just like pending files do, because the old copy may not
      // be complete on this disk.
      if (SyncChannels::placeOf(channel) == SyncChannelPlace::systemCloud) {
        const auto asking = ICloud::downloadState(*source);
        const std::optional<ICloudDownloadState> state = co_await asking;
        if (!state || state->pending != 0) refuse();
      }
      // The vault in use has to be intact before its old copy goes.
      QCoro::Task<> intact = requireIntact(vault, isCurrent);
      co_await std::move(intact);
      SyncBackupCopyCheck verify;
      if (remote) {
        // Passed on only for a remote channel; each file then has to match its downloaded object
        // as well as the local target.
        verify = [mirror, isCurrent](QString relative, QString file) {
          return engine::toFuture(verifyRemoteCopy(mirror, isCurrent, std::move(relative), std::move(file)));
        };
      }
      const auto cleaned = cleanVerifiedSyncBackup(isCurrent, *source, target, std::move(verify));
      co_await cleaned;
      // Comes after the files on purpose: if this write fails, the record stays, and the next
      // review finds no vault there and offers to drop it.
      QCoro::Task<> removed = removeRecord(storedSource, record.value(QStringLiteral("created")).toString());
      co_await std::move(removed);
      if (page) {
        showVaultSnack(page, t.syncBackupDeleted(), {.tone = VaultFeedbackTone::success});
        page->load();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && page) {
      bool unsafe = false;
      try {
        std::rethrow_exception(failure);
      } catch (const SyncBackupUnsafe&) {
        unsafe = true;
      } catch (...) {}  // any other failure is not an unsafe backup
      // The task starts as soon as it is created, so the dialog is requested here while its answer
      // is awaited further down.
      QCoro::Task<> told =
          notice(page, glyphs::warning(), unsafe ? t.syncBackupNotReady() : vaultSyncErrorMessage(failure));
      // The busy state ends before the notice waits for the user.
      appBusyLeave(busy);
      if (page) page->setFlags(std::nullopt, false);
      co_await std::move(told);
      co_return;
    }
    appBusyLeave(busy);
    if (page) page->setFlags(std::nullopt, false);
  }

  // Drops every record of this source made at this time.
  static QCoro::Task<> removeRecord(QString source, QString created) {
    // Takes the source as stored, not the restored path, since it is matched against the stored
    // text. Two records of one source with different times are separate: only the one with the
    // given time goes.
    const std::shared_ptr<KeyValueStore> store = PreferenceKeyValueStore::instance();
    QJsonArray kept;
    for (const QJsonValue& value : readSyncBackups(*store)) {
      const QJsonObject other = value.toObject();
      if (other.value(QStringLiteral("source")).toString() == source &&
          other.value(QStringLiteral("created")).toString() == created)
        continue;
      kept.append(other);
    }
    // Replaces the whole list under its key; with no record left it writes an empty array.
    const auto written = store->setString(kSyncPreviousLocationsKey,
                                          QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)));
    co_await written;
  }

  QWidget* body_ = nullptr;
  // Replaced at every rebuild, while body_ and its layout stay.
  QWidget* list_ = nullptr;
  std::optional<QJsonArray> records_;
  // Set from the accepted click until the review coroutine ends, including the time its dialogs
  // are open.
  bool reviewing_ = false;
  // Set only from the user's confirmation until deletion has ended or failed; it is the flag that
  // holds the route open.
  bool verifying_ = false;
  bool guarded_ = false;
};

}  // namespace

// The page has no parent yet, so whoever receives it must place or delete it.
QWidget* makeSyncBackupsPage() { return new SyncBackupsPage; }

void openSyncBackupsPage(QWidget* context) {
  // Without a navigator around the context nothing is created and the call has no effect.
  if (engine::Navigator* navigator = engine::Navigator::of(context))
    navigator->push(engine::fadeThrough(makeSyncBackupsPage()));
}

engine::Future<void> verifyRemoteBackupCopy(std::shared_ptr<RemoteMirror> mirror, std::function<bool()> isCurrent,
                                            QString relative, QString sourceFile, QString folderPrefix) {
  return engine::toFuture(verifyRemoteCopy(std::move(mirror), std::move(isCurrent), std::move(relative),
                                           std::move(sourceFile), std::move(folderPrefix)));
}

}  // namespace orlimar
