// The Google Drive backend against a fake Drive on loopback: files by id in
// the application-data space, multipart and media uploads, and resumable
// sessions answered with 308 and the acknowledged range. The fake checks the
// bearer token (and that no session request carries it), and a test can
// script refusals, partial acknowledgements, cut chunks and moved sessions.
#include "sync_transport/gdrive_backend.h"

#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_test_servers.h"

#include "testkit/cloud_fixture.h"
#include "testkit/loopback_http.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace orlimar::sync::gdrive_test {
namespace {

using sync_testing::LoopbackReply;
using sync_testing::LoopbackRequest;
using sync_testing::resultOf;
using testing::failureOf;
using testing::runTask;

using sync_testing::kMiB;
using sync_testing::pattern;
const QString kNs = sync_testing::kTestNamespace;

QByteArray compact(const QJsonObject& object) { return sync_testing::jsonBytes(object); }

// A stored file as the fake keeps it. With sized set to false, list() leaves the size field out of
// the entry, so a test can show the backend a file of unknown length.
struct DriveFile {
  QString name;
  QByteArray bytes;
  bool sized = true;
};

// An open resumable upload. The start request sets either name or existing, and chunk() appends to
// bytes until their count equals size. Only then does the session turn into a file.
struct Session {
  QString name;      // of a new file
  QString existing;  // or the id of the file it replaces
  QByteArray bytes;
  qint64 size = 0;
};

// Works as both server and recorder: serve() keeps the stored state and notes each upload call,
// while tests read and change the public members directly between requests or from a script.
class FakeDrive {
 public:
  QUrl api() const { return server_.url(); }

  QString token = QStringLiteral("access-1");
  int pageSize = 1000;
  // Sorted by id, which both helpers rely on: bytesOf() answers with the smallest id of a doubled
  // name, and list() gets its order by reversing this one.
  QMap<QString, DriveFile> files;  // by id
  QHash<QString, Session> sessions;
  QStringList calls;  // "<method> <what>" of the upload calls
  QStringList queries;
  // Protocol mistakes are collected here instead of failing at once, since they are noticed while
  // a request is being served. TearDown() turns any entry into a test failure.
  QStringList problems;
  // Consulted first for every request; an answer replaces the fake's own.
  std::function<std::optional<LoopbackReply>(const LoopbackRequest&)> script;

  // Generated ids are padded to four digits, so they sort in the order of creation (id-0009 before
  // id-0010). An explicit id does not use up a number, and it overwrites a file that already has
  // that id.
  QString add(const QString& name, const QByteArray& bytes, const QString& id = QString()) {
    const QString key = id.isEmpty() ? QStringLiteral("id-%1").arg(++ids_, 4, 10, QChar(u'0')) : id;
    files.insert(key, DriveFile{name, bytes});
    return key;
  }
  QByteArray bytesOf(const QString& name) const {
    for (const DriveFile& file : files)
      if (file.name == name) return file.bytes;
    return {};
  }

