#include "sync_transport/sync_remote.h"

#include "sync_transport/sync_download.h"
#include "sync_transport/sync_errors.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "engine/platform/paths.h"
#include "engine/platform/private_temporaries.h"

#include <limits>
#include <stdexcept>

namespace orlimar::sync {

bool isValidRemoteName(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/')) return false;
  for (const QChar c : path) {
    if (c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  }
  // Splitting keeps empty parts, so "a//b" and the trailing slash in "a/" both produce an empty
  // segment and are refused.
  for (const QStringView segment : QStringView(path).split(u'/')) {
    if (segment.isEmpty() || segment == u"." || segment == u"..") return false;
  }
  return true;
}

void validateRemoteName(const QString& path) {
  if (!isValidRemoteName(path)) throw InvalidRemoteName();
}

bool isTemporaryRemoteName(const QString& path) {
  // Without a slash lastIndexOf gives -1, so mid(0) takes the whole path. For "objects/.pvtmp-1"
  // the slash is at 7 and mid(8) leaves ".pvtmp-1".
  const QString name = path.mid(path.lastIndexOf(u'/') + 1);
  return name.startsWith(QStringLiteral(".pvtmp-")) || name.endsWith(QStringLiteral(".pvtmp"));
}

bool isSyncNamespace(const QString& value) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
  return pattern.match(value).hasMatch();
}

SyncBackend::SyncBackend(SyncLimits limits) : lifetime_(limits) {}
SyncBackend::~SyncBackend() = default;

// The chunk hook is copied now, so a later change does not reach this download. The two reporting
// lambdas look up their callback at each call, so a cleared callback goes quiet mid-transfer. They
// capture this, so the backend must outlive the download.
ResumableDownload SyncBackend::resumableDownload(const QString& path, const QString& localPath, std::int64_t maxBytes) {
  ResumableDownload download;
  download.path = path;
  download.destination = localPath;
  download.beforeChunk = beforeDownloadChunk_;
  download.onBytes = [this](std::int64_t n) {
    if (onTransfer_) onTransfer_(0, n);
  };
  download.onProgress = [this](const DownloadFileProgress& progress) {
    if (onDownloadProgress_) onDownloadProgress_(progress);
  };
  download.maxBytes = maxBytes;
  // Captures by value, because path is a reference that may be gone by the time the limit is hit.
  download.tooLarge = [path, maxBytes] { return std::make_exception_ptr(SyncObjectTooLarge(path, maxBytes)); };
  return download;
}

// Falls back on a full list(), so objectSizes() afterwards covers whatever list() recorded, not
// just the prefix.
QCoro::Task<QSet<QString>> SyncBackend::listPrefix(QString prefix) {
  const QSet<QString> all = co_await list();
  QSet<QString> out;
  for (const QString& path : all) {
    if (path.startsWith(prefix)) out.insert(path);
  }
  co_return out;
}

// By default there is no upload state to drop. Being a coroutine, it delivers a closed connection
// through the task, not as a throw from the call.
QCoro::Task<> SyncBackend::maintainUploads(QSet<QString>, QSet<QString>) {
  checkOpen();
  co_return;
}

QCoro::Task<QByteArray> SyncBackend::get(QString path) {
  checkOpen();
  // In a held folder of the private temporary root (0700), never in the
  // shared one; the sweep at start takes what a run left behind.
  const engine::OwnedTempFolder folder(QString::fromLatin1(engine::OwnedTempFolder::kSyncPrefix));
  const QString file = folder.filePath(QStringLiteral("object"));
  // Virtual, so get on a wrapper passes through that wrapper's own path mapping or gate. The
  // folder lives in the coroutine frame and outlasts both this await and the read below.
  co_await getToFile(path, file, kGetLimit);
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("sync read: cannot read the object");
  co_return in.readAll();
}

void SyncBackend::checkOpen() {
  // Asks lifetime() and not lifetime_, so a wrapper checks the backend at the bottom, the one that
  // close() really closes.
  if (lifetime().isClosed()) throw SyncConnectionClosed();
}

engine::Future<void> SyncBackend::cancelWith(std::optional<engine::Future<void>> other) {
  const engine::Future<void> own = lifetime().cancelled();
  // With no second future, an invalid one or the same one again, there is nothing to combine.
  if (!other || !other->isValid() || *other == own) return own;
  engine::Promise<void> first;
  const auto settle = [first] {
    // The lambda is not mutable, so its captured promise is const and a copy is needed to set the
    // value.
    engine::Promise<void> promise = first;
    promise.setValue();
  };
  own.then(nullptr, settle);
  other->then(nullptr, settle);
  return first.future();
}

void SyncBackend::clearCallbacks() {
  onTransfer_ = {};
  onUploadProgress_ = {};
  onDownloadProgress_ = {};
  beforeUploadChunk_ = {};
  beforeDownloadChunk_ = {};
  objectSizes_.clear();
}

void SyncBackend::close() {
  // The lifetime closes while the callbacks are still set; they are dropped only afterwards.
  lifetime_.close();
  clearCallbacks();
}

// Namespace wrapper.

NamespacedSyncBackend::NamespacedSyncBackend(std::shared_ptr<SyncBackend> inner, QString ns)
    : inner_(std::move(inner)), namespace_(std::move(ns)) {
  // Checks the member, because ns has already been moved from.
  if (!isSyncNamespace(namespace_)) {
    throw std::invalid_argument("invalid sync namespace (namespace): " + namespace_.toStdString());
  }
}

// Validates before prefixing, so a name such as "../x" cannot climb out of the namespace. Called
// inside the coroutines below, its exception arrives through their task and the inner backend is
// never called.
QString NamespacedSyncBackend::remote(const QString& path) const {
  validateRemoteName(path);
  return namespace_ + u'/' + path;
}

QCoro::Task<> NamespacedSyncBackend::test() { co_await inner_->test(); }

QCoro::Task<QSet<QString>> NamespacedSyncBackend::list() {
  // The slash is part of the match; without it a sibling folder whose name merely begins with the
  // namespace would match too.
  const QString prefix = namespace_ + u'/';
  const QSet<QString> listed = co_await inner_->listPrefix(prefix);
  QSet<QString> out;
  out.reserve(listed.size());
  for (const QString& path : listed) {
    // The length test drops an entry equal to the bare prefix, which would otherwise become an
    // empty name.
    if (path.startsWith(prefix) && path.size() > prefix.size()) out.insert(path.mid(prefix.size()));
  }
  co_return out;
}

QCoro::Task<> NamespacedSyncBackend::put(QString path, QByteArray bytes) {
  const QString target = remote(path);
  co_await inner_->put(target, std::move(bytes));
}

QCoro::Task<> NamespacedSyncBackend::putFile(QString path, QString localPath) {
  const QString target = remote(path);
  co_await inner_->putFile(target, std::move(localPath));
}

QCoro::Task<> NamespacedSyncBackend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  const QString target = remote(path);
  co_await inner_->getToFile(target, std::move(localPath), maxBytes);
}

