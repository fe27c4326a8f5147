/*
 * Runs the WebDAV transport against lighttpd, rclone and a deliberately hostile server, and checks
 * the outcome from both ends: through the backend's own results and by reading the server's folder
 * on disk. A test starts its server first, points a backend at it, then drives the asynchronous
 * calls with runTask where success is expected and with failureOf where the error text is the
 * result. failureOf gives an empty string on success, so the exact wording of transport errors is
 * part of what these tests fix. The later tests go below the backend to HttpSession,
 * MultistatusReader and boundedHttpRequest, and look for leaked exchanges with activeCount.
 */
#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/sync_limits.h"
#include "sync_transport/webdav_backend.h"
#include "sync_transport/webdav_xml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orlimar::sync {
namespace {

using testing::failureOf;
using testing::runTask;
using testing::ServerProcess;

const QString kVaultNs = QStringLiteral("0123456789abcdef0123456789abcdef");

// The i / 4096 term shifts the sequence by one per 4096-byte block, so a block written at the
// wrong offset shows up: byte 0 is 0 but byte 4096 is 1. Without it the bytes would repeat every
// 256. A different salt changes the value at every position.
QByteArray pattern(qint64 size, char salt = 0) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4096 + salt) & 0xff);
  return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile in(path);
  in.open(QIODevice::ReadOnly);
  return in.readAll();
}

// QDir::Hidden is needed because the names start with a dot; without it the list would be empty
// and the checks for leftovers would pass whatever was there. A folder that does not exist also
// gives an empty list.
QStringList partialFiles(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral(".pvtmp-*")}, QDir::Files | QDir::Hidden);
}

// The server's own ends of its TCP connections on port: every IPv4 socket
// bound there except the listener and those the kernel keeps in TIME_WAIT
// (the server process no longer holds them).
int serverConnections(int port) {
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly)) return -1;
  // The kernel table writes ports as four upper-case hex digits after a colon, so port 8080 is
  // matched as ":1F90" and port 80 as ":0050".
  const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  int count = 0;
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> columns = line.simplified().split(' ');
    // The blank last line has too few columns, and the heading line has no port at the end of its
    // second column, so both drop out here. Column 1 is the local address, which picks the
    // server's end of a loopback connection and not the client's.
    if (columns.size() < 4 || !columns[1].endsWith(local)) continue;
    // State 0A is LISTEN and 06 is TIME_WAIT.
    if (columns[3] != "0A" && columns[3] != "06") ++count;
  }
  return count;
}

class LighttpdTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    server_ = testing::startLighttpd(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(server_) << "lighttpd did not start";
  }
  // The path "sync" is the same folder that onDisk reads as root/sync/, so the two must change
  // together. Tests that need a rejected login pass another password.
  WebDavEndpoint endpoint(const QString& password = QStringLiteral("s3cret pass")) const {
    return {server_->url(QStringLiteral("/")), QStringLiteral("alice"), password, QStringLiteral("sync")};
  }
  QString onDisk(const QString& rel) const { return server_->path(QStringLiteral("root/sync/")) + rel; }

  std::unique_ptr<ServerProcess> server_;
  QTemporaryDir local_;
};

