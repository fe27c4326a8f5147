#include "sync_transport/sync_download.h"

#include "sync_transport/sha256.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_transfer.h"
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <list>
#include <set>
#include <utility>

namespace orlimar::sync {

namespace download {

constexpr qint64 kMetaLimit = 2'097'152;
constexpr qint64 kRecordAgeMs = 604'800'000;
constexpr std::chrono::milliseconds kSweepEvery = std::chrono::hours(1);
constexpr std::chrono::milliseconds kReportEvery{250};
constexpr int kSweptLimit = 128;

// Downloads running now (by base), and when each folder was last swept.
std::set<QString>& activeBases() {
  static std::set<QString> active;
  return active;
}
std::list<std::pair<QString, std::chrono::milliseconds>>& sweptFolders() {
  static std::list<std::pair<QString, std::chrono::milliseconds>> swept;
  return swept;
}

bool isStrongEtag(const QString& value) {
  if (value.size() < 3 || !value.startsWith(u'"') || !value.endsWith(u'"')) return false;
  for (qsizetype i = 1; i + 1 < value.size(); ++i) {
    const QChar c = value[i];
    if (c == u'"' || c == u'\r' || c == u'\n') return false;
  }
  return true;
}

bool isInteger(const QJsonValue& value) { return value.isDouble() && value.toDouble() == double(value.toInteger()); }

qint64 nowMs() { return engine::Clock::instance().wallNow().toMSecsSinceEpoch(); }

void removeIfExists(const QString& path) {
  std::error_code ignored;
  std::filesystem::remove(path.toStdString(), ignored);
}

void renameOver(const QString& from, const QString& to) {
  std::filesystem::rename(from.toStdString(), to.toStdString());
}

void writeRecord(const QString& next, const QString& meta, const QJsonObject& record) {
  QFile out(next);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw std::runtime_error("download record not writable");
  const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Compact);
  if (out.write(bytes) != bytes.size() || !out.flush()) throw std::runtime_error("download record not writable");
  out.close();
  renameOver(next, meta);
}

// Verifies the kept bytes segment by segment; the number of good bytes (0
// when the record cannot be used).
QCoro::Task<qint64> verifiedPrefix(const QJsonObject& record, const QString& dataPath, const ChunkHook& hook) {
  const qint64 dataSize = QFileInfo(dataPath).size();
  QFile data(dataPath);
  if (!data.open(QIODevice::ReadOnly)) co_return 0;
  Sha256 hash;
  qint64 position = 0;
  const QJsonArray segments = record.value(QStringLiteral("segments")).toArray();
  for (const QJsonValue& segment : segments) {
    co_await passHook(hook);
    const QJsonObject object = segment.toObject();
    const QJsonValue length = object.value(QStringLiteral("length"));
    const QJsonValue digest = object.value(QStringLiteral("sha256"));
    if (!segment.isObject() || !isInteger(length) || length.toInteger() < 1 || length.toInteger() > kDownloadSegment ||
        !digest.isString() || position + length.toInteger() > dataSize) {
      co_return 0;
    }
    if (!data.seek(position)) co_return 0;
    qint64 left = length.toInteger();
    while (left > 0) {
      const QByteArray piece = data.read(std::min<qint64>(left, 1 << 20));
      if (piece.isEmpty()) co_return 0;
      hash.add(piece);
      left -= piece.size();
    }
    if (QString::fromLatin1(hash.hexAndReset()) != digest.toString()) co_return 0;
    position += length.toInteger();
  }
  co_return position;
}

QCoro::Task<> sweep(const QString& folder) {
  const auto now = engine::Clock::instance().now();
  auto& swept = sweptFolders();
  const auto known = std::find_if(swept.begin(), swept.end(), [&](const auto& entry) { return entry.first == folder; });
  if (known != swept.end()) {
    if (now - known->second < kSweepEvery) co_return;
    known->second = now;
  } else {
    if (int(swept.size()) >= kSweptLimit) swept.pop_front();
    swept.emplace_back(folder, now);
  }
  static const QRegularExpression partial(
      QStringLiteral("^(.*/\\.pvtmp-download-[0-9a-f]{64})\\.(data|meta|meta-next)\\.pvtmp$"));
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  const qint64 wallNow = nowMs();
  for (const QFileInfo& entry : entries) {
    const QString path = entry.absoluteFilePath();
    const auto match = partial.match(path);
    if (!match.hasMatch()) continue;
    const QString base = match.captured(1);
    if (activeBases().count(base)) continue;
    const engine::Future<void> held = UploadJournal::synchronized(base, [base, path, wallNow] {
      const QFileInfo fresh(path);
      if (!activeBases().count(base) && fresh.isFile() &&
          wallNow - fresh.lastModified().toMSecsSinceEpoch() > kRecordAgeMs)
        removeIfExists(path);
      return engine::makeReadyFuture();
    });
    co_await held;
  }
}

struct ActiveBase {
  explicit ActiveBase(QString b) : base(std::move(b)) { activeBases().insert(base); }
  ~ActiveBase() { activeBases().erase(base); }
  QString base;
};

struct Attempt {
  Attempt(const ResumableDownload& job, const QString& base)
      : job(job),
        data(base + QStringLiteral(".data.pvtmp")),
        meta(base + QStringLiteral(".meta.pvtmp")),
        next(base + QStringLiteral(".meta-next.pvtmp")) {}
  const ResumableDownload& job;
  QString data, meta, next;
  std::optional<QJsonObject> record;
  qint64 offset = 0;
  // While receiving.
  std::optional<qint64> total;
  bool resumed = false;
  Sha256 hash;
  qint64 segment = 0;
  QFile file;

