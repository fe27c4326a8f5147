// The S3 backend against our S3 test server (testkit/s3_server.py), which
// checks every signature with botocore, on a loopback port.
#include "sync_transport/s3_backend.h"

#include "sync_transport/sigv4.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/sync_limits.h"
#include "sync_transport/upload_journal.h"

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "testkit/future_outcome.h"
#include "testkit/s3_test_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orlimar::sync::s3_test {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::runTask;

// The test server is started with these same values, and raw() signs with them, so a client
// configured otherwise has its signature refused.
const QString kAccess = QStringLiteral("AKIDS3BACKEND");
const QString kSecret = QStringLiteral("backend/secret+key");
const QString kRegion = QStringLiteral("eu-central-1");
const QString kNs = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr qint64 kMiB = 1 << 20;

// Byte i is (i * 131 + i / 4096 + salt) mod 256, so neighbouring 4096-byte blocks differ by one in
// every byte: with salt 0, byte 0 is 0 and byte 4096 is 1. The sequence repeats after 256 such
// blocks, that is 1 MiB. Two small salts that differ make every byte differ, which lets a test
// tell an old version from a new one of equal size.
QByteArray pattern(qint64 size, char salt = 0) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4096 + salt) & 0xff);
  return bytes;
}

// A file that cannot be opened reads as empty, so comparing it with expected non-empty content
// fails the test.
QByteArray readFile(const QString& path) {
  QFile in(path);
  in.open(QIODevice::ReadOnly);
  return in.readAll();
}