TEST_P(LighttpdTest, RoundTripsThroughTheNamespacedStack) {
  auto backend = std::make_shared<WebDavBackend>(endpoint());
  // test() comes before any upload and must leave the base collection in existence, which the next
  // check reads from the disk.
  runTask(backend->test());
  EXPECT_TRUE(QFileInfo(server_->path(QStringLiteral("root/sync"))).isDir());
  NamespacedSyncBackend stack(backend, kVaultNs);

  std::int64_t sent = 0;
  // The callback reports increments and not running totals, so they are added up. The sum must
  // come to 4 bytes for "meta" plus 3,000,000 for the file, with nothing counted twice.
  stack.setOnTransfer([&](std::int64_t up, std::int64_t) { sent += up; });
  const QByteArray big = pattern(3'000'000);
  writeFile(local_.filePath(QStringLiteral("big")), big);
  runTask(stack.put(QStringLiteral("vault.pvlt"), "meta"));
  // The space and the percent sign in the name must survive URL encoding on upload, in the listing
  // and on download; a double or missing encoding would put another name on the disk.
  runTask(stack.putFile(QStringLiteral("objects/a b%.pvf"), local_.filePath(QStringLiteral("big"))));
  EXPECT_EQ(sent, 4 + big.size());
  EXPECT_EQ(readFile(onDisk(kVaultNs + QStringLiteral("/objects/a b%.pvf"))), big);
  EXPECT_TRUE(partialFiles(onDisk(kVaultNs + QStringLiteral("/objects"))).isEmpty());

  EXPECT_EQ(runTask(stack.list()), (QSet<QString>{QStringLiteral("vault.pvlt"), QStringLiteral("objects/a b%.pvf")}));
  EXPECT_EQ(stack.objectSizes().value(QStringLiteral("objects/a b%.pvf")), big.size());

  const QString copy = local_.filePath(QStringLiteral("down/copy"));
  runTask(stack.getToFile(QStringLiteral("objects/a b%.pvf"), copy, big.size()));
  EXPECT_EQ(readFile(copy), big);
  EXPECT_TRUE(partialFiles(local_.filePath(QStringLiteral("down"))).isEmpty());
  EXPECT_EQ(runTask(stack.get(QStringLiteral("vault.pvlt"))), QByteArray("meta"));
  // A cap of one byte less than the object must refuse it. The message carries the namespace
  // because the inner backend, which raises it, sees the prefixed path.
  EXPECT_EQ(failureOf(stack.getToFile(QStringLiteral("objects/a b%.pvf"), copy + u'2', big.size() - 1)),
            "sync object exceeds 2999999 bytes: " + kVaultNs.toStdString() + "/objects/a b%.pvf");
  EXPECT_FALSE(QFile::exists(copy + u'2'));

  runTask(stack.remove(QStringLiteral("objects/a b%.pvf")));
  // Removing an object that does not exist counts as done, so a repeated removal needs no special
  // handling by the caller. A download of a missing object does fail, as the 404 below shows.
  runTask(stack.remove(QStringLiteral("objects/never-there")));
  EXPECT_EQ(runTask(stack.list()), QSet<QString>{QStringLiteral("vault.pvlt")});
  EXPECT_EQ(failureOf(stack.getToFile(QStringLiteral("objects/a b%.pvf"), copy, 10)), "cloud download: HTTP 404");
}

// Every upload's exchanges must give their connections back to the pool, or
// the seventh request on one backend waits forever.
TEST_P(LighttpdTest, ManyUploadsOnOneBackendAllFinish) {
  auto backend = std::make_shared<WebDavBackend>(endpoint());
  writeFile(local_.filePath(QStringLiteral("small")), "op");
  // Twelve uploads are twice the six connections that the network manager allows per server, so
  // even a leak on every second upload would use up the pool before the end.
  for (int i = 0; i < 12; ++i)
    runTask(backend->putFile(QStringLiteral("oplog/%1.pvf").arg(i), local_.filePath(QStringLiteral("small"))),
            std::chrono::seconds(20));
  EXPECT_EQ(runTask(backend->list()).size(), 12);
}

// lighttpd at its default limits (1,365 connections) serves a long run of
// uploads on one backend, bytes and files alike, and never holds more than a
// handful of connections for it: no upload leaves one behind.
TEST(LighttpdDefaultLimitsTest, ThousandsOfUploadsKeepTheServersConnectionsBounded) {
  const auto server = testing::startLighttpd(QStringLiteral("SHA-256"));
  ASSERT_TRUE(server) << "lighttpd did not start";
  QTemporaryDir local;
  writeFile(local.filePath(QStringLiteral("small")), "op");
  WebDavBackend backend({server->url(QStringLiteral("/")), QStringLiteral("alice"), QStringLiteral("s3cret pass"),
                         QStringLiteral("sync")});
  runTask(backend.test());
  constexpr int kUploads = 2000;
  for (int i = 0; i < kUploads; ++i) {
    const QString rel = QStringLiteral("oplog/%1.pvf").arg(i);
    // Even numbers send bytes from memory and odd numbers send a file, so both body sources get
    // 1,000 uploads on the same session.
    if (i % 2 == 0)
      runTask(backend.put(rel, "op"));
    else
      runTask(backend.putFile(rel, local.filePath(QStringLiteral("small"))));
    // Samples after uploads 50, 100 and so on up to 2,000, since reading the whole socket table
    // after every upload would be slow. The bound of 8 leaves a little room above the six pooled
    // connections, while a leak of one per upload would pass it at the first sample.
    if (i % 50 == 49) {
      ASSERT_LE(serverConnections(server->port()), 8) << "after " << i + 1 << " uploads";
    }
  }
  EXPECT_EQ(runTask(backend.list()).size(), kUploads);
}

