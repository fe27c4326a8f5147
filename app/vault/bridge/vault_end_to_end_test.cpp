// The vault through the whole bridge: App's typed API, the real
// libnative_lib_app.so brought up by NativeLib as the application does, the
// vault core on disk and the media proxy over a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/wait_until.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

namespace orlimar {
namespace {

// ------------------------------------------------------------ helpers

template<class T>
decltype(auto) awaitCall(const engine::Future<T>& f) {
  // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
  // value.
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.isFinished(); }, std::chrono::minutes(1)))
      << "the call never finished";
  return f.result();
}

// The message of the NativeCallException the call failed with.
template<class T>
QString nativeFailure(const engine::Future<T>& f) {
  testsupport::waitUntil([&] { return f.isFinished(); }, std::chrono::minutes(1));
  try {
    f.result();
  } catch (const NativeCallException& e) {
    return e.message();
  } catch (const std::exception& e) {
    // A wrong exception type fails the test here. The empty string returned next also fails
    // callers that just check for a non-empty message.
    ADD_FAILURE() << "other failure: " << e.what();
    return {};
  }
  ADD_FAILURE() << "the call succeeded";
  return {};
}

// Distinct bytes at every position, so a shifted range cannot compare equal.
QByteArray patterned(int size, uint32_t seed) {
  QByteArray out(size, Qt::Uninitialized);
  uint32_t x = seed;
  for (int i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. Seed 1
    // makes x 1015568748, whose top byte is 60.
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Points into items, so the vector must outlive the result and stay unchanged. The first match
// wins; null when there is none.
const VaultItem* findByName(const std::vector<VaultItem>& items, const QString& name) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const VaultItem& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

// status stays 0 when the connection fails or no complete head arrives, which tells a dead server
// apart from one that answers 404.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  QByteArray body;
};

// One GET over a fresh loopback connection, read until the server closes it.
HttpReply httpGet(const QString& url, const std::string& range) {
  HttpReply reply;
  const QUrl parsed(url);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval tv{10, 0};  // a silent server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The URL's host is not used: the connection goes to loopback, with just the port and path taken
  // from the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(parsed.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request =
      "GET " + parsed.path().toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(parsed.port()) + "\r\n";
  if (!range.empty()) request += "Range: bytes=" + range + "\r\n";
  // Asks the server to close after the reply. The read loop below ends on that close; a connection
  // kept alive would hold it until the receive timeout.
  request += "Connection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // send may accept just part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  QByteArray raw;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is the server's close and a negative value an error or the timeout. Either way, what has
    // arrived so far is still parsed.
    if (n <= 0) break;
    raw.append(buffer, int(n));
  }
  ::close(fd);

  const int headEnd = raw.indexOf("\r\n\r\n");
  if (headEnd < 0) return reply;
  // Splitting at '\n' leaves a '\r' on the lines, which trimmed() takes off. "HTTP/1.1 206 Partial
  // Content" then yields 206 from its second word, and a missing word yields 0.
  const QList<QByteArray> lines = raw.left(headEnd).split('\n');
  const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
  reply.status = statusLine.value(1).toInt();
  for (int i = 1; i < lines.size(); ++i) {
    // Splits at the first colon, so a value may contain colons itself. Lines without a colon or
    // without a name are skipped.
    const int colon = lines[i].indexOf(':');
    if (colon > 0)
      reply.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
          lines[i].mid(colon + 1).trimmed().toStdString();
  }
  // Skips the four bytes of the blank line. The body is kept as received, with no transfer
  // decoding, so the tests' comparisons need it sent plain.
  reply.body = raw.mid(headEnd + 4);
  return reply;
}

constexpr uint64_t kDeviceId = 4242;
// Lies far outside any real coordinate in millionths of a degree, which stays within 180'000'000
// either way, so it cannot be mistaken for a place.
constexpr int32_t kNoCoordinate = INT32_MIN;
// The check mark takes three bytes in UTF-8, so a length counted in characters instead of bytes
// would break the request.
const QString kPassword = QStringLiteral("correct horse ✓ battery");

class VaultEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library is one instance per process, shared by the tests; the check keeps a repeated
    // suite run from bringing it up twice.
    if (!NativeLib::instance().isInitialized()) awaitCall(NativeLib::instance().init());
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no vault is created at a bad
    // path.
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkpath("state"));
    // As App passes it: a folder below the picked one, not made yet.
    vaultDir_ = root_.filePath("orlimar_vault");
    stateDir_ = root_.filePath("state");
  }

  // Creation with the default tier, as App sends it when the probe missed.
  std::shared_ptr<AppVault> create() {
    return awaitCall(AppVault::open(vaultDir_, kPassword, kDeviceId, stateDir_, 1u));
  }
  // Returns the future unawaited, so a test can pass it to awaitCall or, for a refused password,
  // to nativeFailure.
  engine::Future<std::shared_ptr<AppVault>> unlock(const QString& password) {
    return AppVault::open(vaultDir_, password, kDeviceId, stateDir_, std::nullopt);
  }

  // Fresh for each test and deleted with the fixture, after the vault handles local to the test
  // body are gone.
  QTemporaryDir root_;
  QString vaultDir_;
  QString stateDir_;
};

// ------------------------------------------------------------ tests

TEST_F(VaultEndToEnd, WritesReadsAndKeepsItemsAcrossReopening) {
  auto vault = create();
  ASSERT_TRUE(vault);

  const QByteArray clip = patterned(200000, 1);  // four content chunks
  const QByteArray photo = patterned(1000, 2);
  const QString folder = awaitCall(vault->createFolder("", "Trips"));
  const QString clipId =
      awaitCall(vault->importBytes("", "clip.mp4", clip, 1'600'000'000'000, kNoCoordinate, kNoCoordinate, 1));
  const QString photoId =
      awaitCall(vault->importBytes(folder, "photo.jpg", photo, 1'700'000'000'000, 48'856'600, 2'352'200, 1));
  const QRegularExpression idForm("^[0-9a-f]{32}$");
  EXPECT_TRUE(idForm.match(clipId).hasMatch()) << clipId.toStdString();
  EXPECT_TRUE(idForm.match(photoId).hasMatch()) << photoId.toStdString();

  // Listings.
  const auto root = awaitCall(vault->list(""));
  // Two, not three: the photo was imported into the folder and is not listed at the root. The
  // ASSERTs here stop the test before a null or missing item is used.
  ASSERT_EQ(root.size(), 2u);
  ASSERT_TRUE(findByName(root, "Trips"));
  EXPECT_TRUE(findByName(root, "Trips")->isFolder);
  const VaultItem* clipItem = findByName(root, "clip.mp4");
  ASSERT_TRUE(clipItem);
  EXPECT_EQ(clipItem->id, clipId);
  EXPECT_EQ(clipItem->size, uint64_t(clip.size()));
  EXPECT_EQ(clipItem->originMs, 1'600'000'000'000u);
  EXPECT_EQ(clipItem->latE6, kNoCoordinate);
  const auto inFolder = awaitCall(vault->listVisible(folder, 0));
  ASSERT_EQ(inFolder.size(), 1u);
  EXPECT_EQ(inFolder[0].id, photoId);
  EXPECT_EQ(inFolder[0].latE6, 48'856'600);
  EXPECT_EQ(inFolder[0].lonE6, 2'352'200);

  // A timeline query over the media of every folder, by origin time.
  const auto query = awaitCall(vault->openCatalogQuery(CatalogQueryFilter{true, false, 0}, true, 0, false));
  // Counts the photo inside the folder but not the folder itself.
  EXPECT_EQ(query.total, 2u);
  const auto page = awaitCall(vault->catalogQueryPage(query.queryId, 0, 256));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, clipId);  // older first
  EXPECT_EQ(page[1].id, photoId);
  // An offset equal to the total gives an empty page, not a failure.
  EXPECT_TRUE(awaitCall(vault->catalogQueryPage(query.queryId, 2, 256)).empty());
  EXPECT_EQ(awaitCall(vault->catalogQueryIndex(query.queryId, photoId)), std::optional<uint64_t>(1));
  // An item outside the query's results has no index, which is an answer and not an error.
  EXPECT_EQ(awaitCall(vault->catalogQueryIndex(query.queryId, folder)), std::nullopt);
  awaitCall(vault->closeCatalogQuery(query.queryId));
  EXPECT_FALSE(nativeFailure(vault->catalogQueryPage(query.queryId, 0, 1)).isEmpty());

  // Content: whole, and ranges with an exclusive end cut at the item's end.
  EXPECT_EQ(awaitCall(vault->readImage(photoId)), photo);
  // The border is at 65536, so the 16 bytes are 6 from the first chunk and 10 from the second.
  EXPECT_EQ(awaitCall(vault->readRange(clipId, 65530, 65546)), clip.mid(65530, 16));  // across a chunk border
  // Five bytes are left from 199995 on; the end at 300000 is cut to 200000. A start exactly at the
  // end, as on the next line, reads as empty.
  EXPECT_EQ(awaitCall(vault->readRange(clipId, 199995, 300000)), clip.mid(199995));
  EXPECT_TRUE(awaitCall(vault->readRange(clipId, 200000, 200001)).isEmpty());
  EXPECT_EQ(awaitCall(vault->hashEntry(photoId)),
            QString::fromLatin1(QCryptographicHash::hash(photo, QCryptographicHash::Sha256).toHex()));
  const QString path = awaitCall(vault->objectPath(clipId));
  // The folder is escaped because a path may hold characters with a meaning in a pattern, such as
  // a dot.
  EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(QDir(vaultDir_).absolutePath()) +
                                 "/objects/[0-9a-f]{32}\\.pvf$")
                  .match(path)
                  .hasMatch())
      << path.toStdString();
  EXPECT_TRUE(awaitCall(vault->hasObject(clipId)));
  EXPECT_EQ(nativeFailure(vault->readImage(folder)), "item is a folder");

  // Rename, then hide the folder: its content is hidden by inheritance.
  awaitCall(vault->rename(photoId, "beach.jpg"));
  const uint64_t revision = awaitCall(vault->visibilityRevision());
  awaitCall(vault->setHidden({folder}, true));
  // Tests for a change and not for a larger number, so nothing here relies on revisions growing.
  EXPECT_NE(awaitCall(vault->visibilityRevision()), revision);
  const auto visibleRoot = awaitCall(vault->listVisible("", 0));
  ASSERT_EQ(visibleRoot.size(), 1u);
  EXPECT_EQ(visibleRoot[0].id, clipId);
  const auto folderItem = awaitCall(vault->getMany({folder}));
  ASSERT_EQ(folderItem.size(), 1u);
  EXPECT_EQ(folderItem[0].hidden, std::optional<bool>(true));
  EXPECT_EQ(folderItem[0].hiddenMark, std::optional<bool>(true));
  // The unknown id has the valid 32-digit form, so the lookup decides about it and not its shape.
  const auto photoItem = awaitCall(vault->getMany({photoId, "00000000000000000000000000000000"}));
  ASSERT_EQ(photoItem.size(), 1u);  // the unknown id is simply absent
  EXPECT_EQ(photoItem[0].name, "beach.jpg");
  EXPECT_EQ(photoItem[0].hidden, std::optional<bool>(true));
  // hiddenMark tells what was set on the item itself, while hidden also counts its folders. The
  // photo inherits, so its own mark is empty.
  EXPECT_EQ(photoItem[0].hiddenMark, std::nullopt);
  EXPECT_TRUE(awaitCall(vault->getManyVisible({photoId}, 0)).empty());
  EXPECT_EQ(awaitCall(vault->getManyVisible({photoId}, 2)).size(), 1u);

  // Close: later calls fail cleanly, a second close is harmless.
  awaitCall(vault->close());
  EXPECT_EQ(nativeFailure(vault->list("")), "vault is closed");
  awaitCall(vault->close());
  // Until here the handle still reached the native side, which answered that the vault is closed.
  // After dispose a call throws before it is sent.
  vault->dispose();

  // Reopen with the password: everything is still there.
  auto reopened = awaitCall(unlock(kPassword));
  ASSERT_TRUE(reopened);
  const auto again = awaitCall(reopened->getMany({clipId, photoId, folder}));
  ASSERT_EQ(again.size(), 3u);
  // Found by name, so the order in which getMany returns items does not matter.
  const VaultItem* beach = findByName(again, "beach.jpg");
  ASSERT_TRUE(beach);
  EXPECT_EQ(beach->hidden, std::optional<bool>(true));
  EXPECT_EQ(awaitCall(reopened->readImage(clipId)), clip);
  EXPECT_EQ(awaitCall(reopened->listVisible(folder, 1)).size(), 1u);
  awaitCall(reopened->close());
}

