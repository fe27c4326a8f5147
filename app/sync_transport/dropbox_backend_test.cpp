// The Dropbox backend against a fake Dropbox on loopback: an API host and a
// content host that check the bearer token of every request, keep files,
// folders and upload sessions in memory, serve the token refresh, and let a
// test script refusals, offset corrections, forgotten sessions and cut
// connections.
#include "sync_transport/dropbox_backend.h"

#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/upload_journal.h"

#include "engine/platform/scoped_override.h"
#include "testkit/cloud_fixture.h"
#include "testkit/loopback_http.h"

#include <QCryptographicHash>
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

namespace orlimar::sync::dropbox_test {
namespace {

using sync_testing::resultOf;
using testing::failureOf;
using testing::runTask;

using sync_testing::kMiB;
using sync_testing::pattern;
const QString kNs = sync_testing::kTestNamespace;

QByteArray compact(const QJsonObject& object) { return sync_testing::jsonBytes(object); }

// The tag sequence "path" then "not_found" is what isPathNotFound looks for. Tests also compare
// this body verbatim inside error texts, so a change here changes those expectations.
QByteArray pathNotFound() {
  return R"({"error_summary":"path/not_found/..","error":{".tag":"path","path":{".tag":"not_found"}}})";
}

// Built once per request in serve and then read by both handle and the test scripts, so a script
// sees the same decoded argument whichever way it was sent.
struct FakeRequest : sync_testing::LoopbackRequest {
  bool content = false;  // reached the content host
  QString path;
  QJsonObject arg;  // Dropbox-API-Arg, or the JSON body
};

// A script sets only what differs from an empty 200 answer. With drop set, status and body play no
// part for the client, since no answer is sent.
struct FakeReply {
  int status = 200;
  QByteArray body;
  bool drop = false;  // close the connection without an answer
};

// Both hosts feed one handle and share this state, so a file uploaded on the content host shows up
// in a listing on the API host. Breaches of the protocol are collected in problems instead of
// failing on the spot.
class FakeDropbox {
 public:
  DropboxEndpoints endpoints() const {
    QUrl content = content_.url(QStringLiteral("/"));
    return {api_.url(), content};
  }
  QUrl tokenUrl() const { return api_.url(QStringLiteral("/oauth2/token")); }

  // The one access token accepted at the moment. A refresh replaces it, after which requests with
  // the earlier token get a 401.
  QString token = QStringLiteral("access-1");
  int refreshes = 0;
  // Entries per listing page; a test lowers it to force continue calls.
  int pageSize = 1000;
  QMap<QString, QByteArray> files;
  QSet<QString> folders;
  // Session id to the bytes accepted so far. The length of the value is the offset the next append
  // or finish has to name.
  QHash<QString, QByteArray> sessions;
  QHash<QString, int> creations;  // folder creations asked, by folder
  QStringList calls;              // "<endpoint> <offset>" of the upload session calls
  // Read in TearDown, so a breach fails the test even where the backend recovered from it and the
  // operation succeeded.
  QStringList problems;
  // Consulted first for every authorised request; an answer replaces the
  // fake's own.
  std::function<std::optional<FakeReply>(const FakeRequest&)> script;

 private:
  // Copies the received request into the base part of a FakeRequest, adds the decoded fields, and
  // wraps the answer of handle with the headers both hosts send.
  sync_testing::LoopbackReply serve(const sync_testing::LoopbackRequest& received, bool content) {
    FakeRequest request;
    static_cast<sync_testing::LoopbackRequest&>(request) = received;
    request.content = content;
    request.path = received.target.path();
    const QByteArray arg = request.headers.value("dropbox-api-arg");
    // The cast to uchar matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
    // there and pass the comparison.
    for (const char c : arg)
      if (uchar(c) > 0x7e) problems << QStringLiteral("arg not ASCII");
    // The header wins. The body is parsed only for a POST without the header, so file bytes sent
    // with an argument are not taken for JSON. A body that is not JSON, such as the token form,
    // gives an empty object.
    request.arg = QJsonDocument::fromJson(arg.isEmpty() && request.method == "POST" ? request.body : arg).object();
    const FakeReply reply = handle(request);
    // The tag is a quoted hash of the body: equal bodies get equal tags, and changed content gets
    // a new one.
    const QByteArray etag = '"' + QCryptographicHash::hash(reply.body, QCryptographicHash::Sha256).toHex() + '"';
    return {reply.status, reply.body, {{"Content-Type", "application/json"}, {"ETag", etag}}, reply.drop};
  }