QCoro::Task<> NamespacedSyncBackend::remove(QString path) {
  const QString target = remote(path);
  co_await inner_->remove(target);
}

QCoro::Task<> NamespacedSyncBackend::maintainUploads(QSet<QString> local, QSet<QString> remoteSet) {
  QSet<QString> mappedLocal;
  QSet<QString> mappedRemote;
  mappedLocal.reserve(local.size());
  mappedRemote.reserve(remoteSet.size());
  // A single invalid name in either set throws here, before the inner backend sees any of them.
  for (const QString& path : local) mappedLocal.insert(remote(path));
  for (const QString& path : remoteSet) mappedRemote.insert(remote(path));
  co_await inner_->maintainUploads(std::move(mappedLocal), std::move(mappedRemote));
}

void NamespacedSyncBackend::close() { inner_->close(); }

// The inner sizes may cover other namespaces as well, so they are filtered and stripped to give
// the same keys as list().
ObjectSizes NamespacedSyncBackend::objectSizes() const {
  const QString prefix = namespace_ + u'/';
  ObjectSizes out;
  const ObjectSizes all = inner_->objectSizes();
  out.reserve(all.size());
  for (auto it = all.cbegin(); it != all.cend(); ++it) {
    if (it.key().startsWith(prefix)) out.insert(it.key().mid(prefix.size()), it.value());
  }
  return out;
}

// Network wrapper.

