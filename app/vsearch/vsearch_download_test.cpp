/*
 * Runs the model downloader against loopback HTTP servers whose faults are switched on field by
 * field. A test arranges the server, may plant a partial file beside the target, starts the
 * download and waits for its future before it looks at the disk. The server notes the Range header
 * of each request, which is how a resume is told from a fresh start. Texts of failures are
 * compared literally, so a reworded message breaks these tests. The closing test turns to the
 * progress and size accounting of the cache folder.
 */
#include "engine/testkit/test_wait.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "support/wait_until.h"
#include "sync_transport/sha256.h"
#include "vsearch/text_model_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

namespace orlimar {
namespace {

// A loopback HTTP server for one file, with Range support and the faults of real mirrors.
class RangeServer {
 public:
  // No port is given, so the system picks a free one and several servers can run side by side in
  // one test; url() reads the number back.
  explicit RangeServer(QByteArray body) : body_(std::move(body)) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onData(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QString url() const { return QStringLiteral("http://127.0.0.1:%1/model.onnx").arg(server_.serverPort()); }

  int status = 0;                 // non-zero: answer with this status and no body
  bool ignoreRange = false;       // answer 200 with the whole body to a range request
  QByteArray contentRange;        // when set, sent instead of the true Content-Range
  qint64 cutAfter = -1;           // close the connection after this many body bytes
  std::function<bool()> cutWhen;  // with cutAfter: close only once this holds (checked every 5 ms, at most 10 s)
  QByteArray trailing;            // bytes sent after the body (a body longer than announced)
  bool omitLength = false;        // no Content-Length
  QByteArray redirectTo;          // when set, every request is sent there with a 302
  QList<QByteArray> ranges;       // the Range header of every request ("" when none)

 private:
  // A request head may arrive in several reads, so bytes gather per socket until the blank line
  // that ends it; before that nothing is answered.
  void onData(QTcpSocket* socket) {
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = buffer.left(end);
    // This ends the life of the buffer reference, so from here on the code works on head, which is
    // a copy.
    pending_.remove(socket);
    QByteArray range;
    // Splitting at the line feed leaves a carriage return on each line; trimmed() removes it
    // together with the space after the colon.
    for (const QByteArray& line : head.split('\n'))
      if (line.toLower().startsWith("range:")) range = line.mid(6).trimmed();
    // Noted before a fault is applied, so refused and redirected requests are counted too.
    ranges << range;

    QByteArray out;
    // Tested before status: a server with both set redirects.
    if (!redirectTo.isEmpty()) {
      socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirectTo +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
      return;
    }
    if (status) {
      out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      socket->write(out);
      socket->disconnectFromHost();
      return;
    }
    qint64 from = 0;
    // For "bytes=1000-" the dash is at index 10, so four characters from index 6 give 1000. An end
    // given in the range is not read; the answer runs to the end of the body.
    if (range.startsWith("bytes=") && !ignoreRange) from = range.mid(6, range.indexOf('-') - 6).toLongLong();
    const QByteArray part = body_.mid(from);
    // A range that starts at 0 still gets a 206, because the header was present; with ignoreRange
    // from stays 0 and the answer is a plain 200.
    const bool partial = from > 0 || (!range.isEmpty() && !ignoreRange);
    out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial) {
      // The last position is inclusive: from 1000, a body of 200000 leaves 199000 bytes and the
      // last one is 199999.
      const QByteArray last = QByteArray::number(from + part.size() - 1);
      out += "Content-Range: " +
             (contentRange.isEmpty()
                  ? "bytes " + QByteArray::number(from) + "-" + last + "/" + QByteArray::number(body_.size())
                  : contentRange) +
             "\r\n";
    }
    // Announces the whole part even when cutAfter or trailing makes the sent body shorter or
    // longer; that mismatch is what the client has to notice.
    if (!omitLength) out += "Content-Length: " + QByteArray::number(part.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    socket->write(out);
    if (cutAfter >= 0) {
      // A plain close before the announced length: a reset could make the
      // client's system drop bytes it had already received.
      socket->write(part.left(cutAfter));
      // Without a condition the close follows at once; disconnectFromHost() still sends what was
      // written before it closes.
      if (!cutWhen) {
        socket->disconnectFromHost();
        return;
      }
      // A child of the socket, so it goes away with the socket if the client leaves first.
      auto* timer = new QTimer(socket);
      // The deadline is made once, with the lambda, so the ten seconds run from the write and not
      // from each tick.
      QObject::connect(timer, &QTimer::timeout, socket, [this, socket, timer, started = QDeadlineTimer(10000)] {
        if (!cutWhen() && !started.hasExpired()) return;
        timer->stop();
        socket->disconnectFromHost();
      });
      timer->start(5);
      return;
    }
    socket->write(part + trailing);
    socket->disconnectFromHost();
  }

  QByteArray body_;
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> pending_;
};

// Gives the same bytes on every run: byte 7 is (917 + 1) & 0xff = 150. The i / 7 term stops the
// pattern from repeating every 256 bytes, so a body joined at the wrong offset, say 1000 bytes
// off, differs from the right one.
QByteArray bodyOf(int size) {
  QByteArray body(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) body[i] = char((i * 131 + i / 7) & 0xff);
  return body;
}

QString sha256Of(const QByteArray& bytes) {
  sync::Sha256 sha;
  sha.add(bytes);
  return QString::fromLatin1(sha.hexAndReset());
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
}

// Turns the outcome of a future into text for comparison: result() rethrows the stored exception,
// and success gives "no failure". An exception that is not a std::exception passes through to the
// test.
std::string failureOf(const engine::Future<void>& f) {
  EXPECT_TRUE(engine::testing::waitFor(f));
  try {
    f.result();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// The members are initialised in the order they are declared, and file, part and digest are each
// built from an earlier one, so they cannot be reordered freely.
class ModelDownloadTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString file = dir.path() + QStringLiteral("/vsearch/model.onnx");
  QString part = file + QStringLiteral(".part");
  QByteArray body = bodyOf(200000);
  QString digest = sha256Of(body);
  // Gathers the reports of all downloads a test starts and is not cleared between them, so front()
  // belongs to the first attempt.
  std::vector<ModelDownloadProgress> progress;

  // An empty expected stands for the true digest of body. A cap of 0 sets no limit: the 200000
  // bytes pass with it.
  engine::Future<void> download(const QString& url, qint64 cap = 0, const QString& expected = {}) {
    return downloadModel([this](ModelDownloadProgress p) { progress.push_back(p); },
                         expected.isEmpty() ? digest : expected, file, url, cap);
  }
};

TEST_F(ModelDownloadTest, FreshDownloadIsVerifiedAndNamedOnlyAtTheEnd) {
  RangeServer server(body);
  auto done = download(server.url());
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  EXPECT_EQ(readAll(file), body);
  EXPECT_FALSE(QFileInfo::exists(part));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, body.size());
  EXPECT_EQ(progress.back().total, body.size());
  // One entry, and an empty one: a single request that asked for no range.
  EXPECT_EQ(server.ranges, QList<QByteArray>{""});
}

TEST_F(ModelDownloadTest, APartialFileIsResumedWhenTheServerHonoursTheRange) {
  RangeServer server(body);
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeFile(part, body.left(1000));
  auto done = download(server.url());
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  EXPECT_EQ(server.ranges, QList<QByteArray>{"bytes=1000-"});
  ASSERT_FALSE(progress.empty());
  // Bytes kept from before count as received, so the first report is already above 1000, and the
  // total is the full 200000 and not the 199000 still to come.
  EXPECT_GT(progress.front().received, 1000);
  EXPECT_EQ(progress.front().total, body.size());
  EXPECT_EQ(readAll(file), body);
}

TEST_F(ModelDownloadTest, AServerThatIgnoresTheRangeStartsTheFileOver) {
  RangeServer server(body);
  server.ignoreRange = true;
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeFile(part, QByteArray(1000, 'x'));  // not even the right bytes: they must go
  auto done = download(server.url());
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  // If the discarded 1000 bytes were still counted, the reports would end at 201000.
  EXPECT_LE(progress.front().received, body.size());
  EXPECT_EQ(progress.back().received, body.size());
  EXPECT_EQ(readAll(file), body);
}

TEST_F(ModelDownloadTest, AnInterruptedDownloadKeepsItsPartAndTheNextAttemptResumesIt) {
  RangeServer server(body);
  server.cutAfter = 3000;
  // The cut comes once the client holds some of the bytes: a close that
  // overtakes the response's head fails the request before anything is kept.
  server.cutWhen = [this] { return !progress.empty(); };
  // The wording depends on how the network layer reports the early close, so the test asks just
  // for some failure.
  EXPECT_NE(failureOf(download(server.url())), "no failure");
  EXPECT_FALSE(QFileInfo::exists(file));
  ASSERT_TRUE(QFileInfo::exists(part));
  // How much arrived before the cut varies from run to run; the size is measured here and the next
  // request's range is checked against it.
  const qint64 kept = QFileInfo(part).size();
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 3000);