  // The order of the checks matters: token refresh, bearer token, host, creation count, script,
  // then the fake's own behaviour. A scripted answer therefore still needs a valid token and the
  // right host, and it leaves files, folders and sessions as they were unless the script changes
  // them itself.
  FakeReply handle(const FakeRequest& request) {
    // Handled before the bearer check, because a refresh is what a client does when its access
    // token is no longer good.
    if (request.path == u"/oauth2/token") {
      const QUrlQuery form(QString::fromUtf8(request.body));
      if (form.queryItemValue(QStringLiteral("grant_type")) != u"refresh_token") problems << QStringLiteral("grant");
      // Counts and renames in one step: the first refresh makes refreshes 1 and the token
      // "access-2", the second gives "access-3".
      token = QStringLiteral("access-%1").arg(++refreshes + 1);
      return {200, compact({{"access_token", token}, {"expires_in", 3600}})};
    }
    // The 401 is also recorded as a problem, so no test passes with a request that went out under
    // a missing or outdated token.
    if (request.headers.value("authorization") != "Bearer " + token.toUtf8()) {
      problems << QStringLiteral("token on ") + request.path;
      return {401, R"({"error":{".tag":"invalid_access_token"}})"};
    }
    // Downloads, single uploads and session calls belong to the content host, everything else to
    // the API host. A request on the wrong host is still answered, but noted.
    const bool onContent = request.path == u"/2/files/download" || request.path == u"/2/files/upload" ||
                           request.path.startsWith(QStringLiteral("/2/files/upload_session/"));
    if (onContent != request.content) problems << QStringLiteral("host of ") + request.path;
    const QString endpoint = request.path.mid(request.path.lastIndexOf(u'/') + 1);
    const QString path = request.arg.value(QStringLiteral("path")).toString();
    // Counted before the script runs, so creations that a script refuses are in the count too; the
    // test of failed creations relies on it.
    if (endpoint == u"create_folder_v2") ++creations[path];
    if (script) {
      if (auto scripted = script(request)) return *scripted;
    }
    const QString parent = path.left(path.lastIndexOf(u'/'));
    if (request.path == u"/2/users/get_current_account") return {200, R"({"account_id":"dbid:1"})"};
    // The app folder's root is the empty path and always exists; any other folder must have been
    // created. The entries cover all depths below the path, and the added slash keeps "/other"
    // from matching "/other2/x".
    if (request.path == u"/2/files/list_folder") {
      if (!path.isEmpty() && !folders.contains(path)) return {409, pathNotFound()};
      // The listing is a snapshot that later continue calls read from, and a new list_folder call
      // replaces it.
      listing_.clear();
      for (auto it = files.begin(); it != files.end(); ++it)
        if (it.key().startsWith(path + u'/'))
          listing_.append(QJsonObject{{".tag", "file"}, {"path_display", it.key()}, {"size", it.value().size()}});
      for (const QString& folder : folders)
        if (folder.startsWith(path + u'/')) listing_.append(QJsonObject{{".tag", "folder"}, {"path_display", folder}});
      return page(0);
    }
    // The cursor is the decimal index of the next entry, so with a page size of 2 the cursors are
    // "2", "4" and so on.
    if (request.path == u"/2/files/list_folder/continue")
      return page(request.arg.value(QStringLiteral("cursor")).toString().toInt());
    if (request.path == u"/2/files/create_folder_v2") {
      // A folder that already exists is a conflict, as on the real service. The backend has to
      // take this as success, since the folder it wanted is there.
      if (folders.contains(path))
        return {409,
                R"({"error_summary":"path/conflict/folder/.","error":{".tag":"path","path":{".tag":"conflict"}}})"};
      folders.insert(path);
      return {200, "{}"};
    }
    if (request.path == u"/2/files/delete_v2") {
      // Removing a file that is not there answers 409, which lets a test delete the same object
      // twice and expect both to pass.
      if (!files.remove(path))
        return {409, R"({"error_summary":"path_lookup/not_found/..","error":{".tag":"path_lookup"}})"};
      return {200, "{}"};
    }
    if (request.path == u"/2/files/download") {
      if (!files.contains(path)) return {409, pathNotFound()};
      return {200, files.value(path)};
    }
    if (request.path == u"/2/files/upload") {
      // Only this single-request upload checks the parent folder; the finish of a session stores
      // its file without the check. This is what makes a vanished folder visible to the backend.
      if (!folders.contains(parent)) return {409, pathNotFound()};
      if (request.arg.value(QStringLiteral("mode")).toString() != u"overwrite") problems << QStringLiteral("mode");
      files.insert(path, request.body);
      return {200, "{}"};
    }
    if (endpoint == u"start") {
      const QString id = QStringLiteral("session-%1").arg(++sessionCount_);
      // The session starts empty, so the first append has to name offset 0.
      sessions.insert(id, {});
      calls << QStringLiteral("start");
      return {200, compact({{"session_id", id}})};
    }
    // Only append_v2 and finish are expected from here on; both name their session and offset in
    // the cursor.
    const QJsonObject cursor = request.arg.value(QStringLiteral("cursor")).toObject();
    const QString id = cursor.value(QStringLiteral("session_id")).toString();
    // A missing offset reads as -1, which equals no session length and so ends in the offset
    // refusal below.
    const qint64 offset = cursor.value(QStringLiteral("offset")).toInteger(-1);
    // Logged before the checks, so refused calls are in the list. Calls answered by a script
    // returned earlier and are not.
    calls << endpoint + u' ' + QString::number(offset);
    if (!sessions.contains(id))
      return {409, R"({"error":{".tag":"lookup_failed","lookup_failed":{".tag":"not_found"}}})"};
    // The refusal names the length the session really has, from which a client can go on: with 8
    // MiB held and offset 0 sent, correct_offset is 8388608.
    if (offset != sessions.value(id).size()) {
      return {409, compact({{"error", QJsonObject{{".tag", "lookup_failed"},
                                                  {"lookup_failed",
                                                   QJsonObject{{".tag", "incorrect_offset"},
                                                               {"correct_offset", sessions.value(id).size()}}}}}})};
    }
    sessions[id] += request.body;
    // A finish carries the last bytes, appended just above, before the whole session becomes the
    // file. take removes the session, so its id is unknown afterwards.
    if (endpoint == u"finish") {
      const QJsonObject commit = request.arg.value(QStringLiteral("commit")).toObject();
      files.insert(commit.value(QStringLiteral("path")).toString(), sessions.take(id));
    }
    return {200, "{}"};
  }