TEST_P(LighttpdTest, WrongCredentialsFailWithoutLooping) {
  WebDavBackend backend(endpoint(QStringLiteral("wrong")));
  // The error must be the rejection itself, not the "retry limit exceeded" that a client gets when
  // it keeps repeating the same answer.
  EXPECT_EQ(failureOf(backend.test()), "WebDAV credentials rejected");
}

TEST_P(LighttpdTest, ListsBothLayoutsAndHidesEverythingElse) {
  // Mixes the flat layout with a namespaced one. Names with the temporary prefix or suffix, a
  // folder nested inside objects, an unknown folder and a loose file in the base must all stay out
  // of the listing.
  for (const char* name : {"vault.pvlt", "objects/a.pvf", "objects/.pvtmp-x", "objects/b.pvtmp", "objects/deep/c",
                           "0123456789abcdef0123456789abcdef/vault.pvlt.bak",
                           "0123456789abcdef0123456789abcdef/thumbs/t1", "misc/m", ".pvtmp-123", "notes.txt"}) {
    writeFile(onDisk(QString::fromLatin1(name)), "data");
  }
  // An empty namespace folder must add nothing and cause no error.
  QDir().mkpath(onDisk(QStringLiteral("fedcba9876543210fedcba9876543210")));
  WebDavBackend backend(endpoint());
  EXPECT_EQ(runTask(backend.list()),
            (QSet<QString>{QStringLiteral("vault.pvlt"), QStringLiteral("objects/a.pvf"),
                           kVaultNs + QStringLiteral("/vault.pvlt.bak"), kVaultNs + QStringLiteral("/thumbs/t1")}));
  // With a prefix, the flat objects disappear but the names returned still carry the namespace. A
  // namespace that is absent on the server gives an empty set, not a failure.
  EXPECT_EQ(runTask(backend.listPrefix(kVaultNs + u'/')),
            (QSet<QString>{kVaultNs + QStringLiteral("/vault.pvlt.bak"), kVaultNs + QStringLiteral("/thumbs/t1")}));
  EXPECT_TRUE(runTask(backend.listPrefix(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"))).isEmpty());
}

TEST_P(LighttpdTest, UpkeepRemovesOnlyDayOldTemporaryUploads) {
  const QString ns = kVaultNs + u'/';
  const struct {
    QString rel;
    int ageHours;
    // The ages sit an hour either side of the one-day limit: 25 hours goes, 23 stays. The other
    // two survivors are two days old, one kept because its name is not a temporary one and one
    // because misc is not a collection the upkeep enters.
    bool survives;
  } cases[] = {{QStringLiteral(".pvtmp-aa"), 25, false},
               {ns + QStringLiteral(".pvtmp-bb"), 25, false},
               {ns + QStringLiteral("objects/.pvtmp-cc"), 48, false},
               {QStringLiteral("thumbs/.pvtmp-dd"), 25, false},
               {ns + QStringLiteral("objects/.pvtmp-fresh"), 23, true},
               {ns + QStringLiteral("objects/a.pvf"), 48, true},
               {QStringLiteral("misc/.pvtmp-ee"), 48, true}};
  // On its own, and right after a listing of the namespace as a sync round
  // does it (the upkeep then takes the collections that listing read).
  for (const bool listedFirst : {false, true}) {
    // The files are written again in each round because the previous one deleted some of them. The
    // time is set after the write, which would otherwise reset it to now.
    for (const auto& c : cases) {
      writeFile(onDisk(c.rel), "partial");
      QFile file(onDisk(c.rel));
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600 * c.ageHours), QFileDevice::FileModificationTime);
    }
    // A new backend per round keeps the first one free of any remembered listing. In the second,
    // the listing covers just the namespace, yet the old uploads in the base and in the flat
    // thumbs folder must still go.
    WebDavBackend backend(endpoint());
    if (listedFirst) EXPECT_TRUE(runTask(backend.listPrefix(ns)).contains(ns + QStringLiteral("objects/a.pvf")));
    runTask(backend.maintainUploads({}, {}));
    for (const auto& c : cases)
      EXPECT_EQ(QFile::exists(onDisk(c.rel)), c.survives) << c.rel.toStdString() << " listed first " << listedFirst;
  }
}

TEST_P(LighttpdTest, ClosingCutsATransferInFlight) {
  writeFile(onDisk(QStringLiteral("objects/big.pvf")), pattern(40'000'000));
  WebDavBackend backend(endpoint());
  bool closed = false;
  // Closes from inside the progress callback, once the first bytes have come in, so the close is
  // sure to meet a running transfer. The flag keeps later reports from closing again.
  backend.setOnTransfer([&](std::int64_t, std::int64_t in) {
    if (in > 0 && !closed) {
      closed = true;
      backend.close();
    }
  });
  EXPECT_EQ(
      failureOf(backend.getToFile(QStringLiteral("objects/big.pvf"), local_.filePath(QStringLiteral("x")), 1 << 30)),
      "Sync connection closed");
  // Closing is final: a new call on the same backend fails with the same error and does not
  // reconnect.
  EXPECT_EQ(failureOf(backend.list()), "Sync connection closed");
}

INSTANTIATE_TEST_SUITE_P(Digest, LighttpdTest, ::testing::Values("MD5", "SHA-256"));

TEST(RcloneWebDavTest, InteroperatesWithoutAuthAndRefusesBasicOverPlainHttp) {
  auto open = testing::startRclone(false);
  ASSERT_TRUE(open) << "rclone did not start";
  // The empty path selects the default base collection, and the empty user and password suit a
  // server that asks for neither.
  auto backend = std::make_shared<WebDavBackend>(WebDavEndpoint{open->url(), {}, {}, {}});
  runTask(backend->test());
  NamespacedSyncBackend stack(backend, kVaultNs);
  runTask(stack.put(QStringLiteral("objects/x.pvf"), "hello"));
  EXPECT_EQ(runTask(stack.list()), QSet<QString>{QStringLiteral("objects/x.pvf")});
  EXPECT_EQ(runTask(stack.get(QStringLiteral("objects/x.pvf"))), QByteArray("hello"));
  runTask(stack.remove(QStringLiteral("objects/x.pvf")));
  EXPECT_TRUE(runTask(stack.list()).isEmpty());

  auto guarded = testing::startRclone(true);
  ASSERT_TRUE(guarded) << "rclone did not start";
  WebDavBackend basic(WebDavEndpoint{guarded->url(), QStringLiteral("bob"), QStringLiteral("pw"), {}});
  // The refusal must come although valid-looking credentials are configured, because the server's
  // URL is plain http.
  EXPECT_EQ(failureOf(basic.test()), "WebDAV Basic authentication refused over plain http");
}

// A download cut at two thirds keeps verified segments and later asks only
// for the rest; a changed object starts over.
// lighttpd sends no entity tag with its files, so resuming is shown against
// rclone, whose tags are strong.
TEST(RcloneWebDavTest, ResumesACutDownloadAndRestartsWhenTheObjectChanged) {
  auto server = testing::startRclone(false);
  ASSERT_TRUE(server) << "rclone did not start";
  QTemporaryDir local;
  const auto onDisk = [&](const QString& rel) { return server->path(QStringLiteral("root/sync/")) + rel; };
  const qint64 size = 30'000'000;
  const QByteArray object = pattern(size);
  writeFile(onDisk(QStringLiteral("objects/big.pvf")), object);
  WebDavBackend backend(WebDavEndpoint{server->url(), {}, {}, QStringLiteral("sync")});
  const QString destination = local.filePath(QStringLiteral("big.pvf"));

  std::int64_t received = 0;
  bool cut = true;
  backend.setOnTransfer([&](std::int64_t, std::int64_t in) { received += in; });
  // Fails the check made before a chunk once 20,000,000 of the 30,000,000 bytes are in, which
  // stops the download at a chunk boundary. "upload session paused" is the text of
  // UploadInterrupted, although this is a download.
  backend.setBeforeDownloadChunk([&] {
    if (cut && received >= 20'000'000)
      return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadInterrupted()));
    return engine::makeReadyFuture();
  });
  EXPECT_EQ(failureOf(backend.getToFile(QStringLiteral("objects/big.pvf"), destination, size)),
            "upload session paused");
  EXPECT_FALSE(QFile::exists(destination));
  const QStringList partial = partialFiles(local.path());
  // One partial file holds the data and the other the record of verified segments. The destination
  // itself must not exist until the download is complete.
  ASSERT_EQ(partial.size(), 2) << partial.join(u' ').toStdString();
  // Takes the part that both names share: the name starts with a dot, so its section 0 is empty
  // and sections 0 to 1 of ".pvtmp-ab.data.pvtmp" give ".pvtmp-ab".
  const QString base = local.filePath(partial.first().section(u'.', 0, 1));
  const QJsonObject record = QJsonDocument::fromJson(readFile(base + QStringLiteral(".meta.pvtmp"))).object();
  const qint64 kept = QFileInfo(base + QStringLiteral(".data.pvtmp")).size();
  ASSERT_GE(kept, 20'000'000);
  qint64 covered = 0;
  for (const QJsonValue& segment : record.value(QStringLiteral("segments")).toArray()) {
    covered += segment.toObject().value(QStringLiteral("length")).toInteger();
  }
  // The recorded segments must account for every byte in the data file; a tail without a record
  // could not be checked on resume. The first segment is a full one of 8 MiB, that is 8 ×
  // 1,048,576 bytes.
  EXPECT_EQ(covered, kept);
  EXPECT_EQ(record.value(QStringLiteral("total")).toInteger(), size);
  EXPECT_EQ(record.value(QStringLiteral("segments")).toArray().first().toObject().value(QStringLiteral("length")),
            8'388'608);

  cut = false;
  received = 0;
  std::vector<DownloadFileProgress> progress;
  backend.setOnDownloadProgress([&](const DownloadFileProgress& p) { progress.push_back(p); });
  runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), destination, size));
  // Proves the resume by traffic: with 20,000,000 bytes kept, exactly 10,000,000 may come over the
  // network. The first progress report must already start at the kept count, so a progress display
  // does not fall back to zero.
  EXPECT_EQ(received, size - kept);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (DownloadFileProgress{kept, size, true}));
  EXPECT_EQ(progress.back(), (DownloadFileProgress{size, size, true}));
  EXPECT_EQ(readFile(destination), object);
  EXPECT_TRUE(partialFiles(local.path()).isEmpty());

  // Cut again, then change the object: the kept bytes are not used.
  QFile::remove(destination);
  cut = true;
  // The cut depends on this counter, so it must start from zero again; with the old total the hook
  // would stop the download at once.
  received = 0;
  EXPECT_EQ(failureOf(backend.getToFile(QStringLiteral("objects/big.pvf"), destination, size)),
            "upload session paused");
  // The new object has the same length, so size alone cannot reveal the change. The modification
  // time is moved a minute ahead to make the two versions differ for the server as well.
  const QByteArray changed = pattern(size, 7);
  writeFile(onDisk(QStringLiteral("objects/big.pvf")), changed);
  QFile touched(onDisk(QStringLiteral("objects/big.pvf")));
  touched.open(QIODevice::ReadWrite);
  touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
  touched.close();
  cut = false;
  received = 0;
  runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), destination, size));
  // The full size must arrive again. A smaller count would mean that old bytes were joined to new
  // ones.
  EXPECT_EQ(received, size);
  EXPECT_EQ(readFile(destination), changed);
  EXPECT_TRUE(partialFiles(local.path()).isEmpty());
}