  server.cutAfter = -1;
  auto done = download(server.url());
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  EXPECT_EQ(server.ranges.last(), "bytes=" + QByteArray::number(kept) + "-");
  EXPECT_EQ(readAll(file), body);
}

TEST_F(ModelDownloadTest, RefusedDownloadsLeaveNoFileAndDeleteWhatCannotBeResumed) {
  struct Case {
    const char* name;
    std::function<void(RangeServer&)> arrange;
    qint64 partBytes;  // a partial file before the attempt
    qint64 cap;
    QString expected;
    const char* error;
  };
  // A well-formed digest of other content: it passes as a pinned digest and fails at the
  // comparison after the download.
  const QString wrongDigest = sha256Of("something else");
  // Sizes behind the cap cases: an announced 200000 is over 100000 at once; without a length the
  // excess over 150000 shows while bytes arrive; a resume adds the kept 1000 to the 199000
  // announced. Of the two Content-Range cases one starts at 0 where 1000 was asked for, the other
  // starts rightly but names a total of 300000.
  const std::vector<Case> cases = {
      {"wrong digest", [](RangeServer&) {}, 0, 0, wrongDigest, "模型校验失败：sha256 不符"},
      {"announced larger than the cap", [](RangeServer&) {}, 0, 100000, {}, "下载失败 模型超出大小上限"},
      {"body grows past the cap",
       [](RangeServer& s) { s.omitLength = true; },
       0,
       150000,
       {},
       "下载失败 模型超出大小上限"},
      {"resumed total past the cap", [](RangeServer&) {}, 1000, 150000, {}, "下载失败 模型超出大小上限"},
      {"Content-Range starts elsewhere",
       [](RangeServer& s) { s.contentRange = "bytes 0-198999/200000"; },
       1000,
       0,
       {},
       "下载失败 Content-Range 不符"},
      {"Content-Range of another file",
       [](RangeServer& s) { s.contentRange = "bytes 1000-199999/300000"; },
       1000,
       0,
       {},
       "下载失败 Content-Range 不符"},
      {"status 404", [](RangeServer& s) { s.status = 404; }, 0, 0, {}, "下载失败 HTTP 404"},
      {"416 for the partial file", [](RangeServer& s) { s.status = 416; }, 1000, 0, {}, "下载失败 HTTP 416"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, so that nothing from the previous one can be resumed or
    // taken for a result.
    QFile::remove(file);
    QFile::remove(part);
    RangeServer server(body);
    c.arrange(server);
    if (c.partBytes > 0) {
      QDir().mkpath(QFileInfo(file).absolutePath());
      writeFile(part, body.left(c.partBytes));
    }
    EXPECT_EQ(failureOf(download(server.url(), c.cap, c.expected)), c.error);
    EXPECT_FALSE(QFileInfo::exists(file));
    // The 404 case is exempt: it makes no claim about the partial file.
    if (QByteArray(c.name) != "status 404") EXPECT_FALSE(QFileInfo::exists(part));
  }
}

TEST_F(ModelDownloadTest, AWholeButUnnamedPartialFileIsVerifiedWithoutDownloading) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeFile(part, body);
  // The cap equals the size of the partial file, which is still allowed. The address is not meant
  // to answer, so success shows that the bytes came from the disk.
  auto done = download(QStringLiteral("http://127.0.0.1:1/unused"), body.size());
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  EXPECT_EQ(readAll(file), body);
}

TEST_F(ModelDownloadTest, MirrorsAreTriedUntilOneSucceeds) {
  RangeServer broken(body), healthy(body);
  broken.status = 503;
  auto done = downloadModelFromMirrors([](ModelDownloadProgress) {}, digest, file, {broken.url(), healthy.url()});
  EXPECT_TRUE(engine::testing::waitFor(done));
  done.result();
  EXPECT_EQ(readAll(file), body);

  // Without this the file from the first half could be mistaken for a result of the next attempts.
  QFile::remove(file);
  RangeServer alsoBroken(body);
  alsoBroken.status = 500;
  EXPECT_EQ(failureOf(downloadModelFromMirrors({}, digest, file, {broken.url(), alsoBroken.url()})),
            "下载失败 HTTP 500");  // the last failure, after both were tried
  EXPECT_EQ(failureOf(downloadModelFromMirrors({}, digest, file, {})), "urls: 不能为空");

  // Hosting services answer with a redirect to their storage; the range goes along.
  QFile::remove(file);
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeFile(part, body.left(500));
  RangeServer front(body);
  front.redirectTo = healthy.url().toUtf8();
  auto redirected = downloadModelFromMirrors({}, digest, file, {front.url()});
  EXPECT_TRUE(engine::testing::waitFor(redirected));
  redirected.result();
  EXPECT_EQ(readAll(file), body);
  // The redirect target has to see the range itself; had it been dropped on the way, this entry
  // would be empty.
  EXPECT_EQ(healthy.ranges.last(), "bytes=500-");
  // Without a pinned digest nothing is fetched.
  EXPECT_EQ(failureOf(downloadModel({}, QStringLiteral("not-a-digest"), file, healthy.url())),
            "no pinned digest for this model");
}

TEST(TextSearchFilesTest, ProgressCountsOnlyTheMissingFilesAndTheCacheFolderIsMeasured) {
  QTemporaryDir root;
  // Points the application's paths at the temporary folder for the length of the test, so the real
  // cache is not touched.
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(root.path()));
  EXPECT_EQ(vsearchCacheBytes(), 0);
  // The folder does not exist yet; removing it must be a quiet no-op.
  EXPECT_NO_THROW(removeVsearchCacheFolder());

