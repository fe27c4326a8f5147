/*
 * Copies a vault folder in two stages, everything but the marker first and the marker last, so
 * that a copy that ends early leaves no marker behind. The caller's future is driven by a
 * coroutine that runs both stages on the global thread pool and delivers progress between them.
 * Worker and UI share one run object: the worker stores its newest progress there and polls a stop
 * flag, while the UI side reads the progress, calls the caller's functions and sets the flag. The
 * second stage depends on the plan the first one returns, which holds the resolved paths and the
 * progress so far.
 */
#include "vault/vault_migration.h"

#include "engine/async/run_on.h"
#include "engine/platform/fd_io.h"
#include "vault/vault_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace orlimar {
namespace {

// Upper bound of one read, and so of the bytes copied between two stop checks or progress reports.
constexpr qint64 kMaxBuffer = 1024 * 1024;
const QString kTempPrefix = QStringLiteral(".or_migrate_");

// The default argument reads errno at the call, so a caller that runs other system calls after the
// failure has to save the value and pass it, as listFolder does.
[[noreturn]] void ioFailure(const QString& what, const QString& path, int error = errno) {
  throw VaultMigrationIoError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))),
                              error);
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

using engine::UniqueFd;

// What lies at a path, looked at without following a link.
enum class Kind { absent, file, folder, other };

Kind kindAt(int dirFd, const QByteArray& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means that a parent in the path is no folder. With a file at /d/f, /d/f/x counts as
    // absent here, and makeFolders then meets /d/f itself and reports the conflict.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::absent;
    ioFailure(QStringLiteral("cannot look at"), QString::fromLocal8Bit(name));
  }
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return Kind::other;
}

Kind kindAt(const QString& path) { return kindAt(AT_FDCWD, native(path)); }

// A rename or mkdir is only sure to outlast a power loss once the folder holding the entry is
// synced. EINVAL is let through because some file systems cannot sync a folder at all.
void fsyncFolder(const QString& path) {
  UniqueFd fd(::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) ioFailure(QStringLiteral("cannot open folder"), path);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) ioFailure(QStringLiteral("cannot sync folder"), path);
}

// Creates the folder and its missing parents, syncing each parent that
// received a new entry.
void makeFolders(const QString& path) {
  // A link counts as Kind::other, even one that leads to a folder, so it ends in
  // destinationConflict instead of being written through.
  const Kind kind = kindAt(path);
  if (kind == Kind::folder) return;
  if (kind != Kind::absent) throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
  const QString parent = QFileInfo(path).path();
  if (parent != path) makeFolders(parent);
  // EEXIST is accepted because another process may have made the entry since the look above. The
  // second kindAt then makes sure that it is a folder.
  if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST)
    ioFailure(QStringLiteral("cannot create folder"), path);
  if (kindAt(path) != Kind::folder) throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
  fsyncFolder(parent);
}

// Both paths must be absolute and clean. The added slash keeps /a/bc from counting as inside /a/b;
// the root needs its own case because "/" plus "/" would match no clean path. Equal paths are not
// inside each other.
bool isInside(const QString& child, const QString& parent) {
  if (parent == QLatin1String("/")) return child != parent;
  return child.startsWith(parent + QLatin1Char('/'));
}

std::vector<QByteArray> listFolder(int dirFd, const QString& shownPath) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dirFd stays
  // open for the caller. Duplicates share one read position, hence the rewind below: count() has
  // already read the source root to its end when copyFolder lists it again.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) ioFailure(QStringLiteral("cannot list"), shownPath);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    ioFailure(QStringLiteral("cannot list"), shownPath, error);
  }
  ::rewinddir(dir);
  std::vector<QByteArray> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It is
  // cleared again after each entry since the work in the loop body may set it, and saved before
  // closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) ioFailure(QStringLiteral("cannot list"), shownPath, error);
  // A fixed order makes runs repeatable. Since the whole list is read first, no folder stream
  // stays open while the entries are copied.
  std::sort(names.begin(), names.end());
  return names;
}

// O_NOFOLLOW makes the open fail if the entry was swapped for a link after kindAt saw a folder.
UniqueFd openFolderAt(int dirFd, const QByteArray& name, const QString& shownPath) {
  UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) ioFailure(QStringLiteral("cannot open folder"), shownPath);
  return fd;
}