  // Cuts one page out of the snapshot. With 5 entries and a page size of 2 the pages start at 0, 2
  // and 4; has_more is true for the first two (2 < 5, 4 < 5) and false for the last (6 < 5). A
  // cursor is returned even with the last page.
  FakeReply page(int from) {
    QJsonArray entries;
    for (const QJsonObject& entry : listing_.mid(from, pageSize)) entries.append(entry);
    const bool more = from + pageSize < listing_.size();
    return {200, compact({{"entries", entries}, {"cursor", QString::number(from + pageSize)}, {"has_more", more}})};
  }

  QList<QJsonObject> listing_;
  int sessionCount_ = 0;
  // The servers stay the last members: their handlers use everything declared above, so they must
  // be built after that state and destroyed before it.
  sync_testing::LoopbackHttpServer api_{[this](const auto& request) { return serve(request, false); }};
  sync_testing::LoopbackHttpServer content_{[this](const auto& request) { return serve(request, true); }};
};

// Each test gets its own fake and a signed-in dropbox account. Backends made in one test share the
// keychain and the fake but no memory, which is how tests tell saved state from cached state.
class DropboxBackendTest : public sync_testing::CloudBackendFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local_.isValid());
    signIn(QStringLiteral("dropbox"));
  }
  void TearDown() override { EXPECT_TRUE(fake_.problems.isEmpty()) << fake_.problems.join(u',').toStdString(); }

  // Its refreshes go to the fake's token endpoint.
  std::shared_ptr<DropboxBackend> backend() {
    OAuthProviders providers = OAuthProviders::builtIn();
    providers.dropbox.tokenEndpoint = fake_.tokenUrl();
    return std::make_shared<DropboxBackend>(fake_.endpoints(), providers);
  }

  FakeDropbox fake_;
};