TEST_F(VaultEndToEnd, RefusesWrongPasswordsSecondVaultsAndDisposedHandles) {
  auto vault = create();
  ASSERT_TRUE(vault);
  // The vault is open here; creating another one in its folder is refused
  // before anything is written.
  EXPECT_EQ(nativeFailure(AppVault::open(vaultDir_, "other", kDeviceId, stateDir_, 1u)),
            "a vault already exists in this folder");
  awaitCall(vault->close());
  vault->dispose();
  try {
    // Awaited directly because the exception's type and class name matter here. Whether the call
    // itself throws or the future does, it happens inside the try.
    awaitCall(vault->list(""));
    ADD_FAILURE() << "a call on a disposed handle was sent";
  } catch (const NativeHandleDisposedException& e) {
    EXPECT_EQ(e.handleClass(), "AppVault");
  }

  // A leading part of the right password, so a check that compared just a prefix would wrongly
  // accept it.
  EXPECT_EQ(nativeFailure(unlock("correct horse")), "wrong password");
  EXPECT_FALSE(nativeFailure(AppVault::open(root_.filePath("missing"), kPassword, kDeviceId, stateDir_, std::nullopt))
                   .isEmpty());
}

TEST_F(VaultEndToEnd, PlayUrlServesExactRangesUntilReleasedOrClosed) {
  auto vault = create();
  ASSERT_TRUE(vault);
  const QByteArray movie = patterned(300000, 3);
  const QString id = awaitCall(vault->importBytes("", "movie.mov", movie, 0, kNoCoordinate, kNoCoordinate, 1));

  const QString url = awaitCall(vault->playUrl(id));
  EXPECT_TRUE(
      QRegularExpression("^http://127\\.0\\.0\\.1:[1-9][0-9]{0,4}/[0-9a-f]{32}/[0-9a-f]{32}$").match(url).hasMatch())
      << "unexpected URL form";
  // The longest URL of the form above has 88 characters: 17 up to the port, 5 digits, and two
  // slashes with 32 digits each.
  EXPECT_LE(url.size(), 100);
  // The second URL must not end the first, which the requests below still use.
  EXPECT_NE(awaitCall(vault->playUrl(id)), url);  // a new URL per call

  // Both ends are inclusive, as in HTTP, unlike readRange with its exclusive end.
  struct Case {
    std::string range;
    int first;
    int last;
  };
  // The first range crosses 65536 and ends on the last byte before 131072. "299990-" and "-10" are
  // two ways to ask for the same last ten bytes.
  for (const Case& c : {Case{"65000-131071", 65000, 131071}, Case{"0-0", 0, 0}, Case{"299990-", 299990, 299999},
                        Case{"-10", 299990, 299999}}) {
    SCOPED_TRACE(c.range);
    // Not const, because operator[] on the headers inserts. A missing header thus reads as an
    // empty string and fails its comparison.
    HttpReply reply = httpGet(url, c.range);
    ASSERT_EQ(reply.status, 206);
    EXPECT_EQ(reply.headers["content-range"],
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/300000");
    // The content is generated noise, so this type has to come from the item's name.
    EXPECT_EQ(reply.headers["content-type"], "video/quicktime");
    EXPECT_EQ(reply.body, movie.mid(c.first, c.last - c.first + 1));
  }
  const HttpReply whole = httpGet(url, "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, movie);

  EXPECT_FALSE(awaitCall(vault->ensureMediaProxy()));  // running: nothing to restart
  EXPECT_FALSE(nativeFailure(vault->playUrl("00000000000000000000000000000000")).isEmpty());

  awaitCall(vault->releasePlay(url));
  // 404 and not 0: the proxy still answers, and just this URL is gone.
  EXPECT_EQ(httpGet(url, "0-9").status, 404);
  awaitCall(vault->releasePlay(url));  // releasing twice (or an unknown URL) never fails
  awaitCall(vault->releasePlay("http://127.0.0.1:1/unknown"));

  // Closing the vault ends its other URLs too.
  const QString kept = awaitCall(vault->playUrl(id));
  // Shows that the URL works first, so the 404 below can be put down to closing the vault.
  EXPECT_EQ(httpGet(kept, "0-9").status, 206);
  awaitCall(vault->close());
  EXPECT_EQ(httpGet(kept, "0-9").status, 404);
  EXPECT_EQ(nativeFailure(vault->playUrl(id)), "vault is closed");
  // Releasing still succeeds on a closed vault, although playUrl fails there.
  awaitCall(vault->releasePlay(kept));
}

}  // namespace
}  // namespace orlimar