class Copier {
 public:
  explicit Copier(const detail::MigrationCopyHooks& hooks) : hooks_(hooks) {}

  // Throws to unwind the copy; the temporary file goes with it through Cleanup in copyFile.
  // Without a stop hook the copy cannot be cancelled here.
  void check() const {
    if (hooks_.stop && hooks_.stop()) throw VaultMigrationCancelled();
  }

  // Files and bytes the copy will handle (the same entries the copy takes).
  void count(int dirFd, const QString& relative, bool root, qint64& files, qint64& bytes) const {
    for (const QByteArray& name : listFolder(dirFd, relative)) {
      check();
      if (name.startsWith(kTempPrefix.toUtf8())) continue;
      struct stat st {};
      if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // the copy will tell
      const QString child = join(relative, name);
      if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A subfolder that cannot be opened is left out of the totals without an error, since
        // openFolderAt fails on it during the copy.
        if (sub.valid()) count(sub.get(), child, false, files, bytes);
      } else if (S_ISREG(st.st_mode)) {
        // The marker is special at the top level only; a file of that name deeper down is counted
        // and copied like the others. copyVaultTree adds the top marker to the totals itself.
        if (root && name == kVaultMarkerFile.toUtf8()) continue;
        ++files;
        bytes += st.st_size;
      }
    }
  }

  void setProgress(const VaultMigrationProgress& progress) { progress_ = progress; }
  const VaultMigrationProgress& progress() const { return progress_; }

  // Works depth first and creates the target before its entries. Existing folders are merged into
  // and existing files replaced, which lets a later run go over a partial copy. Names come from
  // the source alone, so extra entries at the destination stay as they are.
  void copyFolder(int srcFd, const QString& relative, const QString& target, bool root) {
    check();
    makeFolders(target);
    for (const QByteArray& name : listFolder(srcFd, relative)) {
      check();
      if (name.startsWith(kTempPrefix.toUtf8())) continue;      // left by an interrupted copy
      if (root && name == kVaultMarkerFile.toUtf8()) continue;  // written last
      const QString child = join(relative, name);
      const QString childTarget = target + QLatin1Char('/') + QString::fromLocal8Bit(name);
      // Looked at without following links, so a link at the destination is neither a file nor a
      // folder and ends in a conflict below.
      const Kind existing = kindAt(childTarget);
      switch (kindAt(srcFd, name)) {
        case Kind::folder: {
          if (existing != Kind::absent && existing != Kind::folder)
            throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
          UniqueFd sub = openFolderAt(srcFd, name, child);
          copyFolder(sub.get(), child, childTarget, false);
          break;
        }
        case Kind::file:
          if (existing != Kind::absent && existing != Kind::file)
            throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
          copyFile(srcFd, name, child, childTarget);
          break;
        case Kind::absent:
          ioFailure(QStringLiteral("entry vanished"), child, ENOENT);
        case Kind::other:  // links, sockets, pipes, devices
          throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
      }
    }
  }

  // Fills a temporary file, syncs it and renames it over the target, so the target name shows
  // either what was there before or the complete copy. Throws sourceChanged when size or identity
  // of the source no longer match what was seen at opening.
  void copyFile(int srcDirFd, const QByteArray& name, const QString& relative, const QString& target) {
    check();
    const QString targetFolder = QFileInfo(target).path();
    // The temporary folder sits beside the target because rename cannot cross file systems.
    // mkdtemp replaces the six X in place, so the real name is read back from the same buffer.
    QByteArray tempTemplate = native(targetFolder + QLatin1Char('/') + kTempPrefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(tempTemplate.data())) ioFailure(QStringLiteral("cannot create a temporary folder for"), relative);
    const QByteArray tempFolder = tempTemplate;
    const QByteArray tempFile = tempFolder + "/ciphertext";
    // Runs on every way out of the function, exceptions included. After a successful rename the
    // unlink finds nothing and the rmdir removes the empty folder. It is declared before the
    // descriptors, so they are closed first.
    struct Cleanup {
      QByteArray folder, file;
      ~Cleanup() {
        ::unlink(file.constData());
        ::rmdir(folder.constData());
      }
    } cleanup{tempFolder, tempFile};

    UniqueFd in(::openat(srcDirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) ioFailure(QStringLiteral("cannot open"), relative);
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) ioFailure(QStringLiteral("cannot look at"), relative);
    // Asks the open descriptor, not the name, as the entry may have been replaced since copyFolder
    // looked at it.
    if (!S_ISREG(opened.st_mode)) throw VaultMigrationException(VaultMigrationFailure::sourceChanged);
    UniqueFd out(::open(tempFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) ioFailure(QStringLiteral("cannot create a temporary file for"), relative);

    // The length at opening is the yardstick for all later checks. A 5000 byte file gets a 5000
    // byte buffer, a 3 MiB file one of 1 MiB. An empty file gets an empty buffer, so its first
    // read returns 0 and goes straight to the end check.
    const qint64 length = opened.st_size;
    QByteArray buffer(static_cast<qsizetype>(std::min(length, kMaxBuffer)), Qt::Uninitialized);
    qint64 copied = 0;
    progress_.currentFile = relative;
    for (;;) {
      check();
      const ssize_t n = ::read(in.get(), buffer.data(), static_cast<size_t>(buffer.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        ioFailure(QStringLiteral("cannot read"), relative);
      }
      if (n == 0) {
        struct stat now {};
        if (::fstat(in.get(), &now) != 0) ioFailure(QStringLiteral("cannot look at"), relative);
        // The first test catches a file that shrank, the second one that grew after the last read.
        if (copied != length || now.st_size != length)
          throw VaultMigrationException(VaultMigrationFailure::sourceChanged);
        break;
      }
      check();
      // Tested before the write, so bytes beyond the expected length never reach the file or push
      // bytesDone past the total.
      if (copied + n > length) throw VaultMigrationException(VaultMigrationFailure::sourceChanged);
      if (!engine::writeAll(out.get(), QByteArrayView(buffer.constData(), n)))
        ioFailure(QStringLiteral("cannot write"), relative);
      copied += n;
      progress_.bytesDone += n;
      report();
    }
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents. Close is checked too, because some file systems report a failed write
    // only then.
    if (::fsync(out.get()) != 0) ioFailure(QStringLiteral("cannot sync"), relative);
    if (out.close() != 0) ioFailure(QStringLiteral("cannot write"), relative);
    in.close();
    check();
    // A file renamed over the source while it was read is a change too.
    struct stat atPath {};
    // The open descriptor goes on showing the old inode at its old size, so the end check above
    // passes. Looking the name up again reveals the new st_ino or st_dev.
    if (::fstatat(srcDirFd, name.constData(), &atPath, AT_SYMLINK_NOFOLLOW) != 0 || atPath.st_ino != opened.st_ino ||
        atPath.st_dev != opened.st_dev || atPath.st_size != length)
      throw VaultMigrationException(VaultMigrationFailure::sourceChanged);
    if (::rename(tempFile.constData(), native(target).constData()) != 0)
      ioFailure(QStringLiteral("cannot put in place"), relative);
    fsyncFolder(targetFolder);
    // Counted once the file is in place and its folder synced, so filesDone never includes a file
    // still in its temporary folder.
    ++progress_.filesDone;
    report();
  }

 private:
  static QString join(const QString& relative, const QByteArray& name) {
    const QString n = QString::fromLocal8Bit(name);
    return relative.isEmpty() ? n : relative + QLatin1Char('/') + n;
  }

  void report() {
    if (hooks_.progress) hooks_.progress(progress_);
  }

  // Held by reference, so the hooks must outlive the Copier.
  const detail::MigrationCopyHooks& hooks_;
  VaultMigrationProgress progress_;
};

// Climbs until a folder exists, resolves that part with realpath and appends the names passed on
// the way. With only /data present, /data/new/vault gives missing = new, vault and the result is
// the real path of /data plus /new/vault. This lets the overlap test compare real paths before
// anything is created.
QString resolveDestination(const QString& destination) {
  const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(destination));
  QString existing = absolute;
  QStringList missing;
  for (;;) {
    struct stat st {};
    // stat follows links here, so a link to a folder is accepted and resolved. A file or a
    // dangling link is treated as missing, and makeFolders later refuses it.
    if (::stat(native(existing).constData(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    const QString parent = QFileInfo(existing).path();
    if (parent == existing) throw VaultMigrationIoError(QStringLiteral("Migration location is unavailable"), ENOENT);
    missing.prepend(QFileInfo(existing).fileName());
    existing = parent;
  }
  char* real = ::realpath(native(existing).constData(), nullptr);
  if (!real) ioFailure(QStringLiteral("cannot resolve"), existing);
  QString resolved = QFile::decodeName(real);
  std::free(real);
  for (const QString& name : missing) resolved += QLatin1Char('/') + name;
  // Cleans the double slash that arises when the existing part is the root itself.
  return QDir::cleanPath(resolved);
}

// State shared by the worker and the UI side. The mutex guards latest and the two flags are
// atomic; plan has no lock, because the worker writes it before the co_await completes and it is
// read only afterwards.
struct SharedRun {
  std::atomic<bool> stop{false};
  std::atomic<bool> reportQueued{false};
  std::mutex mutex;
  VaultMigrationProgress latest;
  std::function<bool()> canContinue;
  std::function<void(const VaultMigrationProgress&)> onProgress;
  detail::MigrationCopyHooks hooks;
  detail::MigrationPlan plan;

  // UI thread: hands the newest progress to the caller and asks whether to go on.
  void deliver() {
    // Cleared before latest is read: a report stored after the read then finds the flag down and
    // queues a new delivery instead of being lost.
    reportQueued = false;
    VaultMigrationProgress progress;
    {
      // Copied under the lock and handed over outside it, so a slow callback does not hold up the
      // worker.
      std::lock_guard lock(mutex);
      progress = latest;
    }
    if (onProgress) onProgress(progress);
    if (canContinue && !canContinue()) stop = true;
  }
};

// The strings are taken by value because the coroutine outlives the caller's references once it
// suspends. deliver() is called directly after each co_await, so it has to resume on the UI
// thread.
QCoro::Task<> migrate(QString source, QString destination, std::shared_ptr<SharedRun> run) {
  const auto tree = engine::runOn(*QThreadPool::globalInstance(), [run, source, destination] {
    run->plan = detail::copyVaultTree(source, destination, run->hooks);
  });
  co_await tree;
  if (run->plan.sameFolder) co_return;
  run->deliver();  // the last word before the destination becomes a vault
  // Catches a stop set by this delivery or by an earlier one that the worker finished too soon to
  // notice.
  if (run->stop) throw VaultMigrationCancelled();
  const auto marker =
      engine::runOn(*QThreadPool::globalInstance(), [run] { detail::copyVaultMarker(run->plan, run->hooks); });
  co_await marker;
  // Reports the final counts, which a queued delivery may not have shown yet. A refusal from
  // canContinue has no effect any more, as nothing checks the flag after this.
  run->deliver();
}

}  // namespace

QString vaultMigrationFailureText(VaultMigrationFailure failure) {
  switch (failure) {
    case VaultMigrationFailure::overlap:
      return QStringLiteral("VaultMigrationFailure.overlap");
    case VaultMigrationFailure::sourceUnavailable:
      return QStringLiteral("VaultMigrationFailure.sourceUnavailable");
    case VaultMigrationFailure::destinationConflict:
      return QStringLiteral("VaultMigrationFailure.destinationConflict");
    case VaultMigrationFailure::sourceChanged:
      return QStringLiteral("VaultMigrationFailure.sourceChanged");
    case VaultMigrationFailure::settingsNotSaved:
      return QStringLiteral("VaultMigrationFailure.settingsNotSaved");
  }
  return QStringLiteral("VaultMigrationFailure.unknown");
}

VaultMigrationException::VaultMigrationException(VaultMigrationFailure failure)
    : std::runtime_error(vaultMigrationFailureText(failure).toStdString()), failure_(failure) {}

VaultMigrationIoError::VaultMigrationIoError(const QString& message, int errorCode)
    : std::runtime_error(message.toStdString()), errorCode_(errorCode) {}

namespace detail {

// Does its checks before it creates anything, so a refusal for overlap or a wrong marker leaves
// the destination untouched.
MigrationPlan copyVaultTree(const QString& source, const QString& destination, const MigrationCopyHooks& hooks) {
  Copier copier(hooks);
  copier.check();
  MigrationPlan plan;
  char* real = ::realpath(native(source).constData(), nullptr);
  if (!real) ioFailure(QStringLiteral("cannot resolve"), source);
  plan.source = QFile::decodeName(real);
  std::free(real);
  plan.destination = resolveDestination(destination);
  copier.check();
  // Both are real paths by now, so different spellings or links to one folder compare equal. This
  // must come before the marker test, which would otherwise find the vault's own marker at the
  // destination.
  if (plan.source == plan.destination) {
    plan.sameFolder = true;
    return plan;
  }
  if (isInside(plan.destination, plan.source) || isInside(plan.source, plan.destination))
    throw VaultMigrationException(VaultMigrationFailure::overlap);

  // The tree is read relative to this descriptor, so the copy stays with the same folder even if
  // its path is renamed meanwhile.
  UniqueFd sourceFd(::open(native(plan.source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sourceFd.valid()) ioFailure(QStringLiteral("cannot open folder"), plan.source);
  if (kindAt(sourceFd.get(), native(kVaultMarkerFile)) != Kind::file)
    throw VaultMigrationException(VaultMigrationFailure::sourceUnavailable);
  if (kindAt(plan.destination + QLatin1Char('/') + kVaultMarkerFile) != Kind::absent)
    throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
  copier.check();

  struct stat marker {};
  if (::fstatat(sourceFd.get(), native(kVaultMarkerFile).constData(), &marker, AT_SYMLINK_NOFOLLOW) != 0)
    ioFailure(QStringLiteral("cannot look at"), kVaultMarkerFile);
  VaultMigrationProgress totals;
  // count() leaves the marker out, so it is added by hand. Four files of 8005 bytes and a 6 byte
  // marker give totals of 5 files and 8011 bytes.
  copier.count(sourceFd.get(), QString(), true, totals.filesTotal, totals.bytesTotal);
  totals.filesTotal += 1;
  totals.bytesTotal += marker.st_size;
  copier.setProgress(totals);

  makeFolders(plan.destination);
  copier.copyFolder(sourceFd.get(), QString(), plan.destination, true);
  plan.progress = copier.progress();
  return plan;
}

// Repeats the marker checks because either folder may have changed since the tree was copied.
// Starting from plan.progress makes the counts run on to the totals instead of from zero.
void copyVaultMarker(const MigrationPlan& plan, const MigrationCopyHooks& hooks) {
  if (plan.sameFolder) return;
  Copier copier(hooks);
  copier.setProgress(plan.progress);
  UniqueFd sourceFd(::open(native(plan.source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sourceFd.valid()) ioFailure(QStringLiteral("cannot open folder"), plan.source);
  const QString target = plan.destination + QLatin1Char('/') + kVaultMarkerFile;
  if (kindAt(sourceFd.get(), native(kVaultMarkerFile)) != Kind::file)
    throw VaultMigrationException(VaultMigrationFailure::sourceChanged);
  if (kindAt(target) != Kind::absent) throw VaultMigrationException(VaultMigrationFailure::destinationConflict);
  copier.copyFile(sourceFd.get(), native(kVaultMarkerFile), kVaultMarkerFile, target);
}

}  // namespace detail

engine::Future<void> copyVaultForMigration(const QString& source, const QString& destination,
                                           std::function<bool()> canContinue,
                                           std::function<void(const VaultMigrationProgress&)> onProgress) {
  if (canContinue && !canContinue())
    return engine::makeFailedFuture<void>(std::make_exception_ptr(VaultMigrationCancelled()));
  auto run = std::make_shared<SharedRun>();
  run->canContinue = std::move(canContinue);
  run->onProgress = std::move(onProgress);
  // The hooks are stored inside the run, so capturing a shared_ptr in them would make a cycle and
  // the run would never be freed.
  std::weak_ptr<SharedRun> weak = run;
  run->hooks.stop = [weak] {
    const auto shared = weak.lock();
    return !shared || shared->stop.load();
  };
  run->hooks.progress = [weak](const VaultMigrationProgress& progress) {
    const auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard lock(shared->mutex);
      shared->latest = progress;
    }
    // At most one delivery waits at a time. If the worker reports eight chunks before the UI
    // thread gets to it, a single call delivers the eighth.
    if (!shared->reportQueued.exchange(true))
      engine::detail::postToUiThread([weak] {
        if (const auto alive = weak.lock()) alive->deliver();
      });
  };
  return engine::toFuture(migrate(source, destination, std::move(run)));
}

}  // namespace orlimar