TEST(DropboxRules, ErrorTagsParentsAndHeaderArguments) {
  const auto json = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
  EXPECT_TRUE(dropbox::errorContainsTag(json(R"({"error":{".tag":"a","x":[{".tag":"closed"}]}})"), "closed"));
  // Only the value of a ".tag" key counts; a key or a plain string with the same text does not.
  EXPECT_FALSE(dropbox::errorContainsTag(json(R"({"error":{"closed":"closed"}})"), "closed"));

  // The outer tag has to be "path", with "not_found" at any depth below it. A "path_lookup" error
  // does not count although it holds "not_found", and a body that is no JSON object is simply
  // false.
  const QList<QPair<QByteArray, bool>> bodies{
      {pathNotFound(), true},
      {R"({"error":{".tag":"path","path":{".tag":"malformed","inner":{".tag":"not_found"}}}})", true},
      {R"({"error":{".tag":"path_lookup","path_lookup":{".tag":"not_found"}}})", false},
      {R"({"error":{".tag":"path","path":{".tag":"conflict"}}})", false},
      {"[1]", false},
      {"not json", false}};
  for (const auto& [body, expected] : bodies) EXPECT_EQ(dropbox::isPathNotFound(body), expected) << body.constData();

  EXPECT_EQ(dropbox::parentFolders(QStringLiteral("ns/objects/a.pvf")), QStringList({"/ns", "/ns/objects"}));
  EXPECT_TRUE(dropbox::parentFolders(QStringLiteral("top")).isEmpty());
  // Outside ASCII every character is escaped, astral ones as surrogate pairs.
  EXPECT_EQ(dropbox::headerSafe(QStringLiteral("{\"path\":\"/é/😀\"}").toUtf8()),
            QByteArray(R"({"path":"/\u00e9/\ud83d\ude00"})"));
}

