/*
 * Fetches model files over HTTP and manages the cache folder they live in. A request for the
 * missing files goes through mirror selection, where every URL is probed at once and then tried in
 * order of latency, each attempt being a full single-URL download. Attempts for one file share the
 * same partial file on disk, so a later mirror can continue what an earlier one left. Size limits
 * are applied before and during the transfer, and the digest over the complete file decides at the
 * end whether it is moved to its final name. Code that asks whether the files are present relies
 * on that last step.
 */
#include "vsearch/text_model_download.h"

#include "engine/async/clock.h"
#include "engine/async/combinators.h"
#include "engine/platform/paths.h"
#include "sync_transport/sha256.h"
#include "sync_transport/sync_session.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>

namespace orlimar {

// The digests pin the published files; the sizes are theirs too and cap every download.
const ModelSource kTextModelSource{QStringLiteral("siglip2_b16_text_int8.onnx"), QStringLiteral("text_model_int8.onnx"),
                                   283438275, QString()};
const ModelSource kTokenizerSource{QStringLiteral("siglip2_tokenizer.json"), QStringLiteral("tokenizer.json"), 34363039,
                                   QString()};

namespace {

constexpr int kMaxRedirects = 5;
constexpr qint64 kDigestChunk = 1 << 20;

// Only lower case is accepted, because the digest is later compared as a plain string.
bool isSha256Hex(const QString& text) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  return hex.match(text).hasMatch();
}

// Closes the session however the exchange ends.
struct SessionCloser {
  std::shared_ptr<sync::HttpSession> session;
  ~SessionCloser() { session->close(); }
};

// GET url, following at most five redirects; a redirect may not leave https.
QCoro::Task<std::shared_ptr<sync::HttpExchange>> getFollowingRedirects(std::shared_ptr<sync::HttpSession> session,
                                                                       QUrl url, sync::HttpHeaders headers) {
  // hop counts the redirects already followed. With hop at 5, the sixth response is returned even
  // if it is another redirect; both callers then treat its 3xx status as a failure.
  for (int hop = 0;; ++hop) {
    sync::HttpRequestSpec spec{"GET", url};
    // The headers are set again on each hop, so a Range request still asks for the same bytes at
    // the final address.
    spec.headers = headers;
    auto sending = session->send(std::move(spec));
    auto exchange = co_await std::move(sending);
    const int status = exchange->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = exchange->header("location");
    if (!redirect || !location || hop >= kMaxRedirects) co_return exchange;
    exchange->cancel();
    // Location may be relative: "/b/file" keeps the scheme and host of the current URL.
    const QUrl next = url.resolved(QUrl::fromEncoded(*location));
    // The test uses the URL of the current hop, not the first one, so a chain that moves from http
    // to https cannot go back.
    if (!next.isValid() || (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) ||
        (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http")))
      throw ModelDownloadError(QStringLiteral("下载失败 HTTP %1").arg(status), url.toString(QUrl::RemoveUserInfo));
    url = next;
  }
}

// "bytes <first>-<last>/<total>" → (first, last, total or -1 for "*").
std::optional<std::tuple<qint64, qint64, qint64>> parseContentRange(const QByteArray& value) {
  static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
  const auto m = form.match(QString::fromLatin1(value.trimmed()));
  if (!m.hasMatch()) return std::nullopt;
  bool ok1 = false, ok2 = false;
  const qint64 first = m.captured(1).toLongLong(&ok1);
  const qint64 last = m.captured(2).toLongLong(&ok2);
  if (!ok1 || !ok2 || last < first) return std::nullopt;
  const qint64 total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong();
  return std::tuple{first, last, total};
}

// SHA-256 of the whole file, read in chunks on a pool thread.
QCoro::Task<QString> fileSha256(QString path) {
  // The work runs off the UI thread and holds one chunk of 1 MiB at a time; a file of 283438275
  // bytes takes 271 reads. A file that cannot be opened or read gives an empty string, which
  // cannot equal a 64-digit digest and so counts as a mismatch.
  QFuture<QString> running = QtConcurrent::run([path]() -> QString {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    sync::Sha256 sha;
    while (!file.atEnd()) {
      const QByteArray chunk = file.read(kDigestChunk);
      if (chunk.isEmpty() && file.error() != QFile::NoError) return {};
      sha.add(chunk);
    }
    return QString::fromLatin1(sha.hexAndReset());
  });
  const QString digest = co_await running;
  co_return digest;
}

void renameOver(const QString& from, const QString& to) {
  // On POSIX systems std::rename replaces an existing target in one step, while QFile::rename
  // refuses one. The partial file sits in the same folder as its target, so the move stays within
  // one directory.
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    throw std::runtime_error("cannot move the downloaded model into place");
}

QCoro::Task<> downloadModelTask(std::function<void(ModelDownloadProgress)> onProgress, QString expected, QString file,
                                QString url, qint64 cap) {
  // Checked before the folder is made or a connection opened, so a file that could not be verified
  // is not fetched at all.
  if (!isSha256Hex(expected)) throw std::invalid_argument("no pinned digest for this model");
  QDir().mkpath(QFileInfo(file).absolutePath());
  const QString part = file + QStringLiteral(".part");
  qint64 existing = QFileInfo(part).isFile() ? QFileInfo(part).size() : 0;
  // A partial file that already holds the whole file (the rename was cut off) or more than it can.
  if (cap > 0 && existing >= cap) {
    QString actual;
    // Only an exact size match is worth hashing. A larger file leaves actual empty, fails the
    // comparison below and is deleted. Resuming a complete file would not work either, since the
    // range would start past its last byte.
    if (existing == cap) actual = co_await fileSha256(part);
    if (actual == expected) {
      renameOver(part, file);
      co_return;
    }
    QFile::remove(part);
    existing = 0;
  }

  auto session = std::make_shared<sync::HttpSession>();
  SessionCloser closer{session};
  sync::HttpHeaders headers;
  // Byte positions start at 0, so with 1000 bytes on disk "bytes=1000-" asks for the first one
  // still missing.
  if (existing > 0) headers.append({QByteArray("range"), "bytes=" + QByteArray::number(existing) + "-"});
  const QUrl target(url);
  // Errors carry this form of the URL, without credentials or query string.
  const QString shown = target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
  auto getting = getFollowingRedirects(session, target, headers);
  auto exchange = co_await std::move(getting);
  const int status = exchange->status();
  if (status == 416 && existing > 0) QFile::remove(part);  // the partial file does not fit the published one
  if (status != 200 && status != 206) throw ModelDownloadError(QStringLiteral("下载失败 HTTP %1").arg(status), shown);

  // A server may ignore the range and answer 200 with the whole file. That is not a resume: the
  // partial file is then replaced, as appending would duplicate its start.
  const bool resume = existing >= 1 && status == 206;
  const std::optional<qint64> length = exchange->contentLength();
  if (resume) {
    const auto range = parseContentRange(exchange->header("content-range").value_or(QByteArray()));
    // The reply must start where the partial file ends, run to the end of the file, and have a
    // length that agrees with its range. With 1000 bytes on disk, "bytes 1000-4999/5000" and a
    // length of 4000 pass; a start at 900 is refused, because appending it would repeat 100 bytes.
    // An unknown total or a missing length skips its own check only.
    const bool continues = range && std::get<0>(*range) == existing &&
                           (std::get<2>(*range) < 0 || std::get<1>(*range) + 1 == std::get<2>(*range)) &&
                           (!length || *length == std::get<1>(*range) - std::get<0>(*range) + 1);
    if (!continues) {
      QFile::remove(part);
      throw ModelDownloadError(QStringLiteral("下载失败 Content-Range 不符"), shown);
    }
  }
  // Content-Length covers this reply alone, so a resumed 4000 plus the 1000 bytes on disk makes
  // 5000.
  const qint64 total = length ? *length + (resume ? existing : 0) : 0;
  if (cap > 0 && total > cap) {
    QFile::remove(part);
    throw ModelDownloadError(QStringLiteral("下载失败 模型超出大小上限"), shown);
  }

  QFile out(part);
  if (!resume) QFile::remove(part);
  if (!out.open(resume ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write the partial model file");
  qint64 received = resume ? existing : 0;
  for (;;) {
    auto reading = exchange->next();
    std::optional<QByteArray> chunk = co_await std::move(reading);
    if (!chunk) break;
    // Tested again for each chunk, since the length may be missing or not match the body, and
    // before the write, so the file does not grow past the cap.
    if (cap > 0 && received + chunk->size() > cap) {
      out.close();
      QFile::remove(part);
      throw ModelDownloadError(QStringLiteral("下载失败 模型超出大小上限"), shown);
    }
    if (out.write(*chunk) != chunk->size()) throw std::runtime_error("cannot write the partial model file");
    received += chunk->size();
    if (onProgress) onProgress({received, total});
  }
  // QFile buffers writes, so a full disk may show up only here. The file is then closed before
  // hashing opens it again by path.
  if (!out.flush()) throw std::runtime_error("cannot write the partial model file");
  out.close();
  // A connection that closes early can end the body without an error: the
  // partial file stays for the next attempt to resume, and nothing is judged
  // by its digest yet. A compressed body is not measured against its length.
  const QByteArray encoding = exchange->header("content-encoding").value_or(QByteArray()).trimmed().toLower();
  if (length && (encoding.isEmpty() || encoding == "identity") && received - (resume ? existing : 0) < *length)
    throw ModelDownloadError(QStringLiteral("下载失败 连接提前关闭"), shown);

  // Hashes the file from its first byte, including what earlier attempts or other mirrors wrote,
  // so pieces that do not belong together are caught here.
  const QString actual = co_await fileSha256(part);
  if (actual != expected) {
    QFile::remove(part);
    throw ModelDigestError();
  }
  renameOver(part, file);
}

QCoro::Task<std::optional<std::chrono::milliseconds>> probeTask(QString url) {
  auto session = std::make_shared<sync::HttpSession>();
  SessionCloser closer{session};
  const std::chrono::milliseconds started = engine::Clock::instance().now();
  std::optional<std::chrono::milliseconds> latency;
  try {
    sync::HttpHeaders range;
    // One byte is enough to measure the delay. A server that ignores the range answers 200, which
    // is accepted too.
    range.append({QByteArray("range"), QByteArray("bytes=0-0")});
    // The 8 seconds cover the whole redirect chain, not each hop. With 5 more for the first byte,
    // a silent mirror is given up after about 13 seconds.
    const auto head = engine::withTimeout(engine::toFuture(getFollowingRedirects(session, QUrl(url), range)),
                                          std::chrono::seconds(8));
    auto exchange = co_await head;
    if (exchange->status() == 200 || exchange->status() == 206) {
      const auto firstByte = engine::withTimeout(engine::toFuture(exchange->next(1)), std::chrono::seconds(5));
      co_await firstByte;
      latency = engine::Clock::instance().now() - started;
    }
  } catch (...) {
    // Every failure becomes "no latency" instead of an error: the probe only ranks mirrors, and
    // one that failed it is still tried later.
    latency.reset();
  }
  co_return latency;
}

QCoro::Task<> fromMirrorsTask(std::function<void(ModelDownloadProgress)> onProgress, QString expected, QString file,
                              QStringList urls, qint64 cap) {
  if (urls.isEmpty()) throw std::invalid_argument("urls: 不能为空");
  std::vector<engine::Future<std::optional<std::chrono::milliseconds>>> probes;
  // All probes are started before the first is awaited, so the wait is about that of the slowest
  // one, not their sum.
  for (const QString& url : urls) probes.push_back(probeMirror(url));
  std::vector<std::pair<std::optional<std::chrono::milliseconds>, QString>> ordered;
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::optional<std::chrono::milliseconds> latency = co_await probes[i];
    ordered.emplace_back(latency, urls[int(i)]);
  }
  // Mirrors with a latency come first, fastest leading. For A without an answer, B at 300 ms and C
  // at 120 ms the order is C, B, A. Two mirrors without an answer compare as equal, and the stable
  // sort keeps them in list order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first < *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  std::exception_ptr last;
  for (const auto& [latency, url] : ordered) {
    try {
      const engine::Future<void> attempt = downloadModel(onProgress, expected, file, url, cap);
      co_await attempt;
      co_return;
    } catch (...) {
      // Any error moves on to the next mirror, not just an HTTP one; the caller sees only the
      // last.
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw ModelDownloadError(QStringLiteral("所有模型镜像均不可用"));
}

QCoro::Task<> textSearchFilesTask(QString modelFile, QString tokenizerFile, QStringList hosts,
                                  std::function<bool()> wanted, std::function<void(qint64, qint64)> publish) {
  const bool modelMissing = !QFileInfo::exists(modelFile);
  const bool tokenizerMissing = !QFileInfo::exists(tokenizerFile);
  if (!modelMissing && !tokenizerMissing) co_return;
  // Counts only what is missing: 317801314 bytes for both files, 34363039 when just the tokenizer
  // is absent.
  const qint64 total = (modelMissing ? kTextModelSource.size : 0) + (tokenizerMissing ? kTokenizerSource.size : 0);
  qint64 offset = 0;
  // A false wanted() silences the progress but does not stop the download. Both callbacks refer to
  // locals of this coroutine, so each download has to be awaited before it returns.
  auto report = [&](qint64 n) {
    if (wanted && !wanted()) return;
    if (publish) publish(n + offset, total);
  };
  // Publishes zero at once, so a total is known while the mirrors are still being probed.
  report(0);
  const std::function<void(ModelDownloadProgress)> onProgress = [&](ModelDownloadProgress p) { report(p.received); };
  if (modelMissing) {
    const engine::Future<void> model =
        downloadModelFromMirrors(onProgress, kTextModelSource.sha256, modelFile,
                                 modelMirrorUrls(hosts, kTextModelSource.remoteName), kTextModelSource.size);
    co_await model;
    // Each download counts from zero. After the model, the tokenizer's progress continues at
    // 283438275; if the model was already there, the offset stays 0.
    offset = kTextModelSource.size;
  }
  if (tokenizerMissing) {
    const engine::Future<void> tokenizer =
        downloadModelFromMirrors(onProgress, kTokenizerSource.sha256, tokenizerFile,
                                 modelMirrorUrls(hosts, kTokenizerSource.remoteName), kTokenizerSource.size);
    co_await tokenizer;
  }
}

}  // namespace

QStringList modelMirrorUrls(const QStringList& hosts, const QString& remoteName) {
  // Paths and hosts are paired by position, so swapping the hosts would break both URLs. One host
  // gives one URL, and hosts after the second are ignored.
  static const QString paths[2] = {QStringLiteral("/models/quillane/orlimar-models/resolve/master/"),
                                   QStringLiteral("/Quillane/orlimar-models/resolve/main/")};
  QStringList urls;
  for (int i = 0; i < std::min<qsizetype>(2, hosts.size()); ++i) {
    QString host = hosts[i];
    while (host.endsWith(QLatin1Char('/'))) host.chop(1);
    urls << host + paths[i] + remoteName;
  }
  return urls;
}

engine::Future<void> downloadModelFromMirrors(std::function<void(ModelDownloadProgress)> onProgress,
                                              const QString& expectedSha256, const QString& file,
                                              const QStringList& urls, qint64 sizeCap) {
  return engine::toFuture(fromMirrorsTask(std::move(onProgress), expectedSha256, file, urls, sizeCap));
}

engine::Future<void> downloadModel(std::function<void(ModelDownloadProgress)> onProgress, const QString& expectedSha256,
                                   const QString& file, const QString& url, qint64 sizeCap) {
  return engine::toFuture(downloadModelTask(std::move(onProgress), expectedSha256, file, url, sizeCap));
}

engine::Future<std::optional<std::chrono::milliseconds>> probeMirror(const QString& url) {
  return engine::toFuture(probeTask(url));
}

engine::Future<void> downloadTextSearchFiles(const QString& modelFile, const QString& tokenizerFile,
                                             const QStringList& mirrorHosts, std::function<bool()> wanted,
                                             std::function<void(qint64, qint64)> publish) {
  return engine::toFuture(
      textSearchFilesTask(modelFile, tokenizerFile, mirrorHosts, std::move(wanted), std::move(publish)));
}

QString vsearchCacheDir() { return engine::Paths::current().cachesDir() + QStringLiteral("/vsearch"); }
QString textModelFile() { return vsearchCacheDir() + QLatin1Char('/') + kTextModelSource.localName; }
QString tokenizerFile() { return vsearchCacheDir() + QLatin1Char('/') + kTokenizerSource.localName; }

// Existence is enough here, because the download gives a file this name only after its digest
// matched.
bool isTextModelDownloaded() { return QFileInfo::exists(textModelFile()) && QFileInfo::exists(tokenizerFile()); }

qint64 vsearchCacheBytes() {
  const QString dir = vsearchCacheDir();
  if (!QFileInfo(dir).isDir()) return 0;
  qint64 total = 0;
  // Partial and hidden files count as well, unlike in downloadedModelBytes(), which looks at the
  // two finished files. Symbolic links are left out, so nothing outside the folder is added.
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    if (info.isFile() && !info.isSymLink()) total += info.size();
  }
  return total;
}

qint64 downloadedModelBytes() {
  qint64 total = 0;
  for (const QString& path : {textModelFile(), tokenizerFile()}) {
    const QFileInfo info(path);
    if (info.isFile()) total += info.size();
  }
  return total;
}

void removeVsearchCacheFolder() {
  QDir dir(vsearchCacheDir());
  if (!dir.exists()) return;
  // A false result is an error only while the folder still exists. Partial files go with it, so
  // the next download starts from zero.
  if (!dir.removeRecursively() && dir.exists()) throw std::runtime_error("cannot remove the visual search cache");
}

}  // namespace orlimar