 private:
  // The order matters: the credentials are checked and session calls recorded first, then the
  // script may answer, and only after that is the path routed. A scripted answer therefore changes
  // no stored state unless the script does so itself.
  LoopbackReply serve(const LoopbackRequest& request) {
    const QString path = request.target.path();
    const QUrlQuery query(request.target);
    const QString uploadId = query.queryItemValue(QStringLiteral("upload_id"));
    if (uploadId.isEmpty()) {
      // A wrong token is refused before the script runs, so no scripted reply can hide it.
      if (request.headers.value("authorization") != "Bearer " + token.toUtf8()) {
        problems << QStringLiteral("token on ") + path;
        return {401, "{}"};
      }
    } else {
      if (request.headers.contains("authorization")) problems << QStringLiteral("token sent to a session");
      // Recorded before the script and the session lookup, so calls counts attempts: a chunk that
      // is cut, refused or sent to a forgotten session still appears.
      calls << QStringLiteral("put ") + QString::fromLatin1(request.headers.value("content-range"));
    }
    if (script) {
      if (auto scripted = script(request)) return *scripted;
    }
    if (path == u"/drive/v3/about") return {200, R"({"user":{}})"};
    if (path == u"/drive/v3/files" && request.method == "GET") return list(query);
    // The last path segment names the file for reads, deletes and replacing uploads. When a file
    // is created the segment is just "files", and the branches that create do not use it.
    const QString id = path.mid(path.lastIndexOf(u'/') + 1);
    if (path.startsWith(QStringLiteral("/drive/v3/files/"))) {
      if (!files.contains(id)) return {404, "{}"};
      if (request.method == "DELETE") {
        files.remove(id);
        return {204, {}};
      }
      // The ETag is built from the id alone, so it stays the same when the content of a file is
      // replaced.
      return {200, files.value(id).bytes, {{"ETag", '"' + id.toLatin1() + '"'}}};
    }
    const QString type = query.queryItemValue(QStringLiteral("uploadType"));
    // Must come before the uploadType branches: session addresses carry uploadType=resumable as
    // well as upload_id, and every chunk would otherwise open another session.
    if (!uploadId.isEmpty()) return chunk(request, uploadId);
    if (type == u"multipart") {
      calls << QStringLiteral("multipart");
      // Takes what follows the first equals sign of the content type, so the boundary has to
      // arrive unquoted and without an equals sign of its own.
      const QByteArray boundary = request.headers.value("content-type").split('=').value(1);
      const QByteArray delimiter = "\r\n--" + boundary;
      // The body is walked front to back: the metadata starts after the first blank line and ends
      // at the next delimiter, and the data starts after the blank line that follows.
      const qsizetype metaStart = request.body.indexOf("\r\n\r\n") + 4;
      const qsizetype metaEnd = request.body.indexOf(delimiter, metaStart);
      const QJsonObject metadata = QJsonDocument::fromJson(request.body.mid(metaStart, metaEnd - metaStart)).object();
      const qsizetype dataStart = request.body.indexOf("\r\n\r\n", metaEnd) + 4;
      // Counted from the back, so data that happens to contain the delimiter is not cut short.
      // With boundary pv1 the delimiter takes 7 bytes and the closing dashes 2, so the data ends 9
      // bytes before the end of the body.
      const qsizetype dataEnd = request.body.size() - delimiter.size() - 2;
      if (!request.body.endsWith(delimiter + "--") ||
          metadata.value(QStringLiteral("parents")).toArray() != QJsonArray{QStringLiteral("appDataFolder")})
        problems << QStringLiteral("multipart framing");
      return {200, compact({{"id", add(metadata.value(QStringLiteral("name")).toString(),
                                       request.body.mid(dataStart, dataEnd - dataStart))}})};
    }
    if (type == u"media") {
      calls << QStringLiteral("media");
      // A media upload only replaces: an id the fake does not hold is refused and no file is
      // created under it.
      if (!files.contains(id)) return {404, "{}"};
      files[id].bytes = request.body;
      return {200, compact({{"id", id}})};
    }
    if (type == u"resumable") {
      calls << QStringLiteral("start");
      Session session;
      // The announced length decides when the session is complete; chunk() compares the bytes it
      // holds with this number and not with the total in each content-range.
      session.size = request.headers.value("x-upload-content-length").toLongLong();
      if (request.method == "PATCH")
        session.existing = id;
      else
        session.name = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("name")).toString();
      // Sessions are numbered from 1 over the life of the fake, so an address from a cleared
      // session never matches a later one.
      const QString sessionId = QString::number(++sessionCount_);
      sessions.insert(sessionId, session);
      return {200, {}, {{"Location", sessionUrl(sessionId)}}};
    }
    problems << QStringLiteral("unexpected ") + path;
    return {400, {}};
  }

 public:
  // Built from the address the fake listens on, with the upload path in front, because the backend
  // compares a session address with its API address before it sends any bytes there.
  QByteArray sessionUrl(const QString& id) const {
    return server_.url(QStringLiteral("/upload/drive/v3/files?uploadType=resumable&upload_id=") + id).toEncoded();
  }