TEST(S3BackendRules, PartSizesKeyPrefixesAndAddressing) {
  // 10,000 parts of 8 MiB hold exactly 83,886,080,000 bytes. One byte more would need part 10,001,
  // so the part size moves to the next multiple, 16 MiB.
  EXPECT_EQ(s3::partSize(8'388'609), 8'388'608);
  EXPECT_EQ(s3::partSize(83'886'080'000), 8'388'608);
  EXPECT_EQ(s3::partSize(83'886'080'001), 16'777'216);

  // Blanks around the prefix go, a missing slash is added at the end but not doubled, and a
  // leading slash stays part of the key.
  const QList<QPair<QString, QString>> prefixes{{"", "orlimar/"},       {"  ", "orlimar/"}, {"photos", "photos/"},
                                                {"photos/", "photos/"}, {"/top", "/top/"},  {" a/b ", "a/b/"}};
  for (const auto& [configured, expected] : prefixes)
    EXPECT_EQ(s3::keyPrefix(configured), expected) << configured.toStdString();

  EXPECT_TRUE(s3::isVirtualHostEndpoint(QStringLiteral("COS.AP-Guangzhou.MYQCLOUD.com")));
  EXPECT_FALSE(s3::isVirtualHostEndpoint(QStringLiteral("nas.local")));
  S3Config config{QStringLiteral("nas.local"), QStringLiteral("vault"), kAccess, kSecret, {}, {}, false, 9000};
  // Path style puts the bucket first in the path. The slash inside the key still separates
  // segments, while the blank is percent-encoded.
  EXPECT_EQ(S3Backend(config).objectUrl(QStringLiteral("orlimar/a b")).toString(QUrl::FullyEncoded),
            QStringLiteral("http://nas.local:9000/vault/orlimar/a%20b"));
  // For this host the bucket moves out of the path and becomes the first label of the host name.
  // With the port reset, the URL names none.
  config.endpoint = QStringLiteral("cos.eu-frankfurt.myqcloud.com");
  config.port.reset();
  config.useSSL = true;
  EXPECT_EQ(S3Backend(config).objectUrl(QStringLiteral("k")).toString(),
            QStringLiteral("https://vault.cos.eu-frankfurt.myqcloud.com/k"));

  config.endpoint = QStringLiteral("http://nas.local");
  EXPECT_THROW(S3Backend{config}, std::invalid_argument);
  // The endpoint is valid again here, so the port is the one reason left for the constructor to
  // throw.
  config.endpoint = QStringLiteral("nas.local");
  config.port = 70000;
  EXPECT_THROW(S3Backend{config}, std::invalid_argument);
}

// Builds a ListParts answer around the given parts. The tail follows them and carries whatever a
// case adds, such as a next-page marker or a second IsTruncated. The three-argument arg() fills
// the places in one pass, so a percent sign inside an argument is not taken for a place.
QByteArray partsPage(const QString& parts, const QString& truncated = QStringLiteral("false"),
                     const QString& tail = {}) {
  return (QStringLiteral("<?xml version=\"1.0\"?><ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                         "<IsTruncated>%1</IsTruncated>%2%3</ListPartsResult>")
              .arg(truncated, parts, tail))
      .toUtf8();
}

// The default ETag is a quoted "e" with its quotes escaped for XML; the parser is expected to
// return it as a bare e.
QString part(int number, qint64 size, const QString& etag = QStringLiteral("&quot;e&quot;")) {
  return QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag><Size>%3</Size></Part>")
      .arg(number)
      .arg(etag)
      .arg(size);
}

TEST(S3BackendRules, PartListingsAreReadStrictly) {
  // What the parser tolerates: blanks and capitals in IsTruncated, and ETags with or without
  // quotes. The page was asked for after marker 500, so 501 is the lowest part number it may hold.
  const s3::PartsPage page =
      s3::parsePartsPage(partsPage(part(501, 5) + part(502, 7, QStringLiteral("plain")), QStringLiteral(" TRUE "),
                                   QStringLiteral("<NextPartNumberMarker>502</NextPartNumberMarker>")),
                         500);
  EXPECT_EQ(page.parts.value(501), (s3::ServerPart{QStringLiteral("e"), 5}));
  EXPECT_EQ(page.parts.value(502), (s3::ServerPart{QStringLiteral("plain"), 7}));
  // On a truncated page the next marker has to be the last part listed, here 502.
  EXPECT_EQ(page.next, 502);

  // In order: a next marker that is not the last part, a truncated page without parts, descending
  // numbers, a number above 10,000, a negative size, an empty ETag, a truncation flag that is no
  // boolean, the flag given twice, a document type declaration, another root element, bytes that
  // are not UTF-8, and XML that stops midway. The truncated page without parts matters because its
  // marker stays at 0, and following it would ask for the same page again.
  const QList<QByteArray> refused{
      partsPage(part(1, 5), QStringLiteral("true"), QStringLiteral("<NextPartNumberMarker>7</NextPartNumberMarker>")),
      partsPage({}, QStringLiteral("true"), QStringLiteral("<NextPartNumberMarker>0</NextPartNumberMarker>")),
      partsPage(part(2, 5) + part(1, 5)),
      partsPage(part(10001, 5)),
      partsPage(part(1, -1)),
      partsPage(part(1, 5, QString())),
      partsPage(part(1, 5), QStringLiteral("maybe")),
      partsPage(part(1, 5), QStringLiteral("false"), QStringLiteral("<IsTruncated>false</IsTruncated>")),
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><ListPartsResult>"
      "<IsTruncated>false</IsTruncated></ListPartsResult>",
      "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
      "<ListPartsResult><IsTruncated>false</IsTruncated>\xff</ListPartsResult>",
      "<ListPartsResult><IsTruncated>false"};
  // Marker 0 stands for the first page, so part 1 is above it and each body is refused for its own
  // defect.
  for (const QByteArray& body : refused)
    EXPECT_THROW(s3::parsePartsPage(body, 0), S3ListingInvalid) << body.constData();
  // Parts at or below the marker are refused too.
  EXPECT_THROW(s3::parsePartsPage(partsPage(part(3, 5)), 3), S3ListingInvalid);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, request
// log, local directory and empty keychain. Backends made within one test share that keychain,
// which is how a second backend finds the checkpoints of the first.
class S3BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against port
    // 0.
    ASSERT_NE(server_.port(), 0) << "the S3 test server did not start";
    ASSERT_TRUE(local_.isValid());
  }
  // A failed test shows what the server refused, and why.
  void TearDown() override {
    if (!HasFailure()) return;
    // requests() returns just what is new since its last call. Starting again from 0 also brings
    // back the entries the test has already consumed.
    seen_ = 0;
    for (const QJsonObject& entry : requests())
      if (entry.contains(QStringLiteral("error")))
        std::fprintf(stderr, "server: %s\n", QJsonDocument(entry).toJson(QJsonDocument::Compact).constData());
  }

  // Plain HTTP to the loopback server. An empty region leaves the backend to find out the bucket's
  // region itself.
  S3Config config(const QString& region = kRegion) const {
    return S3Config{
        QStringLiteral("127.0.0.1"), QStringLiteral("vault"), kAccess, kSecret, region, {}, false, server_.port()};
  }
  std::shared_ptr<S3Backend> backend(const S3Config& settings) const { return std::make_shared<S3Backend>(settings); }
  std::shared_ptr<S3Backend> backend() const { return backend(config()); }

  // Writing the same name again replaces the content under an unchanged path, which is how a test
  // changes a file between two upload attempts. The file is closed when the function returns, so
  // the bytes are on disk before a backend opens it.
  QString writeLocal(const QString& name, const QByteArray& bytes) const {
    const QString path = local_.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return path;
  }

  // The requests the server saw since the last call.
  QList<QJsonObject> requests() {
    QFile log(log_.filePath(QStringLiteral("requests.log")));
    QList<QJsonObject> out;
    // Without a log file yet there are no requests, and the position stays where it was.
    if (!log.open(QIODevice::ReadOnly)) return out;
    const QList<QByteArray> lines = log.readAll().split('\n');
    for (qsizetype i = seen_; i < lines.size(); ++i)
      if (!lines[i].isEmpty()) out.append(QJsonDocument::fromJson(lines[i]).object());
    // The log holds one JSON object per line, and the newline after the last one yields an empty
    // last element. Two entries split into three elements, so seen_ becomes 2, the index at which
    // the next entry will appear.
    seen_ = lines.size() - 1;
    return out;
  }
  // The part numbers in the order the server logged them. A small upload is a PUT as well, but has
  // no partNumber in its query and is left out.
  static QList<int> partsSent(const QList<QJsonObject>& log) {
    QList<int> out;
    for (const QJsonObject& entry : log) {
      const QJsonObject query = entry.value(QStringLiteral("query")).toObject();
      if (entry.value(QStringLiteral("method")).toString() == u"PUT" && query.contains(QStringLiteral("partNumber")))
        out.append(query.value(QStringLiteral("partNumber")).toString().toInt());
    }
    return out;
  }
  // Method and query parameter together tell the S3 calls apart: POST with uploads starts a
  // multipart upload, GET with uploadId lists its parts, DELETE with uploadId aborts it, and GET
  // with list-type lists objects.
  static int count(const QList<QJsonObject>& log, const char* method, const char* parameter) {
    return int(std::count_if(log.begin(), log.end(), [&](const QJsonObject& entry) {
      return entry.value(QStringLiteral("method")).toString() == QLatin1StringView(method) &&
             entry.value(QStringLiteral("query")).toObject().contains(QLatin1StringView(parameter));
    }));
  }

  // A header-signed request straight to the server, around the backend.
  int raw(const QByteArray& method, const QUrl& url, const QByteArray& body = {}) {
    // The payload hash goes in twice, as the header that is sent and as the value the signature is
    // computed over; the two must agree.
    SigV4Request request{method, url, {{"x-amz-content-sha256", sigv4PayloadHash(body)}}, sigv4PayloadHash(body)};
    sigv4SignHeaders(request, {kAccess, kSecret, {}}, SigV4Scope{kRegion}, QDateTime::currentDateTimeUtc());
    QNetworkRequest out(url);
    // Signing adds its headers to the request object, so they can be copied to the network request
    // only afterwards.
    for (const auto& [name, value] : request.headers) out.setRawHeader(name, value);
    QNetworkReply* reply = http_.sendCustomRequest(out, method, body);
    // The reply makes progress only while the event loop runs. If no answer comes in time, the
    // status attribute is unset and the result is 0.
    testing::pumpUntil([reply] { return reply->isFinished(); }, 30s);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  }

  QMap<QString, QString> checkpoints() const {
    QMap<QString, QString> out;
    const auto all = keychain_->contents();
    // Other items may share the keychain, so only names with the checkpoint prefix count.
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it.key().startsWith(QStringLiteral("sync_upload_v1_"))) out.insert(it.key(), it.value());
    return out;
  }

  // Declared before server_, whose arguments already need the path of the log. Members are built
  // in the order of their declaration.
  QTemporaryDir log_;
  // A page size of 2 makes even short listings run over several pages, so the paging code is
  // exercised with a handful of keys or parts.
  sync_testing::S3TestServer server_{QStringLiteral(ORLIMAR_SYSTEM_PYTHON),
                                     QStringLiteral(ORLIMAR_S3_TEST_SERVER),
                                     kAccess,
                                     kSecret,
                                     kRegion,
                                     {QStringLiteral("--page-size"), QStringLiteral("2"), QStringLiteral("--log"),
                                      log_.filePath(QStringLiteral("requests.log"))}};
  qsizetype seen_ = 0;
  QTemporaryDir local_;
  QNetworkAccessManager http_;
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  // Puts the in-memory keychain in the platform hook. It comes after keychain_ because it is built
  // from it, and is therefore destroyed before it.
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> hook_{engine::platformHooks().keychain, keychain_};
};

TEST_F(S3BackendTest, RoundTripsThroughTheNamespacedStack) {
  // No region configured: the backend asks for the bucket's own.
  auto s3 = backend(config(QString()));
  runTask(s3->test());
  // The stack puts the namespace in front of each path, so the backend sees names such as
  // "<namespace>/objects/exact.pvf".
  NamespacedSyncBackend stack(s3, kNs);

  std::int64_t sent = 0;
  std::int64_t received = 0;
  // Each call reports the bytes moved since the one before, not a running total, hence the sums.
  stack.setOnTransfer([&](std::int64_t up, std::int64_t down) {
    sent += up;
    received += down;
  });
  // Exactly 8,388,608 bytes, the largest size that still goes up in a single request.
  const QByteArray exact = pattern(s3::kSinglePutLimit, 1);
  const QByteArray small = pattern(300'000, 2);
  runTask(stack.put(QStringLiteral("vault.pvlt"), "meta"));
  runTask(stack.putFile(QStringLiteral("objects/a b+ü.pvf"), writeLocal(QStringLiteral("small"), small)));
  runTask(stack.putFile(QStringLiteral("objects/exact.pvf"), writeLocal(QStringLiteral("exact"), exact)));
  // 4 bytes of "meta", 300,000 and 8,388,608: 8,688,612 in all.
  EXPECT_EQ(sent, 4 + small.size() + exact.size());
  // Files up to 8 MiB go up as one object each.
  EXPECT_EQ(count(requests(), "POST", "uploads"), 0);

  // Three listing pages of at most two keys.
  EXPECT_EQ(runTask(stack.list()), (QSet<QString>{QStringLiteral("vault.pvlt"), QStringLiteral("objects/a b+ü.pvf"),
                                                  QStringLiteral("objects/exact.pvf")}));
  // Three keys at two to a page take two requests, the first returning two keys and the second
  // one.
  EXPECT_EQ(count(requests(), "GET", "list-type"), 2);
  // The sizes are a by-product of the listing, so list() has to run before they are read.
  EXPECT_EQ(stack.objectSizes().value(QStringLiteral("objects/exact.pvf")), exact.size());

  // The directory "down" does not exist yet; the download has to create it.
  const QString copy = local_.filePath(QStringLiteral("down/copy"));
  // A limit equal to the object's size is enough. The call on the larger object below sets it one
  // byte too low and is refused.
  runTask(stack.getToFile(QStringLiteral("objects/a b+ü.pvf"), copy, small.size()));
  EXPECT_EQ(readFile(copy), small);
  EXPECT_EQ(received, small.size());
  EXPECT_EQ(runTask(stack.get(QStringLiteral("vault.pvlt"))), QByteArray("meta"));
  EXPECT_EQ(failureOf(stack.getToFile(QStringLiteral("objects/exact.pvf"), copy, exact.size() - 1)),
            "sync object exceeds 8388607 bytes: " + kNs.toStdString() + "/objects/exact.pvf");

  runTask(stack.remove(QStringLiteral("objects/exact.pvf")));
  EXPECT_EQ(runTask(stack.list()).size(), 2);
}

// What a bucket holds may come from other programs, so listed keys are checked before they become
// relative paths. Dropped here are a climb through "..", a backslash, a control character, a path
// that is absolute once the prefix is cut off, a temporary upload name, a folder placeholder
// ending in a slash, and a key outside the prefix.
TEST_F(S3BackendTest, ListingsDropForeignAndHostileKeys) {
  QStringList objects;
  for (const char* key : {"orlimar/ns/good", "orlimar/ns/../../escape", "orlimar/ns/back\\slash", "orlimar/ns/ctl\x01x",
                          "orlimar//absolute", "orlimar/ns/.pvtmp-upload", "orlimar/ns/", "other/outside"})
    objects << QStringLiteral("--object") << QString::fromLatin1(key);
  // The objects are given on the command line, so this test needs a server of its own beside the
  // fixture's.
  sync_testing::S3TestServer hostile(QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER),
                                     kAccess, kSecret, kRegion, objects);
  ASSERT_NE(hostile.port(), 0);
  auto settings = config();
  settings.port = hostile.port();
  auto s3 = backend(settings);
  EXPECT_EQ(runTask(s3->list()), QSet<QString>{QStringLiteral("ns/good")});
  // A dropped key must not leave its size behind either.
  EXPECT_EQ(s3->objectSizes().keys(), QList<QString>{QStringLiteral("ns/good")});
  // The rule also holds for names the caller passes in, for uploads and downloads alike.
  EXPECT_EQ(failureOf(s3->put(QStringLiteral("ns/../x"), "x")), "invalid remote name");
  EXPECT_EQ(failureOf(s3->getToFile(QStringLiteral("/etc/x"), local_.filePath(QStringLiteral("x")), 10)),
            "invalid remote name");
}

// Continuation tokens that go round, at once or after some pages: the
// listing fails instead of going on for ever.
TEST_F(S3BackendTest, AListingRefusesAnyTokenItHasSeen) {
  // With a cycle of 1 the same token comes back at once. With 2 or 3 the repeat differs from the
  // token just before it, so comparing neighbours would not notice; the listing has to remember
  // the tokens it has seen.
  for (const int cycle : {1, 2, 3}) {
    SCOPED_TRACE(cycle);
    QTemporaryDir log;
    sync_testing::S3TestServer looping(
        QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER), kAccess, kSecret, kRegion,
        {QStringLiteral("--object"), QStringLiteral("orlimar/ns/a"), QStringLiteral("--token-cycle"),
         QString::number(cycle), QStringLiteral("--log"), log.filePath(QStringLiteral("requests.log"))});
    ASSERT_NE(looping.port(), 0);
    auto settings = config();
    settings.port = looping.port();
    EXPECT_EQ(failureOf(backend(settings)->list()), "Invalid S3 object listing");
    QFile requests(log.filePath(QStringLiteral("requests.log")));
    ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
    // The first request carries no token. With a cycle of 3 the next three carry one token each,
    // and the answer to the fourth request brings back the first token: 3 + 1 requests.
    EXPECT_EQ(requests.readAll().count("list-type"), cycle + 1);  // every token once, then the repeat
  }
}

TEST_F(S3BackendTest, ErrorsKeepTheirKinds) {
  auto wrongSecret = config();
  wrongSecret.secretKey = QStringLiteral("not the secret");
  // The text is put together from the name of the call, the HTTP status and the code in the
  // server's reply.
  EXPECT_EQ(failureOf(backend(wrongSecret)->test()), "S3 bucket test: HTTP 403 SignatureDoesNotMatch");
  try {
    runTask(backend(wrongSecret)->list());
    ADD_FAILURE() << "a bad signature was accepted";
  } catch (const S3ServiceError& error) {
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.code(), QStringLiteral("SignatureDoesNotMatch"));
  }

  auto missing = config();
  missing.bucket = QStringLiteral("nope");
  EXPECT_EQ(failureOf(backend(missing)->test()), "bucket \"nope\" not found");
  // Without a region the backend must first ask for it, so the missing bucket may show up in that
  // earlier call. The message has to be the same.
  missing.region.clear();
  EXPECT_EQ(failureOf(backend(missing)->test()), "bucket \"nope\" not found");

  auto s3 = backend();
  const QString target = local_.filePath(QStringLiteral("absent"));
  EXPECT_EQ(failureOf(s3->getToFile(QStringLiteral("ns/absent"), target, 100)), "cloud download: HTTP 404");
  // A failed download must not leave an empty or partial file under the target name.
  EXPECT_FALSE(QFile::exists(target));

  // A server that takes the connection and never answers.
  {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    auto mute = config();
    mute.port = silent.serverPort();
    SyncLimits impatient;
    // Shortens the deadline for control calls, which bounds how long the silent server can hold up
    // the test.
    impatient.controlDeadline = std::chrono::milliseconds(300);
    EXPECT_EQ(failureOf(std::make_shared<S3Backend>(mute, impatient)->test()), "Network request timed out");
  }

  // Nobody listens on the port any more.
  auto gone = config();
  gone.port = testing::freePort();
  EXPECT_NE(failureOf(backend(gone)->list()).find("HTTP transport error"), std::string::npos);

  s3->close();
  EXPECT_EQ(failureOf(s3->list()), "Sync connection closed");
  // The local file was never created, so this also shows that the closed connection is reported
  // ahead of the missing file.
  EXPECT_EQ(failureOf(s3->putFile(QStringLiteral("ns/x"), target)), "Sync connection closed");
}

// A gate that lets through `open` calls and fails every later one.
ChunkHook cutAfter(int open, int* calls) {
  // The count lives with the caller and is held by pointer, so the variable must outlive the hook.
  // It goes up before the comparison: with open = 3, calls 1 to 3 pass and the fourth fails.
  return [open, calls] {
    if (++*calls > open) return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadInterrupted()));
    return engine::makeReadyFuture();
  };
}