TEST_F(DropboxBackendTest, RoundTripsAndListsPageByPage) {
  auto dropbox = backend();
  NamespacedSyncBackend stack(dropbox, kNs);
  EXPECT_TRUE(runTask(stack.list()).isEmpty());  // a vault never uploaded

  runTask(dropbox->test());
  runTask(stack.put(QStringLiteral("vault.json"), "meta"));
  runTask(stack.putFile(QStringLiteral("objects/é 1.pvf"), file("one", pattern(3000))));
  runTask(stack.putFile(QStringLiteral("objects/two.pvf"), file("two", pattern(8 * kMiB, 1))));
  EXPECT_EQ(fake_.calls, QStringList());  // 8 MiB exactly go up in one request
  // Two files the namespaced listing must leave out: a temporary name inside the namespace and an
  // object of another one.
  fake_.files.insert(QStringLiteral("/") + kNs + QStringLiteral("/objects/.pvtmp-x"), "partial");
  fake_.files.insert(QStringLiteral("/other/objects/z.pvf"), "foreign");

  // The namespace holds four files now, so at two entries a page the listing is complete only if
  // the continue calls are followed.
  fake_.pageSize = 2;
  const QSet<QString> expected{"vault.json", "objects/é 1.pvf", "objects/two.pvf"};
  EXPECT_EQ(runTask(stack.list()), expected);
  EXPECT_EQ(stack.objectSizes().value(QStringLiteral("objects/two.pvf")), 8 * kMiB);
  EXPECT_TRUE(runTask(dropbox->list()).contains(QStringLiteral("other/objects/z.pvf")));
  EXPECT_EQ(runTask(dropbox->listPrefix(QStringLiteral("other/"))), QSet<QString>({"other/objects/z.pvf"}));

  EXPECT_EQ(runTask(stack.get(QStringLiteral("objects/é 1.pvf"))), pattern(3000));
  const QString copy = local_.filePath(QStringLiteral("copy"));
  // The object has 8 MiB and the limit is 1 MiB. The download has to fail and leave nothing at the
  // target path.
  EXPECT_EQ(failureOf(stack.getToFile(QStringLiteral("objects/two.pvf"), copy, kMiB)),
            "sync object exceeds 1048576 bytes: " + kNs.toStdString() + "/objects/two.pvf");
  EXPECT_FALSE(QFile::exists(copy));

  runTask(stack.remove(QStringLiteral("vault.json")));
  runTask(stack.remove(QStringLiteral("vault.json")));  // already gone
  EXPECT_FALSE(fake_.files.contains(QStringLiteral("/") + kNs + QStringLiteral("/vault.json")));

  // Names that could leave the app folder stop at the backend's boundary.
  const int seen = fake_.creations.size() + fake_.files.size();
  for (const QString& name : {QStringLiteral("../x"), QStringLiteral("/abs"), QStringLiteral("a//b"), QString()}) {
    EXPECT_EQ(failureOf(dropbox->put(name, "x")), "invalid remote name") << name.toStdString();
    EXPECT_EQ(failureOf(dropbox->remove(name)), "invalid remote name");
  }
  EXPECT_EQ(fake_.creations.size() + fake_.files.size(), seen);

  // The same "not found" answer that may mean an empty namespace is an error when the root itself
  // is listed.
  fake_.script = [](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.path.endsWith(QStringLiteral("list_folder"))) return FakeReply{409, pathNotFound()};
    if (request.path.endsWith(QStringLiteral("get_current_account"))) return FakeReply{503, "{}"};
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(dropbox->list()), "dropbox list: 409 " + pathNotFound().toStdString());
  EXPECT_EQ(failureOf(dropbox->test()), "Dropbox HTTP 503");
  dropbox->close();
  EXPECT_EQ(failureOf(dropbox->list()), "Sync connection closed");
}

TEST_F(DropboxBackendTest, TokensAreRefreshedOnceWhenDueAndRequiredForEveryCall) {
  signIn(QStringLiteral("dropbox"), QStringLiteral("0"));
  auto dropbox = backend();
  // Both uploads are started before either is waited for, so they need a fresh token at the same
  // time and have to share one refresh. The new token is valid for 3600 seconds, so the later test
  // call needs none.
  auto first = engine::toFuture(dropbox->put(kNs + QStringLiteral("/a"), "a"));
  auto second = engine::toFuture(dropbox->put(kNs + QStringLiteral("/b"), "b"));
  resultOf(first);
  resultOf(second);
  EXPECT_EQ(fake_.refreshes, 1);
  runTask(dropbox->test());
  EXPECT_EQ(fake_.refreshes, 1);

  // Signed out: nothing goes out without a token.
  resultOf(keychain_->remove(QStringLiteral("oauth_dropbox_refresh")));
  resultOf(keychain_->remove(QStringLiteral("oauth_dropbox_access")));
  auto signedOut = backend();
  EXPECT_EQ(failureOf(signedOut->list()), "dropbox not connected");
  EXPECT_EQ(failureOf(signedOut->remove(QStringLiteral("a"))), "dropbox not connected");
  EXPECT_EQ(failureOf(signedOut->put(QStringLiteral("a/b"), "x")), "dropbox not connected");
  // A download reports the missing sign-in in other words than the calls above.
  EXPECT_EQ(failureOf(signedOut->getToFile(QStringLiteral("a"), local_.filePath("a"), 10)),
            "cloud account disconnected");
}