  QDir().mkpath(vsearchCacheDir());
  writeFile(textModelFile(), QByteArray(5000, 'm'));
  std::vector<std::pair<qint64, qint64>> published;
  auto done = downloadTextSearchFiles(
      textModelFile(), tokenizerFile(), {QStringLiteral("http://127.0.0.1:1")}, [] { return true; },
      [&](qint64 d, qint64 t) { published.emplace_back(d, t); });
  // The future is waited for but its result is not read, so a failed fetch from the unreachable
  // mirror does not fail the test.
  EXPECT_TRUE(engine::testing::waitFor(done));
  ASSERT_FALSE(published.empty());
  // The first report has nothing done: the 5000 bytes already on disk are not counted as progress.
  EXPECT_EQ(published.front(), (std::pair<qint64, qint64>{0, 34363039}));
  // A file of 5000 bytes in the model's place does not pass for the model, yet the size functions
  // below still count it.
  EXPECT_FALSE(isTextModelDownloaded());
  EXPECT_EQ(downloadedModelBytes(), 5000);
  EXPECT_EQ(vsearchCacheBytes(), 5000);
  removeVsearchCacheFolder();
  EXPECT_FALSE(QFileInfo::exists(vsearchCacheDir()));
}

}  // namespace
}  // namespace orlimar