// Starts a fresh server for each test; the path in the request selects the way in which it
// misbehaves.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::startHostile();
    ASSERT_TRUE(server_) << "the hostile server did not start";
  }
  std::unique_ptr<ServerProcess> server_;
  QTemporaryDir local_;
};

TEST_F(HostileTest, DownloadsFailWithTheRightErrorAndKeepOnlyWhatCanResume) {
  const struct {
    const char* base;
    const char* error;
    bool keepsPartial;
    // A reset may reach the client as a transport error or as a body that
    // ends short of its length, depending on when the socket sees it.
    const char* orError = nullptr;
  } cases[] = {
      {"/stall", "Network request timed out", true},
      {"/reset", "cloud download: WebDAV connection interrupted", true, "cloud download: incomplete response"},
      {"/short", "cloud download: WebDAV connection interrupted", false},
      {"/gzip", "cloud download: unexpected content encoding", false},
      {"/missing", "cloud download: HTTP 404", false},
      {"/away", "cloud download: WebDAV cross-origin redirect refused", false},
      {"/loop", "cloud download: WebDAV retry limit exceeded", false},
      {"/authint", "cloud download: Unsupported WebDAV Digest challenge", false},
      {"/basic", "WebDAV Basic authentication refused over plain http", false},
  };
  for (const auto& c : cases) {
    // Only the stalled download is to time out, and it stalls for good: it
    // may as well do so soon. Every other case keeps the usual patience, so
    // that a busy machine never turns its own error into a time-out.
    const bool stalls = QByteArray(c.base) == "/stall";
    SyncLimits limits;
    if (stalls) limits.idleTimeout = std::chrono::milliseconds(400);
    WebDavBackend backend(
        WebDavEndpoint{server_->url(), QStringLiteral("u"), QStringLiteral("p"), QString::fromLatin1(c.base)}, limits);
    // A folder per case, "stall" for "/stall", keeps the partial files of one case out of the
    // count of another.
    const QString folder = local_.filePath(QString::fromLatin1(c.base).mid(1));
    const std::string failure =
        failureOf(backend.getToFile(QStringLiteral("f"), folder + QStringLiteral("/f"), 1 << 20));
    // Where two errors are possible, the alternative is accepted silently, and anything else is
    // compared with the main one so that a failure prints both texts.
    if (!c.orError || failure != c.orError) {
      EXPECT_EQ(failure, c.error) << c.base;
    }
    // Partial files come as a pair, data and record, so the count is either 2 or 0. An error that
    // rules out resuming must leave neither behind.
    EXPECT_EQ(partialFiles(folder).size(), c.keepsPartial ? 2 : 0) << c.base;
  }
}