TEST_F(DropboxBackendTest, ParentFoldersAreCreatedOnceAndAgainWhenTheyVanish) {
  auto dropbox = backend();
  std::vector<engine::Future<void>> puts;
  // Ten uploads in flight need the same two folders. Without shared creations the counts below
  // would exceed 1, since the fake also counts the requests it refuses as conflicts.
  for (int i = 0; i < 10; ++i)
    puts.push_back(engine::toFuture(dropbox->put(kNs + QStringLiteral("/objects/%1").arg(i), "x")));
  for (const auto& put : puts) resultOf(put);
  EXPECT_EQ(fake_.creations, (QHash<QString, int>{{"/" + kNs, 1}, {"/" + kNs + "/objects", 1}}));

  // Removed on the server after it was made here: made again, upload retried.
  fake_.folders.remove("/" + kNs + "/objects");
  runTask(dropbox->put(kNs + QStringLiteral("/objects/again"), "y"));
  EXPECT_EQ(fake_.files.value("/" + kNs + "/objects/again"), "y");
  EXPECT_EQ(fake_.creations.value("/" + kNs + "/objects"), 2);

  // A failed creation is not remembered; the folder that exists is fine.
  fake_.script = [](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.path.endsWith(QStringLiteral("create_folder_v2"))) return FakeReply{500, "busy"};
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(dropbox->put(QStringLiteral("new/x"), "z")), "dropbox mkdir: 500 busy");
  fake_.script = {};
  // The folder now exists on the server without the backend having made it. The retry asks again,
  // gets the conflict and goes on; the count of 2 shows that the failed first try was not kept as
  // done.
  fake_.folders.insert(QStringLiteral("/new"));
  runTask(dropbox->put(QStringLiteral("new/x"), "z"));
  EXPECT_EQ(fake_.creations.value(QStringLiteral("/new")), 2);
}

TEST_F(DropboxBackendTest, LargeFilesGoUpInSessionChunks) {
  // The last chunk always travels with finish, even a full one. 20 MiB is sent as 8 + 8 + 4, 16
  // MiB as 8 + 8 without an empty finish, and 8 MiB + 1 as 8 MiB and a single byte.
  const struct {
    qint64 size;
    QStringList calls;
  } cases[] = {
      {20 * kMiB, {"start", "append_v2 0", "append_v2 8388608", "finish 16777216"}},
      {16 * kMiB, {"start", "append_v2 0", "finish 8388608"}},
      {8 * kMiB + 1, {"start", "append_v2 0", "finish 8388608"}},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    auto dropbox = backend();
    QList<UploadFileProgress> progress;
    dropbox->setOnUploadProgress([&progress](const UploadFileProgress& p) { progress << p; });
    qint64 sent = 0;
    dropbox->setOnTransfer([&sent](qint64 up, qint64) { sent += up; });
    const QByteArray bytes = pattern(c.size, char(c.size));
    runTask(dropbox->putFile(QStringLiteral("big/file"), file(QStringLiteral("big"), bytes)));
    EXPECT_EQ(fake_.calls, c.calls) << c.size;
    EXPECT_EQ(fake_.files.value(QStringLiteral("/big/file")), bytes);
    // Only file bytes count as transfer; the JSON body of the folder creation must not be in the
    // sum.
    EXPECT_EQ(sent, c.size);
    // One report at zero and one per chunk equals the number of calls, as start carries no chunk:
    // 4 for 20 MiB. The check must stop the test on failure, because front and back need a list
    // that is not empty.
    ASSERT_EQ(progress.size(), c.calls.size());
    EXPECT_EQ(progress.front(), (UploadFileProgress{0, c.size, false}));
    EXPECT_EQ(progress.back(), (UploadFileProgress{c.size, c.size, false}));
    EXPECT_TRUE(checkpoints().isEmpty());
  }
}