  void report(qint64 count) const {
    if (total && job.onProgress) job.onProgress(DownloadFileProgress{count, *total, resumed});
  }
  void save() const { writeRecord(next, meta, *record); }
  // Closes the current segment into the record.
  void checkpoint() {
    if (!record || !file.isOpen() || segment == 0) return;
    if (!file.flush()) throw std::runtime_error("download data not writable");
    QJsonArray segments = record->value(QStringLiteral("segments")).toArray();
    segments.append(QJsonObject{{QStringLiteral("length"), segment},
                                {QStringLiteral("sha256"), QString::fromLatin1(hash.hexAndReset())}});
    record->insert(QStringLiteral("segments"), segments);
    segment = 0;
    save();
  }

  void discard() {
    removeIfExists(data);
    removeIfExists(meta);
    removeIfExists(next);
  }
  [[noreturn]] void failTooLarge() {
    discard();
    std::rethrow_exception(job.tooLarge());
  }

  QCoro::Task<> resumeCheck() {
    QFile metaFile(meta);
    if (metaFile.exists() && metaFile.size() < kMetaLimit && metaFile.open(QIODevice::ReadOnly)) {
      const QJsonDocument doc = QJsonDocument::fromJson(metaFile.readAll());
      metaFile.close();
      const QJsonObject object = doc.object();
      const qint64 dataSize = QFileInfo::exists(data) ? QFileInfo(data).size() : -1;
      const qint64 age = nowMs() - object.value(QStringLiteral("created")).toInteger();
      if (doc.isObject() && isInteger(object.value(QStringLiteral("v"))) &&
          object.value(QStringLiteral("v")).toInteger() == 1 &&
          isStrongEtag(object.value(QStringLiteral("etag")).toString()) &&
          isInteger(object.value(QStringLiteral("total"))) && isInteger(object.value(QStringLiteral("created"))) &&
          object.value(QStringLiteral("segments")).isArray() && dataSize >= 1 &&
          dataSize < object.value(QStringLiteral("total")).toInteger() && age >= 0 && age < kRecordAgeMs) {
        const qint64 good = co_await verifiedPrefix(object, data, job.beforeChunk);
        if (good >= 1) {
          std::filesystem::resize_file(data.toStdString(), std::uintmax_t(good));
          offset = good;
          record = object;
        }
      }
    }
    if (!record) discard();
  }
};

}  // namespace download

using namespace download;

QString downloadBase(const QString& folder, const QString& scope, const QString& path) {
  return folder + QStringLiteral("/.pvtmp-download-") + uploadScope(QJsonArray{scope, path});
}

QCoro::Task<> ResumableDownload::run() {
  const QString folder = QFileInfo(destination).absolutePath();
  if (!QDir().mkpath(folder)) throw std::runtime_error("download folder not writable");
  const QString base = downloadBase(folder, scope, path);
  co_await sweep(folder);
  // Attempts for one object run one after another, under the same per-key
  // lock as upload checkpoints (their keys cannot collide).
  const engine::Future<void> attempt =
      UploadJournal::synchronized(base, [this, base] { return engine::toFuture(runAttempt(base)); });
  co_await attempt;
}