TEST_F(S3BackendTest, AnInterruptedMultipartUploadResumesWithTheMissingParts) {
  // Five parts: four of 8 MiB and one byte.
  const QByteArray data = pattern(4 * 8 * kMiB + 1, 3);
  const QString file = writeLocal(QStringLiteral("big"), data);
  auto s3 = backend();
  int calls = 0;
  // putFile, the upload's start, then one call before each part: the cut
  // comes before part 4.
  s3->setBeforeUploadChunk(cutAfter(5, &calls));
  EXPECT_EQ(failureOf(s3->putFile(QStringLiteral("ns/objects/big"), file)), "upload session paused");
  auto log = requests();
  EXPECT_EQ(partsSent(log), (QList<int>{1, 2, 3}));
  ASSERT_EQ(checkpoints().size(), 1);

  std::int64_t sent = 0;
  QList<UploadFileProgress> progress;
  // Takes the gate away, so the second attempt can run to its end.
  s3->setBeforeUploadChunk({});
  s3->setOnTransfer([&](std::int64_t up, std::int64_t) { sent += up; });
  s3->setOnUploadProgress([&](const UploadFileProgress& p) { progress.append(p); });
  runTask(s3->putFile(QStringLiteral("ns/objects/big"), file));
  log = requests();
  EXPECT_EQ(partsSent(log), (QList<int>{4, 5}));
  // The part listing came in pages of two.
  EXPECT_EQ(count(log, "GET", "uploadId"), 2);
  // Part 4 is a full 8 MiB and part 5 the single last byte. Parts taken over from the first
  // attempt do not count as transferred.
  EXPECT_EQ(sent, 8 * kMiB + 1);
  ASSERT_FALSE(progress.isEmpty());
  // Unlike the transfer count, progress covers the whole file, including the parts sent earlier.
  EXPECT_EQ(progress.last(), (UploadFileProgress{data.size(), data.size(), true}));
  EXPECT_TRUE(checkpoints().isEmpty());

  const QString copy = local_.filePath(QStringLiteral("copy"));
  runTask(s3->getToFile(QStringLiteral("ns/objects/big"), copy, data.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 32 MiB buffers.
  EXPECT_TRUE(readFile(copy) == data);
}

TEST_F(S3BackendTest, AFailedPartKeepsTheCheckpointForTheNextAttempt) {
  QTemporaryDir logs;
  // This server answers the upload of part 2 with an error on the first attempt and accepts it on
  // the second.
  sync_testing::S3TestServer failing(QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER),
                                     kAccess, kSecret, kRegion,
                                     {QStringLiteral("--fail-part"), QStringLiteral("2"), QStringLiteral("--log"),
                                      logs.filePath(QStringLiteral("log"))});
  ASSERT_NE(failing.port(), 0);
  auto settings = config();
  settings.port = failing.port();
  auto s3 = backend(settings);
  const QByteArray data = pattern(8 * kMiB + 1, 7);
  const QString file = writeLocal(QStringLiteral("f"), data);
  EXPECT_EQ(failureOf(s3->putFile(QStringLiteral("ns/f"), file)), "S3 upload part failed: 500");
  EXPECT_EQ(checkpoints().size(), 1);
  std::int64_t sent = 0;
  s3->setOnTransfer([&](std::int64_t up, std::int64_t) { sent += up; });
  runTask(s3->putFile(QStringLiteral("ns/f"), file));
  // Part 1 holds the first 8 MiB and is kept by the server, so the second attempt sends just the
  // one byte of part 2.
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(checkpoints().isEmpty());
  const QString copy = local_.filePath(QStringLiteral("copy"));
  runTask(s3->getToFile(QStringLiteral("ns/f"), copy, data.size()));
  EXPECT_TRUE(readFile(copy) == data);
}

TEST_F(S3BackendTest, ClosingCutsAnUploadThatTheNextBackendResumes) {
  const QByteArray data = pattern(2 * 8 * kMiB + 1, 8);
  const QString file = writeLocal(QStringLiteral("f"), data);
  auto first = backend();
  std::int64_t sent = 0;
  // Bytes are reported while a part is still being sent. Part 1 accounts for the first 8 MiB, so a
  // sum above 9 MiB means more than 1 MiB of part 2 has gone out.
  first->setOnTransfer([&](std::int64_t up, std::int64_t) {
    sent += up;
    // Closed while part 2 is on its way.
    if (sent > 8 * kMiB + kMiB) first->close();
  });
  EXPECT_EQ(failureOf(first->putFile(QStringLiteral("ns/f"), file)), "Sync connection closed");
  EXPECT_EQ(checkpoints().size(), 1);
  // Discards the log of the first backend, so the next look shows the second one alone.
  requests();

  auto second = backend();
  runTask(second->putFile(QStringLiteral("ns/f"), file));
  // A part counts only once it is complete: part 2 was cut midway and goes up again from its
  // start.
  EXPECT_EQ(partsSent(requests()), (QList<int>{2, 3}));
  const QString copy = local_.filePath(QStringLiteral("copy"));
  runTask(second->getToFile(QStringLiteral("ns/f"), copy, data.size()));
  EXPECT_TRUE(readFile(copy) == data);
}

TEST_F(S3BackendTest, AChangedFileOrAForgottenUploadStartsOver) {
  const QString rel = QStringLiteral("ns/objects/two");
  const QString file = writeLocal(QStringLiteral("two"), pattern(8 * kMiB + 1, 4));
  auto s3 = backend();
  int calls = 0;
  // The calls let through are putFile, the start of the upload and part 1, so the cut comes before
  // part 2.
  s3->setBeforeUploadChunk(cutAfter(3, &calls));
  EXPECT_EQ(failureOf(s3->putFile(rel, file)), "upload session paused");
  EXPECT_EQ(partsSent(requests()), QList<int>{1});

  // Same path, new content: the old upload is aborted, every part is sent.
  const QByteArray changed = pattern(8 * kMiB + 1, 5);
  // The new content has the same length as the old, so the size alone cannot give the change away.
  writeLocal(QStringLiteral("two"), changed);
  s3->setBeforeUploadChunk({});
  // The counter stands at 4 after the first cut. Without the reset the new gate would fail its
  // very first call.
  calls = 0;
  s3->setBeforeUploadChunk(cutAfter(3, &calls));
  EXPECT_EQ(failureOf(s3->putFile(rel, file)), "upload session paused");
  auto log = requests();
  EXPECT_EQ(count(log, "DELETE", "uploadId"), 1);
  EXPECT_EQ(partsSent(log), QList<int>{1});

  // The server forgets the upload: the attempt fails and drops the
  // checkpoint; the next one starts a new upload.
  const QJsonObject record = QJsonDocument::fromJson(checkpoints().first().toUtf8()).object();
  // The checkpoint's session field is the server's upload id. Aborting it around the backend
  // leaves the checkpoint in place while the server no longer knows the upload.
  QUrl abort = s3->objectUrl(s3->keyPrefix() + rel, {{QStringLiteral("uploadId"), record.value("session").toString()}});
  ASSERT_EQ(raw("DELETE", abort), 204);
  s3->setBeforeUploadChunk({});
  EXPECT_EQ(failureOf(s3->putFile(rel, file)), "S3 upload session no longer exists");
  EXPECT_TRUE(checkpoints().isEmpty());
  requests();
  runTask(s3->putFile(rel, file));
  EXPECT_EQ(partsSent(requests()), (QList<int>{1, 2}));
  const QString copy = local_.filePath(QStringLiteral("copy"));
  runTask(s3->getToFile(rel, copy, changed.size()));
  EXPECT_TRUE(readFile(copy) == changed);
}

TEST_F(S3BackendTest, UpkeepAbortsUploadsNobodyWillFinish) {
  auto s3 = backend();
  const QString file = writeLocal(QStringLiteral("f"), pattern(8 * kMiB + 1, 6));
  // Three cut uploads under the namespace "ns".
  for (const char* rel : {"ns/stored", "ns/pending", "ns/old"}) {
    // A new counter for each upload, so that each is cut at the same place, with part 1 stored.
    int calls = 0;
    s3->setBeforeUploadChunk(cutAfter(3, &calls));
    EXPECT_EQ(failureOf(s3->putFile(QString::fromLatin1(rel), file)), "upload session paused");
  }
  // The hook still points at the counter of the last pass, which no longer exists, so it must go
  // before the backend is used again.
  s3->setBeforeUploadChunk({});
  // A journal with the backend's own identity yields the same keys, so the test can find a
  // checkpoint by its relative path.
  UploadJournal journal(std::make_shared<SecureUploadCheckpointStore>(), s3->uploadIdentity());
  const QString oldKey = SecureUploadCheckpointStore::itemName(journal.keyOf(QStringLiteral("ns/old")));
  QJsonObject old = QJsonDocument::fromJson(keychain_->contents().value(oldKey).toUtf8()).object();
  // Moves the start 8 days back, at 86,400,000 ms a day, which is past the limit of 7.
  old.insert(QStringLiteral("created"), QDateTime::currentMSecsSinceEpoch() - 8 * 86'400'000LL);
  keychain_->write(oldKey, QString::fromUtf8(QJsonDocument(old).toJson(QJsonDocument::Compact)));
  // Another account's checkpoints: an old one goes, a fresh one stays.
  const QString foreignOld = SecureUploadCheckpointStore::itemName(QString(64, u'f') + QStringLiteral("_1"));
  const QString foreignNew = SecureUploadCheckpointStore::itemName(QString(64, u'f') + QStringLiteral("_2"));
  keychain_->write(foreignOld, QStringLiteral("{\"version\":1,\"created\":1,\"rel\":\"x/y\",\"session\":\"s\"}"));
  keychain_->write(foreignNew, QStringLiteral("{\"version\":1,\"created\":%1,\"rel\":\"x/y\",\"session\":\"s\"}")
                                   .arg(QDateTime::currentMSecsSinceEpoch()));
  requests();

  // Nothing is touched for paths of another vault.
  runTask(s3->maintainUploads({QStringLiteral("other/a")}, {}));
  EXPECT_EQ(count(requests(), "DELETE", "uploadId"), 0);
  // There were five: three of this account and two foreign ones. The old foreign one is dropped by
  // age without a request to the server; "ns/old" stays despite its age because no local path lies
  // in its namespace.
  EXPECT_EQ(checkpoints().size(), 4);

  // The time of the last upkeep is kept in the backend object. The first one has just run, so
  // another run within 15 minutes needs a new object.
  auto fresh = backend();
  runTask(
      fresh->maintainUploads({QStringLiteral("ns/pending"), QStringLiteral("ns/old")}, {QStringLiteral("ns/stored")}));
  // "ns/stored" goes because it is not among the local files, and "ns/old" because of its age.
  // "ns/pending" is local and recent, so it stays.
  EXPECT_EQ(count(requests(), "DELETE", "uploadId"), 2);
  EXPECT_EQ(
      checkpoints().keys(),
      (QList<QString>{SecureUploadCheckpointStore::itemName(journal.keyOf(QStringLiteral("ns/pending"))), foreignNew}));

  // Within 15 minutes a second run does nothing.
  runTask(fresh->maintainUploads({QStringLiteral("ns/old")}, {}));
  // The local set now lacks "ns/pending", so a run that was not held back would have aborted its
  // upload.
  EXPECT_EQ(count(requests(), "DELETE", "uploadId"), 0);
  EXPECT_EQ(checkpoints().size(), 2);
}

// A large new version of a stored object: upkeep keeps its session (the
// old version being present says nothing about the new upload), and the
// next attempt sends only the missing parts.
TEST_F(S3BackendTest, UpkeepKeepsTheUploadOfANewVersionOfAStoredObject) {
  const QString rel = QStringLiteral("ns/objects/big");
  auto s3 = backend();
  // 1024 bytes go up in one request, so the first version leaves no checkpoint behind.
  runTask(s3->putFile(rel, writeLocal(QStringLiteral("v1"), pattern(1024, 1))));
  const QByteArray data = pattern(2 * 8 * kMiB + 1, 4);
  const QString file = writeLocal(QStringLiteral("v2"), data);
  int calls = 0;
  s3->setBeforeUploadChunk(cutAfter(4, &calls));  // parts 1 and 2 go, 3 does not
  EXPECT_EQ(failureOf(s3->putFile(rel, file)), "upload session paused");
  s3->setBeforeUploadChunk({});
  ASSERT_EQ(checkpoints().size(), 1);
  requests();

  auto next = backend();
  // The path is in both sets: the remote entry is the first version, the local file the second one
  // still waiting to be finished.
  runTask(next->maintainUploads({rel}, {rel}));
  EXPECT_EQ(count(requests(), "DELETE", "uploadId"), 0);
  EXPECT_EQ(checkpoints().size(), 1);

  runTask(next->putFile(rel, file));
  // Parts 1 and 2 were sent by the other backend, so only the last byte is missing.
  EXPECT_EQ(partsSent(requests()), (QList<int>{3}));
  EXPECT_TRUE(checkpoints().isEmpty());
  const QString copy = local_.filePath(QStringLiteral("copy"));
  runTask(next->getToFile(rel, copy, data.size()));
  EXPECT_TRUE(readFile(copy) == data);
}

// Settings that change the bucket or the account abort the sessions of the
// old ones first, with the old credentials; settings for the same place
// leave them to be resumed.
TEST_F(S3BackendTest, ReplacedSettingsAbortTheOldSessionsFirst) {
  const QString file = writeLocal(QStringLiteral("f"), pattern(8 * kMiB + 1, 7));
  const struct {
    const char* name;
    QString bucket;
    int aborted;
  } cases[] = {{"same place", QStringLiteral("vault"), 0}, {"another bucket", QStringLiteral("other"), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const S3Config before = config();
    // Saves the starting settings anew, since the case before may have left another bucket stored.
    runTask(replaceS3Config({}, before));
    auto s3 = backend(before);
    int calls = 0;
    s3->setBeforeUploadChunk(cutAfter(3, &calls));
    EXPECT_EQ(failureOf(s3->putFile(QStringLiteral("ns/cut"), file)), "upload session paused");
    ASSERT_EQ(checkpoints().size(), 1);
    requests();

    S3Config after = before;
    after.bucket = c.bucket;
    runTask(replaceS3Config(before, after));
    // Both buckets are on the same server, so an abort sent to the old one shows up in this log.
    EXPECT_EQ(count(requests(), "DELETE", "uploadId"), c.aborted);
    EXPECT_EQ(checkpoints().size(), 1 - c.aborted);
    const std::optional<S3Config> saved = sync_testing::resultOf(S3Config::load());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->bucket, c.bucket);
    // Otherwise the next case would find this session's checkpoint and resume it instead of
    // starting an upload of its own.
    if (c.aborted == 0) runTask(backend(before)->abandonUploads());  // a clean slate for the next case
    requests();
  }
}

}  // namespace
}  // namespace orlimar::sync::s3_test