TEST_F(DropboxBackendTest, ACutUploadResumesAtTheSavedOffset) {
  const QByteArray bytes = pattern(20 * kMiB, 7);
  const QString source = file(QStringLiteral("big"), bytes);
  int drops = 0;
  fake_.script = [&drops](const FakeRequest& request) -> std::optional<FakeReply> {
    // Matches only the second chunk. The start call has no cursor, reads as 0 and passes, and so
    // does the first chunk at offset 0.
    if (request.arg.value("cursor").toObject().value("offset").toInteger() == 8 * kMiB) {
      ++drops;
      return FakeReply{0, {}, true};
    }
    return std::nullopt;
  };
  EXPECT_NE(failureOf(backend()->putFile(QStringLiteral("big/file"), source)), "");
  EXPECT_EQ(drops, 3);  // three sends of the chunk, then the error passes
  const auto saved = checkpoints();
  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(saved.first().toUtf8()).object().value("offset").toInteger(), 8 * kMiB);

  fake_.script = {};
  fake_.calls.clear();
  // A new backend knows nothing of the first attempt, so the resume can only come from the saved
  // checkpoint. The fake still holds the first 8 MiB, as the cut requests never reached its
  // session.
  auto next = backend();
  QList<UploadFileProgress> progress;
  next->setOnUploadProgress([&progress](const UploadFileProgress& p) { progress << p; });
  runTask(next->putFile(QStringLiteral("big/file"), source));
  EXPECT_EQ(fake_.calls, QStringList({"append_v2 8388608", "finish 16777216"}));
  EXPECT_EQ(fake_.files.value(QStringLiteral("/big/file")), bytes);
  // The report starts at the resumed offset, and its last field is true here, where a fresh upload
  // has false.
  EXPECT_EQ(progress.front(), (UploadFileProgress{8 * kMiB, 20 * kMiB, true}));
  EXPECT_TRUE(checkpoints().isEmpty());
}