TEST_F(HostileTest, AnUploadThatStopsMovingTimesOutAndAClosedSessionCutsIt) {
  const QString file = local_.filePath(QStringLiteral("upload"));
  // 64 MiB is far more than socket buffers normally take, so the upload cannot appear finished
  // while the server has stopped reading.
  writeFile(file, pattern(64 << 20));
  auto session = std::make_shared<HttpSession>(std::chrono::milliseconds(400));
  HttpRequestSpec stalled;
  stalled.method = "PUT";
  stalled.url = QUrl(server_->url(QStringLiteral("/sink/a")));
  stalled.bodyFile = file;
  EXPECT_EQ(failureOf(session->send(stalled)), "Network request timed out");

  // A close while the body goes out ends the exchange at once.
  auto patient = std::make_shared<HttpSession>(std::chrono::seconds(30));
  HttpRequestSpec cut = stalled;
  cut.onUploadProgress = [&](qint64 sent, qint64) {
    if (sent > 0) patient->close();
  };
  EXPECT_EQ(failureOf(patient->send(cut)), "Sync connection closed");
  // A cut exchange must also leave the session's count, not just report its error.
  EXPECT_EQ(patient->activeCount(), 0u);
}

// An exchange dropped before its body ends gives its connection up; the
// manager holds at most six per server, so the seventh request would wait for
// ever.
TEST_F(HostileTest, ExchangesDroppedMidBodyGiveTheirConnectionsUp) {
  auto session = std::make_shared<HttpSession>();
  HttpRequestSpec spec;
  spec.method = "GET";
  spec.url = QUrl(server_->url(QStringLiteral("/bytes/33554432")));
  for (int i = 0; i < 8; ++i) {
    // The result is a temporary, dropped at the end of the statement with most of the 32 MiB body
    // unread. Eight rounds go past the six-connection limit.
    EXPECT_EQ(runTask(session->send(spec))->status(), 200) << i;
  }
  EXPECT_EQ(session->activeCount(), 0u);
}

