/*
 * Answers iCloud requests from the local file system alone. handleICloudCall extracts the path
 * once, returns the fixed answers directly, and passes lookups that touch the disk to onPool,
 * awaiting the result. Those lambdas hold their own copy of the path, so they do not depend on the
 * coroutine's frame. Failures travel in two forms: a thrown PlatformException, or an ordinary
 * value holding a code or an error report.
 */
#include "window/icloud_channel.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"

namespace orlimar {

namespace {

using engine::Value;

const QString kCocoa = icloud_channel::domain::cocoa.toString();
const QString kPosix = icloud_channel::domain::posix.toString();
// The codes a Mac answers for a file that does not exist and for an item
// that is not in iCloud.
constexpr int kNoSuchFile = 260;
constexpr int kUbiquitousFileUnavailable = 4353;

Value errorReport(const QString& domain, int code) {
  return Value::map(
      {{icloud_channel::key::errors,
        Value::list({Value::map({{icloud_channel::key::domain, domain}, {icloud_channel::key::systemCode, code}})})}});
}

Value codeMap(QStringView code) { return Value::map({{icloud_channel::key::code, code}}); }

// One non-string key rejects the whole map, even when "path" itself is a string. An empty string
// still passes as a path, so callers must cope with it.
std::optional<QString> pathOf(const Value& args) {
  if (!args.isMap()) return std::nullopt;
  for (const auto& entry : args.toMap())
    if (!entry.first.isString()) return std::nullopt;
  const Value* path = args.find(icloud_channel::key::path);
  if (!path || !path->isString()) return std::nullopt;
  return path->toString();
}

// lstat of the path: none when it exists, else errno.
std::optional<int> lstatError(const QString& path) {
  struct stat st {};
  const QByteArray native = path.toUtf8();
  // A NUL would end the C string early, and lstat would look at another path: "/tmp/a", NUL, "b"
  // would be read as "/tmp/a". Such a path is treated as absent.
  if (native.contains('\0')) return ENOENT;
  return ::lstat(native.constData(), &st) == 0 ? std::nullopt : std::optional<int>(errno);
}

// stat follows symbolic links, unlike lstatError: a link whose target is gone does not exist here,
// yet downloadStatus calls it ready.
bool exists(const QString& path) {
  struct stat st {};
  const QByteArray native = path.toUtf8();
  return !native.contains('\0') && ::stat(native.constData(), &st) == 0;
}

Value downloadStatus(const QString& path) {
  const std::optional<int> error = lstatError(path);
  if (!error) return Value::map({{icloud_channel::key::ready, true}});  // a plain local file
  // ENOTDIR means that a parent in the path is not a folder, so the item cannot exist either.
  // Other errors, such as EACCES, leave that open and are reported with their errno.
  if (*error == ENOENT || *error == ENOTDIR) return Value::map({{icloud_channel::key::ready, false}});
  return errorReport(kPosix, *error);
}

// Read permission lets the names be listed, execute permission lets the entries be reached; the
// walk's lstat calls need both.
bool listable(const QString& path) {
  const QFileInfo info(path);
  return !path.contains(QChar(0)) && info.isDir() && info.isReadable() && info.isExecutable();
}

engine::Future<Value> onPool(std::function<Value()> work) {
  return engine::runOn(*QThreadPool::globalInstance(), std::move(work));
}

engine::PlatformException invalidPath() {
  return engine::PlatformException(icloud_channel::code::invalidPath.toString(), QString());
}

}  // namespace

Value icloudDownloadState(const QString& path, int maxEntries) {
  const Value missing = Value::map(
      {{icloud_channel::key::pending, -1}, {icloud_channel::key::ready, 0}, {icloud_channel::key::bytes, 0}});
  if (!listable(path)) return missing;
  qint64 ready = 0;
  qint64 bytes = 0;
  bool incomplete = false;
  int seen = 0;
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    // Exactly maxEntries entries get through: with a limit of 5, the sixth stops the walk. The
    // counts so far are still returned, with pending -1.
    if (++seen > maxEntries) {
      incomplete = true;
      break;
    }
    const QString entry = it.next();
    struct stat st {};
    // An entry may vanish between being listed and this call; it makes the result incomplete, but
    // the walk goes on.
    if (::lstat(QFile::encodeName(entry).constData(), &st) != 0) {
      incomplete = true;
      continue;
    }
    // Folders and links were counted in seen but stop here, so they use up the limit without
    // adding to ready or bytes.
    if (!S_ISREG(st.st_mode)) continue;
    ++ready;
    bytes += qint64(st.st_size);
  }
  return Value::map({{icloud_channel::key::pending, incomplete ? -1 : 0},
                     {icloud_channel::key::ready, ready},
                     {icloud_channel::key::bytes, bytes}});
}

QCoro::Task<Value> handleICloudCall(engine::MethodCall call) {
  const QString& method = call.method;
  // Parsed once but judged per method, because a missing path is an answer for some and an error
  // for others.
  const std::optional<QString> path = pathOf(call.arguments);

  if (method == icloud_channel::method::containerDir) co_return Value();
  if (method == icloud_channel::method::isUploaded) co_return Value(false);
  if (method == icloud_channel::method::isDownloaded) {
    if (!path) co_return Value(true);
    const engine::Future<Value> work = onPool([p = *path] { return Value(exists(p)); });
    co_return co_await work;
  }
  if (method == icloud_channel::method::download) {
    if (!path) throw invalidPath();
    const engine::Future<Value> work =
        onPool([p = *path] { return errorReport(kCocoa, exists(p) ? kUbiquitousFileUnavailable : kNoSuchFile); });
    // The pool only chooses the error code; the exception is thrown here, after the await, whether
    // or not the file exists.
    const Value report = co_await work;
    throw engine::PlatformException(icloud_channel::code::downloadFailed.toString(), QString(), report);
  }
  if (method == icloud_channel::method::downloadAll) co_return Value();
  if (method == icloud_channel::method::downloadFolderChanges) {
    // An empty path also fails the "/" test, so it needs no check of its own.
    if (!path || !path->startsWith(u'/') || path->contains(QChar(0))) throw invalidPath();
    // Only placeholder files of the operation log would be requested, and a
    // file here always has its contents.
    co_return Value();
  }
  if (method == icloud_channel::method::downloadState) {
    if (!path) throw invalidPath();
    const engine::Future<Value> work = onPool([p = *path] { return icloudDownloadState(p); });
    co_return co_await work;
  }
  if (method == icloud_channel::method::downloadStatus) {
    if (!path) co_return codeMap(icloud_channel::code::invalidPath);
    const engine::Future<Value> work = onPool([p = *path] { return downloadStatus(p); });
    co_return co_await work;
  }
  if (method == icloud_channel::method::syncError) {
    if (!path) co_return codeMap(icloud_channel::code::invalidPath);
    const Value& required = call.arguments[icloud_channel::key::required];
    // Decided before the disk is looked at, so even an absent folder answers accountUnavailable. A
    // missing or non-boolean "required" counts as false.
    if (required.isBool() && required.toBool()) co_return codeMap(icloud_channel::code::accountUnavailable);
    // No item here carries an upload or download error; a folder that
    // cannot be listed is reported as such.
    const engine::Future<Value> work =
        onPool([p = *path] { return listable(p) ? Value() : codeMap(icloud_channel::code::unavailable); });
    co_return co_await work;
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