QCoro::Task<> ResumableDownload::runAttempt(QString base) {
  const ActiveBase active(base);

  Attempt at(*this, base);
  co_await at.resumeCheck();

  std::shared_ptr<HttpExchange> response;
  for (int attempt = 0;; ++attempt) {
    co_await passHook(beforeChunk);
    if (at.record && maxBytes < at.record->value(QStringLiteral("total")).toInteger()) at.failTooLarge();
    HttpHeaders headers{{"Accept-Encoding", "identity"}};
    if (at.offset >= 1) {
      const QByteArray tag = at.record->value(QStringLiteral("etag")).toString().toUtf8();
      headers.append({"Range", "bytes=" + QByteArray::number(at.offset) + "-"});
      headers.append({"If-Range", tag});
      headers.append({"If-Match", tag});
    }
    try {
      response = co_await request(headers);
    } catch (const HttpTransportError&) {
      throw DownloadFailure(interrupted);
    }
    const int status = response->status();
    if ((status == 412 || status == 416) && at.offset >= 1 && attempt == 0) {
      response->cancel();
      at.discard();
      at.record.reset();
      at.offset = 0;
      continue;
    }
    break;
  }

  const int status = response->status();
  if (status != 200 && status != 206) {
    response->cancel();
    if (status == 404 || status == 410) at.discard();
    throw DownloadFailure(QStringLiteral("HTTP ") + QString::number(status));
  }
  if (const auto encoding = response->header("content-encoding");
      encoding && encoding->trimmed().compare("identity", Qt::CaseInsensitive) != 0) {
    response->cancel();
    at.discard();
    throw DownloadFailure(QStringLiteral("unexpected content encoding"));
  }
  std::optional<qint64> total;
  if (status == 206) {
    static const QRegularExpression rangePattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const auto match = rangePattern.match(QString::fromLatin1(response->header("content-range").value_or("")));
    const qint64 recordTotal = at.record ? at.record->value(QStringLiteral("total")).toInteger() : -1;
    const auto etag = response->header("etag");
    const bool ok = match.hasMatch() && at.offset >= 1 && at.record && match.captured(1).toLongLong() == at.offset &&
                    match.captured(3).toLongLong() == recordTotal &&
                    match.captured(2).toLongLong() == recordTotal - 1 && etag &&
                    isStrongEtag(QString::fromLatin1(*etag)) &&
                    QString::fromLatin1(*etag) == at.record->value(QStringLiteral("etag")).toString() &&
                    (!response->contentLength() || *response->contentLength() == recordTotal - at.offset);
    if (!ok) {
      response->cancel();
      at.discard();
      throw DownloadFailure(QStringLiteral("invalid range or changed object"));
    }
    total = recordTotal;
  } else {
    at.discard();
    total = response->contentLength();
    const QString etag = QString::fromLatin1(response->header("etag").value_or(""));
    at.record.reset();
    if (isStrongEtag(etag) && total) {
      at.record = QJsonObject{{QStringLiteral("v"), 1},
                              {QStringLiteral("etag"), etag},
                              {QStringLiteral("total"), *total},
                              {QStringLiteral("created"), nowMs()},
                              {QStringLiteral("segments"), QJsonArray()}};
    }
    at.offset = 0;
  }
  if (total && maxBytes < *total) {
    response->cancel();
    at.failTooLarge();
  }

  // Receiving.
  at.total = total;
  at.resumed = at.offset >= 1;
  at.file.setFileName(at.data);
  qint64 received = at.offset;
  std::exception_ptr failure;
  bool discarding = false;
  try {
    at.report(at.offset);
    if (at.record) at.save();
    const QIODevice::OpenMode mode =
        at.offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append;
    // Only this user reads what comes down, as every file of a vault.
    if (!at.file.open(mode | QIODevice::Unbuffered, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
      throw std::runtime_error("download data not writable");
    auto lastReport = engine::Clock::instance().now();
    while (true) {
      const auto chunk = co_await response->next(4 << 20);
      if (!chunk) break;
      co_await passHook(beforeChunk);
      if (received + chunk->size() > maxBytes) {
        discarding = true;
        std::rethrow_exception(tooLarge());
      }
      if (at.total && received + chunk->size() > *at.total) {
        discarding = true;
        throw DownloadFailure(QStringLiteral("response exceeds declared length"));
      }
      qsizetype from = 0;
      while (from < chunk->size()) {
        const qsizetype piece = qsizetype(std::min<qint64>(chunk->size() - from, kDownloadSegment - at.segment));
        const QByteArrayView bytes(chunk->constData() + from, piece);
        if (at.file.write(bytes.data(), bytes.size()) != bytes.size())
          throw std::runtime_error("download data not writable");
        received += piece;
        at.segment += piece;
        if (at.record) at.hash.add(bytes);
        from += piece;
        if (at.segment == kDownloadSegment) {
          if (at.record)
            at.checkpoint();
          else
            at.segment = 0;
        }
      }
      if (onBytes) onBytes(chunk->size());
      const auto now = engine::Clock::instance().now();
      if (now - lastReport >= kReportEvery) {
        at.report(received);
        lastReport = now;
      }
    }
    if (at.total && received != *at.total) throw DownloadFailure(QStringLiteral("incomplete response"));
    at.file.close();
    co_await passHook(beforeChunk);
    renameOver(at.data, destination);
    at.report(received);
    removeIfExists(at.meta);
  } catch (const HttpTransportError&) {
    failure = std::make_exception_ptr(DownloadFailure(interrupted));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (!at.record) at.discard();
    co_return;
  }
  response->cancel();
  if (!discarding) {
    try {
      at.checkpoint();
    } catch (...) {}  // the failure is rethrown below; a lost checkpoint resumes earlier
    if (at.file.isOpen()) at.report(received);
  }
  at.file.close();
  if (!at.record || discarding) at.discard();
  std::rethrow_exception(failure);
}

}  // namespace orlimar::sync