TEST_F(DropboxBackendTest, SessionRepliesSteerTheUpload) {
  const QByteArray bytes = pattern(20 * kMiB, 3);
  const QString source = file(QStringLiteral("big"), bytes);
  const auto offsetOf = [](const FakeRequest& request) {
    return request.arg.value("cursor").toObject().value("offset").toInteger(-1);
  };

  // The server already holds the first chunk: its correction skips it.
  bool warmed = false;
  fake_.script = [this, &bytes, &warmed](const FakeRequest& request) -> std::optional<FakeReply> {
    // Answers the first start with a session that already holds 8 MiB. The append at 0 is then
    // refused with correct_offset 8388608, and the upload goes on from there. The scripted start
    // is not in the call list.
    if (request.path.endsWith(QStringLiteral("start")) && !warmed) {
      warmed = true;
      fake_.sessions.insert(QStringLiteral("warm"), bytes.left(8 * kMiB));
      return FakeReply{200, R"({"session_id":"warm"})"};
    }
    return std::nullopt;
  };
  runTask(backend()->putFile(QStringLiteral("a"), source));
  EXPECT_EQ(fake_.calls, QStringList({"append_v2 0", "append_v2 8388608", "finish 16777216"}));
  EXPECT_EQ(fake_.files.value(QStringLiteral("/a")), bytes);

  // Corrections that lie outside [offset, size] are refusals; the record stays.
  for (const qint64 wrong : {21 * kMiB, qint64(-1)}) {
    fake_.script = [wrong](const FakeRequest& request) -> std::optional<FakeReply> {
      if (!request.path.endsWith(QStringLiteral("append_v2"))) return std::nullopt;
      return FakeReply{409, compact({{"error", QJsonObject{{".tag", "incorrect_offset"}, {"correct_offset", wrong}}}})};
    };
    EXPECT_EQ(failureOf(backend()->putFile(QStringLiteral("b"), source))
                  .rfind("dropbox upload upload_session/append_v2: 409", 0),
              0u);
    EXPECT_EQ(checkpoints().size(), 1);
  }

  // The offset it expects is the one sent, three times: no progress.
  fake_.script = [offsetOf](const FakeRequest& request) -> std::optional<FakeReply> {
    if (!request.path.endsWith(QStringLiteral("append_v2"))) return std::nullopt;
    // This correction is within range but moves nothing, so it has to end in an error of its own
    // instead of an endless loop.
    return FakeReply{
        409, compact({{"error", QJsonObject{{".tag", "incorrect_offset"}, {"correct_offset", offsetOf(request)}}}})};
  };
  EXPECT_EQ(failureOf(backend()->putFile(QStringLiteral("b"), source)),
            "dropbox upload upload_session/append_v2: no progress at 0");
  EXPECT_EQ(checkpoints().size(), 1);

  // A session the server forgot clears the record; the next upload starts over.
  fake_.script = {};
  // The record of "b" from the rounds above is still there, but its session is gone, so the next
  // append gets lookup_failed with not_found.
  fake_.sessions.clear();
  fake_.calls.clear();
  EXPECT_EQ(failureOf(backend()->putFile(QStringLiteral("b"), source))
                .rfind("dropbox upload upload_session/append_v2: 409", 0),
            0u);
  EXPECT_TRUE(checkpoints().isEmpty());
  runTask(backend()->putFile(QStringLiteral("b"), source));
  // The first "append_v2 0" is the refused try with the old session id; the rest is the second
  // upload, which opens a new session.
  EXPECT_EQ(fake_.calls, QStringList({"append_v2 0", "start", "append_v2 0", "append_v2 8388608", "finish 16777216"}));
  EXPECT_EQ(fake_.files.value(QStringLiteral("/b")), bytes);
}

TEST_F(DropboxBackendTest, UpkeepRunsAtMostEveryQuarterHour) {
  // Larger than the single-request limit, so a session and a checkpoint are used. The refused
  // finish then leaves the checkpoint behind as unfinished work.
  const QByteArray bytes = pattern(9 * kMiB);
  const QString source = file(QStringLiteral("big"), bytes);
  fake_.script = [](const FakeRequest& request) -> std::optional<FakeReply> {
    if (request.path.endsWith(QStringLiteral("finish"))) return FakeReply{500, "{}"};
    return std::nullopt;
  };
  auto dropbox = backend();
  EXPECT_NE(failureOf(dropbox->putFile(QStringLiteral("x/y"), source)), "");
  ASSERT_EQ(checkpoints().size(), 1);
  // This first run also starts the 15 minute interval of this backend, which the call with other
  // paths below depends on.
  runTask(dropbox->maintainUploads({QStringLiteral("x/y")}, {}));
  EXPECT_EQ(checkpoints().size(), 1);  // still wanted
  EXPECT_NE(failureOf(backend()->putFile(QStringLiteral("x/z"), source)), "");
  ASSERT_EQ(checkpoints().size(), 2);
  // Within 15 minutes the same backend does nothing; a new one does its work.
  const QSet<QString> elsewhere{QStringLiteral("x/other")};
  runTask(dropbox->maintainUploads(elsewhere, {}));
  EXPECT_EQ(checkpoints().size(), 2);
  // The time of the last run belongs to the backend object, so a new one starts at once and drops
  // both records, neither path being wanted any more.
  runTask(backend()->maintainUploads(elsewhere, {}));
  EXPECT_TRUE(checkpoints().isEmpty());
}

}  // namespace
}  // namespace orlimar::sync::dropbox_test