 private:
  LoopbackReply chunk(const LoopbackRequest& request, const QString& id) {
    const QByteArray range = request.headers.value("content-range");
    if (!sessions.contains(id)) return {404, "{}"};
    Session& session = sessions[id];
    if (!range.startsWith("bytes */")) {
      // Six characters skip "bytes ", and the number runs up to the dash: "bytes
      // 8388608-16777215/20971520" gives 8388608.
      const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
      // A chunk that does not start exactly where the held bytes end is ignored. The reply then
      // names what is held, and from that the sender learns where to continue.
      if (from == session.bytes.size()) session.bytes += request.body;
    }
    if (session.bytes.size() == session.size) {
      // A replaced file keeps its id and name and gets only new bytes; a new one gets the next
      // free id.
      const QString fileId = session.existing.isEmpty() ? add(session.name, session.bytes) : session.existing;
      files[fileId].bytes = session.bytes;
      // session refers to the entry erased here, so it must not be read after this line; fileId is
      // a copy.
      sessions.remove(id);
      return {200, compact({{"id", fileId}})};
    }
    return acknowledged(session.bytes.size());
  }

 public:
  // The range is inclusive, so 4194304 held bytes are reported as "bytes=0-4194303". With nothing
  // held there is no Range header at all, because no inclusive range can express zero bytes.
  static LoopbackReply acknowledged(qint64 held) {
    LoopbackReply reply{308, {}};
    if (held > 0) reply.headers.append({"Range", "bytes=0-" + QByteArray::number(held - 1)});
    return reply;
  }

 private:
  LoopbackReply list(const QUrlQuery& query) {
    const QString q = query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    queries << q;
    QString contains;
    // The searched text begins 15 characters after the start of the clause, and chopping one
    // character drops the closing quote, so the clause has to be the last one in the query.
    // Without the clause every name matches.
    if (const qsizetype at = q.indexOf(QStringLiteral("name contains '")); at >= 0)
      contains = q.mid(at + 15).chopped(1);
    QList<QJsonObject> entries;
    for (auto it = files.begin(); it != files.end(); ++it) {
      // This matches anywhere in the name, not only at its start, so the backend has to filter the
      // returned names itself.
      if (!it->name.contains(contains)) continue;
      QJsonObject entry{{"id", it.key()}, {"name", it->name}};
      if (it->sized) entry.insert(QStringLiteral("size"), QString::number(it->bytes.size()));
      entries.append(entry);
    }
    // Newer files first, as Drive may order them.
    std::reverse(entries.begin(), entries.end());
    // The page token is simply the offset of the next entry, and a missing token reads as 0. Seven
    // entries with a page size of 2 give the tokens 2, 4 and 6, and the last page has none.
    const int from = query.queryItemValue(QStringLiteral("pageToken")).toInt();
    QJsonArray page;
    for (const QJsonObject& entry : entries.mid(from, pageSize)) page.append(entry);
    QJsonObject reply{{"files", page}};
    if (from + pageSize < entries.size())
      reply.insert(QStringLiteral("nextPageToken"), QString::number(from + pageSize));
    return {200, compact(reply)};
  }

  int ids_ = 0;
  int sessionCount_ = 0;
  // Declared last so that it is built after, and destroyed before, the members its handler uses.
  sync_testing::LoopbackHttpServer server_{[this](const LoopbackRequest& request) { return serve(request); }};
};

class GoogleDriveBackendTest : public sync_testing::CloudBackendFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local_.isValid());
    signIn(QStringLiteral("gdrive"));
  }
  void TearDown() override { EXPECT_TRUE(fake_.problems.isEmpty()) << fake_.problems.join(u',').toStdString(); }

  // Each call makes a backend that has learned no ids yet. Tests that depend on remembered ids
  // keep one pointer; those that resume with a new instance show that the checkpoint alone is
  // enough.
  std::shared_ptr<GoogleDriveBackend> backend() { return std::make_shared<GoogleDriveBackend>(fake_.api()); }

  FakeDrive fake_;
};

