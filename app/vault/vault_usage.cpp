/*
 * Adds up the sizes of the files in a vault folder and keeps the latest result for a while.
 * vaultUsageBytes() answers from the cache while the entry fits the folder and the clock;
 * otherwise measureIntoCache() starts a scan, whose worker lists the tree first and then sizes the
 * list. The cache holds the future, not the number, so callers that arrive during a scan share it.
 * It has no lock and relies on its callers staying on one thread.
 */
#include "vault/vault_usage.h"

#include "engine/async/clock.h"
#include "engine/async/run_on.h"
#include "engine/platform/fd_io.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"
#include "vault/vault_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// Counted from the start of a scan: one that takes 5 s is reused for 55 s after it ends.
constexpr auto kCacheLifetime = std::chrono::milliseconds(60s);
const QString kUnavailable = QStringLiteral("Vault storage unavailable");

[[noreturn]] void scanFailure(const char* what, const QString& path, int error) {
  throw std::runtime_error(QStringLiteral("%1 %2: %3")
                               .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)))
                               .toStdString());
}

// Matches the end of the raw name, case included. collect() asks it about regular files, so a
// folder with such a name is still entered.
bool leftOut(const QByteArray& name) { return name.endsWith(".pvtmp") || name.endsWith(".icloud"); }

// Goes depth first and appends paths relative to the top. Each level keeps its listing open while
// a subfolder is read, so open descriptors grow with the depth.
void collect(engine::UniqueFd folder, const QString& relative, QStringList& out) {
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) scanFailure("cannot list", relative, errno);
  folder.release();  // the listing owns the descriptor now
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  // readdir() answers null both at the end and on an error; errno alone tells them apart, so it
  // has to be zero before the call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    errno = 0;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      scanFailure("cannot look at", relative, errno);
    }
    const QString child =
        relative.isEmpty() ? QFile::decodeName(name) : relative + QLatin1Char('/') + QFile::decodeName(name);
    if (S_ISDIR(st.st_mode)) {
      // Opened by name within the open parent, so the path is not resolved again from the top.
      // O_NOFOLLOW makes this fail if the entry became a link after the check above.
      engine::UniqueFd sub(::openat(::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        if (errno == ENOENT) continue;
        scanFailure("cannot open", child, errno);
      }
      collect(std::move(sub), child, out);
    } else if (S_ISREG(st.st_mode) && !leftOut(name)) {
      out.append(child);
    }
    errno = 0;
  }
  if (errno != 0) scanFailure("cannot list", relative, errno);
}

struct UsageCache {
  engine::Future<VaultUsage> measurement;
  std::chrono::milliseconds startedAt{0};
  QString folder;
};

UsageCache& usageCache() {
  static UsageCache cache;
  return cache;
}

// `folder` is taken by value because the coroutine can outlive the reference scanVaultUsage() got.
// The layout names are awaited first, so the worker gets its own copies.
QCoro::Task<VaultUsage> scanTask(QString folder) {
  const QString absolute = QDir(folder).absolutePath();
  if (!QFileInfo(absolute).isDir()) throw VaultStateError(kUnavailable);
  const auto layout = co_await vaultLayoutDirs();
  const auto measured = engine::runOn(
      *QThreadPool::globalInstance(),
      [absolute, dataDir = std::get<0>(layout), thumbsDir = std::get<1>(layout), previewsDir = std::get<2>(layout)] {
        return detail::measureVaultFiles(absolute, detail::listVaultFiles(absolute), dataDir, thumbsDir, previewsDir);
      });
  co_return co_await measured;
}

// Measures `folder` into the cache entry `promise`; a failed measurement
// leaves the cache before anyone hears of the failure.
QCoro::Task<> measureIntoCache(QString folder, engine::Promise<VaultUsage> promise) {
  try {
    const auto measured = scanVaultUsage(folder);
    promise.setValue(co_await measured);
  } catch (...) {
    auto& cache = usageCache();
    // Another folder or a newer scan may have taken the entry meanwhile; a late failure must not
    // throw that one out.
    if (cache.measurement == promise.future()) cache = UsageCache();
    promise.setException(std::current_exception());
  }
}

QCoro::Task<VaultUsage> usageTask() {
  const std::optional<QString> folder = co_await currentVaultDir();
  if (!folder) throw VaultStateError(kUnavailable);
  auto& cache = usageCache();
  const auto now = engine::Clock::instance().now();
  // At exactly 60 s the entry still counts, at 61 s a new scan starts. Nothing is awaited between
  // this test and the new entry, so a second caller finds the running scan.
  if (!cache.measurement.isValid() || cache.folder != *folder || now - cache.startedAt > kCacheLifetime) {
    cache.folder = *folder;
    cache.startedAt = now;
    engine::Promise<VaultUsage> promise;
    cache.measurement = promise.future();
    measureIntoCache(*folder, promise);  // may fail at once and leave the cache
    co_return co_await promise.future();
  }
  const auto measurement = cache.measurement;
  co_return co_await measurement;
}

}  // namespace

namespace detail {

QStringList listVaultFiles(const QString& folder) {
  QStringList files;
  engine::UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) throw VaultStateError(kUnavailable);
    scanFailure("cannot open", QStringLiteral("vault folder"), errno);
  }
  collect(std::move(fd), QString(), files);
  return files;
}

VaultUsage measureVaultFiles(const QString& folder, const QStringList& files, const QString& dataDir,
                             const QString& thumbsDir, const QString& previewsDir) {
  VaultUsage usage;
  const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  for (const QString& file : files) {
    struct stat st {};
    qint64 size = 0;
    if (::lstat(QFile::encodeName(base + file).constData(), &st) == 0)
      size = st.st_size;
    else if (errno != ENOENT)  // a file that vanished counts nothing
      scanFailure("cannot read the size of", file, errno);
    // A file at the top has no slash and counts as index. Its `first` is empty and would equal an
    // empty folder name, hence the slash test in both conditions.
    const qsizetype slash = file.indexOf(QLatin1Char('/'));
    const QString first = slash < 0 ? QString() : file.left(slash);
    if (slash >= 0 && first == dataDir)
      usage.data += size;
    else if (slash >= 0 && (first == thumbsDir || first == previewsDir))
      usage.thumbs += size;
    else
      usage.index += size;
  }
  return usage;
}

}  // namespace detail

engine::Future<VaultUsage> scanVaultUsage(const QString& folder) { return engine::toFuture(scanTask(folder)); }

engine::Future<VaultUsage> vaultUsageBytes() { return engine::toFuture(usageTask()); }

}  // namespace orlimar