NetworkSyncBackend::NetworkSyncBackend(std::shared_ptr<NamespacedSyncBackend> inner, ChunkHook gate)
    : inner_(std::move(inner)), gate_(std::move(gate)) {
  // Set through the namespace wrapper, which forwards both hooks to the backend it wraps.
  inner_->setBeforeUploadChunk(gate_);
  inner_->setBeforeDownloadChunk(gate_);
}

// An empty gate lets everything through. If the gate's future fails, the await throws and the
// calling operation ends before it touches the inner backend.
QCoro::Task<> NetworkSyncBackend::pass() {
  if (!gate_) co_return;
  const engine::Future<void> open = gate_();
  co_await open;
}

QCoro::Task<> NetworkSyncBackend::test() {
  co_await pass();
  co_await inner_->test();
}

QCoro::Task<QSet<QString>> NetworkSyncBackend::list() {
  co_await pass();
  co_return co_await inner_->list();
}

QCoro::Task<QSet<QString>> NetworkSyncBackend::listPrefix(QString prefix) {
  co_await pass();
  co_return co_await inner_->listPrefix(std::move(prefix));
}

QCoro::Task<> NetworkSyncBackend::put(QString path, QByteArray bytes) {
  co_await pass();
  co_await inner_->put(std::move(path), std::move(bytes));
}

QCoro::Task<> NetworkSyncBackend::putFile(QString path, QString localPath) {
  co_await pass();
  co_await inner_->putFile(std::move(path), std::move(localPath));
}

QCoro::Task<> NetworkSyncBackend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  co_await pass();
  co_await inner_->getToFile(std::move(path), std::move(localPath), maxBytes);
}

QCoro::Task<> NetworkSyncBackend::remove(QString path) {
  co_await pass();
  co_await inner_->remove(std::move(path));
}

QCoro::Task<> NetworkSyncBackend::maintainUploads(QSet<QString> local, QSet<QString> remote) {
  co_await pass();
  co_await inner_->maintainUploads(std::move(local), std::move(remote));
}

// gate_ stays set, so a list() started after closing still awaits the gate before the closed
// connection is reported.
void NetworkSyncBackend::close() { inner_->close(); }

// Stand-in while credentials must be restored.

QCoro::Task<> CredentialUnavailableBackend::test() {
  std::rethrow_exception(error_);
  // Never reached, but it makes the function a coroutine, so the error is stored in the task and
  // not thrown at the call. The same holds for the operations below. error_ must not be null,
  // since rethrowing a null exception_ptr is undefined.
  co_return;
}
QCoro::Task<QSet<QString>> CredentialUnavailableBackend::list() {
  std::rethrow_exception(error_);
  co_return {};
}
QCoro::Task<> CredentialUnavailableBackend::put(QString, QByteArray) {
  std::rethrow_exception(error_);
  co_return;
}
QCoro::Task<> CredentialUnavailableBackend::putFile(QString, QString) {
  std::rethrow_exception(error_);
  co_return;
}
QCoro::Task<> CredentialUnavailableBackend::getToFile(QString, QString, std::int64_t) {
  std::rethrow_exception(error_);
  co_return;
}
QCoro::Task<> CredentialUnavailableBackend::remove(QString) {
  std::rethrow_exception(error_);
  co_return;
}
QCoro::Task<> CredentialUnavailableBackend::maintainUploads(QSet<QString>, QSet<QString>) {
  std::rethrow_exception(error_);
  co_return;
}

// No paths give 0, which is a known total, while a single unknown size makes the whole result
// unknown.
std::optional<std::int64_t> cloudFileBytes(const QSet<QString>& paths, const ObjectSizes& sizes,
                                           bool reportsObjectSizes) {
  if (!reportsObjectSizes) return std::nullopt;
  std::int64_t total = 0;
  for (const QString& path : paths) {
    const auto it = sizes.constFind(path);
    if (it == sizes.cend() || !it.value() || *it.value() < 0) return std::nullopt;
    // Compares before adding, since signed overflow is undefined. With total 3 and a size of the
    // maximum, the maximum exceeds maximum - 3, so the result is nothing.
    if (*it.value() > std::numeric_limits<std::int64_t>::max() - total) return std::nullopt;
    total += *it.value();
  }
  return total;
}

}  // namespace orlimar::sync