TEST(GoogleDriveRules, SessionUrisStayOnTheDriveAddressAndBodiesAreFramed) {
  const QUrl api(QStringLiteral("https://drive.example"));
  // Case and an explicit default port do not matter, while scheme, port, host, user info, fragment
  // and upload path each decide on their own. The right host with the plain /drive/v3/files path
  // is refused too.
  const QList<QPair<QString, bool>> uris{{"https://drive.example/upload/drive/v3/files?upload_id=1", true},
                                         {"https://DRIVE.example:443/upload/drive/v3/files", true},
                                         {"http://drive.example/upload/drive/v3/files", false},
                                         {"https://drive.example:8443/upload/drive/v3/files", false},
                                         {"https://other.example/upload/drive/v3/files", false},
                                         {"https://user@drive.example/upload/drive/v3/files", false},
                                         {"https://drive.example/upload/drive/v3/files#x", false},
                                         {"https://drive.example/drive/v3/files", false},
                                         {"/upload/drive/v3/files", false}};
  for (const auto& [uri, expected] : uris)
    EXPECT_EQ(gdrive::isSessionUri(QUrl(uri), api), expected) << uri.toStdString();

  // Compared byte for byte, including the missing line break after the closing boundary, which the
  // fake also insists on.
  EXPECT_EQ(gdrive::multipartBody(QStringLiteral("ns/a"), "BYTES", "pv1"),
            QByteArray("--pv1\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                       "{\"name\":\"ns/a\",\"parents\":[\"appDataFolder\"]}\r\n--pv1\r\n"
                       "Content-Type: application/octet-stream\r\n\r\nBYTES\r\n--pv1--"));
}

TEST_F(GoogleDriveBackendTest, NamesMapToTheSmallestIdAndRoundTrip) {
  auto drive = backend();
  NamespacedSyncBackend stack(drive, kNs);
  runTask(drive->test());
  runTask(stack.put(QStringLiteral("vault.json"), "v1"));
  runTask(stack.putFile(QStringLiteral("objects/a.pvf"), file(QStringLiteral("a"), pattern(8 * kMiB))));
  EXPECT_EQ(fake_.calls, QStringList({"multipart", "multipart"}));  // 8 MiB exactly go up in one request
  // The same backend already knows both ids from the first writes, so these go out as media
  // uploads to the ids instead of creating second files of the same names.
  runTask(stack.put(QStringLiteral("vault.json"), "v2"));
  runTask(stack.putFile(QStringLiteral("objects/a.pvf"), file(QStringLiteral("a2"), pattern(100, 1))));
  EXPECT_EQ(fake_.calls, QStringList({"multipart", "multipart", "media", "media"}));
  EXPECT_EQ(fake_.bytesOf(kNs + QStringLiteral("/vault.json")), "v2");

  // Two files of one name: the smaller id stands for it, the sizes add up.
  fake_.add(kNs + QStringLiteral("/dup"), "12345", QStringLiteral("id-9999"));
  // Added after id-9999 on purpose: neither the order of insertion nor the order of the listing
  // may decide which file stands for the name.
  fake_.add(kNs + QStringLiteral("/dup"), "678", QStringLiteral("id-0000"));
  fake_.files[fake_.add(kNs + QStringLiteral("/unsized"), "x")].sized = false;
  // This name and the next two must not show up in the result: one lies in another namespace, one
  // is a temporary part and one climbs out of its root.
  fake_.add(QStringLiteral("ffffffffffffffffffffffffffffffff/other"), "foreign");
  fake_.add(kNs + QStringLiteral("/objects/.pvtmp-part"), "partial");
  fake_.add(kNs + QStringLiteral("/../escape"), "hostile");
  // Small pages put the two "dup" files apart: in reverse id order id-9999 is on the first page
  // and id-0000 on the last, so their sizes 5 and 3 have to be added across pages to give 8.
  fake_.pageSize = 2;
  const QSet<QString> expected{"vault.json", "objects/a.pvf", "dup", "unsized"};
  EXPECT_EQ(runTask(stack.list()), expected);
  EXPECT_EQ(fake_.queries.last(), "trashed = false and name contains '" + kNs + "/'");
  EXPECT_EQ(stack.objectSizes().value(QStringLiteral("dup")), 8);
  // An unknown size is kept as an entry without a value, which differs both from a size of zero
  // and from a name that was not listed.
  EXPECT_TRUE(stack.objectSizes().contains(QStringLiteral("unsized")));
  EXPECT_FALSE(stack.objectSizes().value(QStringLiteral("unsized")).has_value());
  EXPECT_EQ(runTask(stack.get(QStringLiteral("dup"))), "678");
  EXPECT_EQ(runTask(stack.get(QStringLiteral("objects/a.pvf"))), pattern(100, 1));
  // Upper-case letters keep the prefix out of the query, so the whole space is listed, and the
  // lower-case name added above must still not count as a match.
  EXPECT_EQ(runTask(drive->listPrefix(QStringLiteral("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF/"))), QSet<QString>());
  EXPECT_EQ(fake_.queries.last(), "trashed = false");

  runTask(drive->list());
  runTask(drive->remove(kNs + QStringLiteral("/dup")));
  EXPECT_FALSE(fake_.files.contains(QStringLiteral("id-0000")));
  const int before = fake_.files.size();
  runTask(drive->remove(QStringLiteral("never/listed")));  // nothing is sent
  EXPECT_EQ(fake_.files.size(), before);
  EXPECT_EQ(failureOf(drive->getToFile(QStringLiteral("never/listed"), local_.filePath("x"), 10)),
            "gdrive: unknown never/listed");
  EXPECT_EQ(failureOf(drive->put(QStringLiteral("../x"), "x")), "invalid remote name");

  // The check uses a new backend, so nothing the first one has already obtained can stand in for
  // the missing refresh token.
  resultOf(keychain_->remove(QStringLiteral("oauth_gdrive_refresh")));
  EXPECT_EQ(failureOf(backend()->list()), "google drive not connected");
}

TEST_F(GoogleDriveBackendTest, LargeFilesGoUpInAcknowledgedChunks) {
  const QByteArray bytes = pattern(20 * kMiB, 5);
  auto drive = backend();
  QList<UploadFileProgress> progress;
  drive->setOnUploadProgress([&progress](const UploadFileProgress& p) { progress << p; });
  runTask(drive->putFile(QStringLiteral("big"), file(QStringLiteral("big"), bytes)));
  // 20 MiB are 20971520 bytes and go up as chunks of 8, 8 and 4 MiB; the end of each range is
  // inclusive.
  EXPECT_EQ(fake_.calls, QStringList({"start", "put bytes 0-8388607/20971520", "put bytes 8388608-16777215/20971520",
                                      "put bytes 16777216-20971519/20971520"}));
  EXPECT_EQ(fake_.bytesOf(QStringLiteral("big")), bytes);
  EXPECT_EQ(progress, (QList<UploadFileProgress>{
                          {8 * kMiB, 20 * kMiB, false}, {16 * kMiB, 20 * kMiB, false}, {20 * kMiB, 20 * kMiB, false}}));
  EXPECT_EQ(checkpoints().size(), 0);

  // Known by now: the next session replaces the file.
  fake_.calls.clear();
  // 9 MiB need a start request and two chunks, of 8 MiB and 1 MiB, which makes the three calls
  // expected below. The file count stays at 1 because the session names the existing id.
  const QByteArray second = pattern(9 * kMiB, 6);
  runTask(drive->putFile(QStringLiteral("big"), file(QStringLiteral("big2"), second)));
  EXPECT_EQ(fake_.calls.size(), 3);
  EXPECT_EQ(fake_.bytesOf(QStringLiteral("big")), second);
  EXPECT_EQ(fake_.files.size(), 1);
}

TEST_F(GoogleDriveBackendTest, CutAndPartlyAcknowledgedChunksResume) {
  const QByteArray bytes = pattern(20 * kMiB, 8);
  const QString source = file(QStringLiteral("big"), bytes);
  int chunks = 0;
  bool queryFails = true;
  // Only requests with a content-range are scripted, so the start request gets the fake's normal
  // answer and a real session exists.
  fake_.script = [&](const LoopbackRequest& request) -> std::optional<LoopbackReply> {
    const QByteArray range = request.headers.value("content-range");
    if (range.isEmpty()) return std::nullopt;
    if (range.startsWith("bytes */")) return queryFails ? std::optional(LoopbackReply{0, {}, {}, true}) : std::nullopt;
    ++chunks;
    if (chunks == 1) {  // the server keeps only the first 4 MiB of the chunk
      // The script's reply bypasses chunk(), so the session has to be given the acknowledged bytes
      // by hand; otherwise the later status query would report a different position.
      fake_.sessions.begin()->bytes = bytes.left(4 * kMiB);
      return FakeDrive::acknowledged(4 * kMiB);
    }
    if (chunks == 2) return LoopbackReply{0, {}, {}, true};  // cut, and so is the status query
    return std::nullopt;
  };
  QList<UploadFileProgress> progress;
  auto drive = backend();
  drive->setOnUploadProgress([&progress](const UploadFileProgress& p) { progress << p; });
  EXPECT_EQ(failureOf(drive->putFile(QStringLiteral("big"), source)), "Google Drive upload connection interrupted");
  // Only the acknowledged 4 MiB are reported. The chunk that was cut counts for nothing, although
  // its bytes had been sent.
  EXPECT_EQ(progress, (QList<UploadFileProgress>{{4 * kMiB, 20 * kMiB, false}}));
  EXPECT_EQ(checkpoints().size(), 1);

  // The next attempt asks where the session stands and goes on from there.
  queryFails = false;
  fake_.calls.clear();
  progress.clear();
  runTask(drive->putFile(QStringLiteral("big"), source));
  // Chunks are measured from the acknowledged position and not realigned: 4194304 plus 8388608
  // ends at 12582911, and the remaining 8 MiB fit in one more chunk.
  EXPECT_EQ(fake_.calls, QStringList({"put bytes */20971520", "put bytes 4194304-12582911/20971520",
                                      "put bytes 12582912-20971519/20971520"}));
  // The first report of a resumed upload repeats the position found by the query, marked as
  // resumed, before any new chunk is counted.
  EXPECT_EQ(progress.front(), (UploadFileProgress{4 * kMiB, 20 * kMiB, true}));
  EXPECT_EQ(fake_.bytesOf(QStringLiteral("big")), bytes);
  EXPECT_EQ(checkpoints().size(), 0);
}

TEST_F(GoogleDriveBackendTest, SessionRepliesAreCheckedBeforeTheyAreBelieved) {
  const QString source = file(QStringLiteral("big"), pattern(9 * kMiB, 9));
  // Uses a new backend for each failure and clears the script afterwards, so what carries over to
  // the next case is the stored checkpoint and the fake's session.
  const auto failingWith = [&](std::function<std::optional<LoopbackReply>(const LoopbackRequest&)> script) {
    fake_.script = std::move(script);
    const std::string failure = failureOf(backend()->putFile(QStringLiteral("big"), source));
    fake_.script = {};
    return failure;
  };
  // Answers only chunks that start at byte 0. Status queries and start requests pass through to
  // the fake, which truthfully reports that it holds nothing.
  const auto onChunks = [](LoopbackReply reply) {
    return [reply](const LoopbackRequest& request) -> std::optional<LoopbackReply> {
      if (request.headers.value("content-range").startsWith("bytes 0-")) return reply;
      return std::nullopt;
    };
  };

  LoopbackReply moved{308, {}, {{"Location", "http://198.51.100.7/upload/drive/v3/files?upload_id=1"}}};
  EXPECT_EQ(failingWith(onChunks(moved)), "invalid Google Drive upload endpoint");
  // One byte more than the file has: 9 MiB are 9437184 bytes, so the last valid index is 9437183.
  EXPECT_EQ(failingWith(onChunks(FakeDrive::acknowledged(9 * kMiB + 1))),
            "gdrive upload: invalid acknowledged range bytes=0-9437184");
  EXPECT_EQ(failingWith(onChunks(LoopbackReply{308, {}, {{"Range", "bytes=5-9"}}})),
            "gdrive upload: invalid acknowledged range bytes=5-9");
  // Three replies in a row without progress: the status query and two chunks.
  fake_.calls.clear();
  EXPECT_EQ(failingWith(onChunks(FakeDrive::acknowledged(0))), "gdrive upload: server made no progress");
  EXPECT_EQ(fake_.calls.size(), 3);

  // A session the server forgot is dropped; the next attempt opens a new one.
  ASSERT_EQ(checkpoints().size(), 1);
  fake_.sessions.clear();
  fake_.calls.clear();
  EXPECT_EQ(failureOf(backend()->putFile(QStringLiteral("big"), source)), "gdrive upload: 404 {}");
  EXPECT_EQ(checkpoints().size(), 0);
  runTask(backend()->putFile(QStringLiteral("big"), source));
  // The status query belongs to the failed attempt and the start to the one after it, which asked
  // nothing because the checkpoint was gone.
  EXPECT_EQ(fake_.calls.mid(0, 2), QStringList({"put bytes */9437184", "start"}));
  EXPECT_EQ(fake_.bytesOf(QStringLiteral("big")), pattern(9 * kMiB, 9));
}

}  // namespace
}  // namespace orlimar::sync::gdrive_test