TEST_F(HostileTest, ListingsDropEscapingNamesAndRefuseDocumentTypes) {
  WebDavBackend evil(WebDavEndpoint{server_->url(), {}, {}, QStringLiteral("/evil")});
  // Unacceptable names are skipped one by one and the good entry beside them is kept with its
  // size. A document type, in contrast, fails the whole listing.
  EXPECT_EQ(runTask(evil.list()), QSet<QString>{QStringLiteral("objects/good.pvf")});
  EXPECT_EQ(evil.objectSizes().value(QStringLiteral("objects/good.pvf")), 7);

  WebDavBackend dtd(WebDavEndpoint{server_->url(), {}, {}, QStringLiteral("/dtd")});
  EXPECT_EQ(failureOf(dtd.list()), "WebDAV listing with a document type refused");
}

// Listings give every entry's date; the usual spelling must read exactly as
// the general parse of an HTTP date does, and every other spelling still goes
// through that parse.
TEST(MultistatusDatesTest, ServerDatesReadAsTheGeneralParseReadsThem) {
  // The reference parse. The text is read without its zone, and setTimeSpec then relabels the same
  // clock fields as UTC without shifting them.
  const auto general = [](QString text) {
    if (text.endsWith(QStringLiteral(" GMT"))) text.chop(4);
    QDateTime parsed = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    parsed.setTimeSpec(Qt::UTC);
    return parsed;
  };
  // Day, month and day of the year supply hour, minute and second, all within range: 25 December
  // 2023 becomes "Mon, 25 Dec 2023 01:48:59 GMT".
  QStringList dates;
  // Every day of a leap year and its neighbours, at varied times.
  for (QDate day(2023, 12, 25); day <= QDate(2025, 1, 5); day = day.addDays(1))
    dates << QLocale::c().toString(
                 QDateTime(day, QTime(day.day() % 24, day.month() * 4, day.dayOfYear() % 60), Qt::UTC),
                 QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) +
                 QStringLiteral(" GMT");
  dates << QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT") << QStringLiteral("Thu, 01 Jan 1970 00:00:00 GMT")
        << QStringLiteral("Fri, 31 Dec 9999 23:59:59 GMT")
        // Not the usual spelling: a wrong weekday, other case, one-digit
        // day, no zone, impossible fields, garbage.
        << QStringLiteral("Mon, 06 Nov 1994 08:49:37 GMT") << QStringLiteral("sun, 06 nov 1994 08:49:37 GMT")
        << QStringLiteral("Sun, 6 Nov 1994 08:49:37 GMT") << QStringLiteral("Sun, 06 Nov 1994 08:49:37")
        << QStringLiteral("Tue, 29 Feb 2023 08:49:37 GMT") << QStringLiteral("Sun, 06 Nov 1994 24:49:37 GMT")
        << QStringLiteral("Sun, 06 Nov 1994 08:4x:37 GMT") << QStringLiteral("Sun, 06 Xyz 1994 08:49:37 GMT")
        << QStringLiteral("Sun, 06 Nov -994 08:49:37 GMT") << QStringLiteral("Sunday, 06-Nov-94 08:49:37 GMT")
        << QString();
  QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
  // Entry i carries date i, which lets the results be compared by index. A bad or empty date must
  // still yield an entry, or the counts would differ.
  for (int i = 0; i < dates.size(); ++i)
    body += "<d:response><d:href>/f" + QByteArray::number(i) + "</d:href><d:propstat><d:prop><d:getlastmodified>" +
            dates[i].toUtf8() + "</d:getlastmodified></d:prop></d:propstat></d:response>";
  body += "</d:multistatus>";
  MultistatusReader reader;
  reader.add(body);
  reader.finish();
  ASSERT_EQ(reader.entries().size(), dates.size());
  for (int i = 0; i < dates.size(); ++i) {
    const QDateTime expected = general(dates[i]);
    const QDateTime read = reader.entries()[i].modified;
    EXPECT_EQ(read.isValid(), expected.isValid()) << dates[i].toStdString();
    if (expected.isValid()) {
      EXPECT_EQ(read, expected) << dates[i].toStdString();
      // Checked separately because QDateTime equality compares the moment and would accept the
      // same moment in another time spec.
      EXPECT_EQ(read.timeSpec(), Qt::UTC) << dates[i].toStdString();
    }
  }
  // Compares one date with a value built by hand, so that an error shared by both parses cannot go
  // unnoticed.
  EXPECT_EQ(reader.entries()[dates.indexOf(QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT"))].modified,
            QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC));
}

// A listing that never ends fails at its byte cap or its entry cap, long
// before the idle time-out could end it.
TEST_F(HostileTest, AnEndlessListingStopsAtItsCaps) {
  // Each case leaves the other cap out of reach: 256 KiB cannot hold 500,000 entries, and 1,000
  // entries come long before 256 MiB.
  const struct {
    const char* name;
    qint64 bodyLimit;
    qsizetype entryLimit;
    const char* failure;
  } cases[] = {
      {"bytes", 256 * 1024, 500'000, "HTTP control response exceeds 262144 bytes"},
      {"entries", qint64(256) << 20, 1000, "WebDAV listing has too many entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncLimits limits;
    limits.listingBodyLimit = c.bodyLimit;
    limits.listingEntryLimit = c.entryLimit;
    WebDavBackend flood(WebDavEndpoint{server_->url(), {}, {}, QStringLiteral("/flood")}, limits);
    EXPECT_EQ(failureOf(flood.list()), c.failure);
  }
}

TEST_F(HostileTest, BoundedExchangesKeepTheirLimitsDeadlineAndCancellation) {
  auto session = std::make_shared<HttpSession>();
  // This promise is not fulfilled during the test, so its future serves as a cancel signal that
  // does not fire.
  const engine::Promise<void> never;
  const auto exchange = [&](const QString& path, qint64 limit, std::chrono::milliseconds deadline,
                            std::optional<engine::Future<void>> cancel = std::nullopt) {
    return failureOf(boundedHttpRequest(session, "GET", QUrl(server_->url(path)), cancel.value_or(never.future()), {},
                                        limit, deadline));
  };
  // The limit is inclusive, and zero is a valid limit that admits an empty body: 262,144 bytes
  // pass a limit of 262,144 and one more fails.
  EXPECT_EQ(exchange(QStringLiteral("/bytes/0"), 0, std::chrono::seconds(5)), "");
  EXPECT_EQ(exchange(QStringLiteral("/bytes/1"), 0, std::chrono::seconds(5)), "HTTP control response exceeds 0 bytes");
  EXPECT_EQ(exchange(QStringLiteral("/bytes/262144"), kControlLimit, std::chrono::seconds(5)), "");
  EXPECT_EQ(exchange(QStringLiteral("/bytes/262145"), kControlLimit, std::chrono::seconds(5)),
            "HTTP control response exceeds 262144 bytes");
  // A chunked response states no length in advance, so the limit has to be enforced on the bytes
  // as they arrive.
  EXPECT_EQ(exchange(QStringLiteral("/chunked/262145"), kControlLimit, std::chrono::seconds(5)),
            "HTTP control response exceeds 262144 bytes");
  EXPECT_EQ(exchange(QStringLiteral("/stall/x"), kControlLimit, std::chrono::milliseconds(300)),
            "Network request timed out");
  // A negative limit and a zero deadline are rejected as arguments.
  EXPECT_EQ(exchange(QStringLiteral("/bytes/1"), -1, std::chrono::seconds(5)),
            "A positive deadline and nonnegative limit are required");
  EXPECT_EQ(exchange(QStringLiteral("/bytes/1"), 1, std::chrono::milliseconds(0)),
            "A positive deadline and nonnegative limit are required");
  // A cancel future that fails counts as a cancellation too, and its own error text "other" is not
  // passed on.
  const engine::Future<void> failedCancel =
      engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("other")));
  EXPECT_EQ(exchange(QStringLiteral("/stall/x"), kControlLimit, std::chrono::seconds(5), failedCancel),
            "HTTP control request cancelled");
  // A bounded request hands a redirect back to its caller as a plain 302 and does not follow it.
  const auto redirect = runTask(boundedHttpRequest(session, "GET", QUrl(server_->url(QStringLiteral("/loop/x"))),
                                                   never.future(), {}, kControlLimit, std::chrono::seconds(5)));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(session->activeCount(), 0u);
}

}  // namespace
}  // namespace orlimar::sync
