#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_remote.h"
#include "engine/platform/scoped_override.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/paths.h"
#include "sync_transport/sync_test_servers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace orlimar::sync {
namespace {

using testing::failureOf;
using testing::runTask;

const QString kNs = QStringLiteral("0123456789abcdef0123456789abcdef");
// A second valid namespace, for objects that must stay invisible through kNs.
const QString kOtherNs = QStringLiteral("fedcba9876543210fedcba9876543210");

// An in-memory remote that records what reaches it.
class MemoryBackend : public SyncBackend {
 public:
  // Keyed by the path as it arrives here, so objects stored through a wrapper carry the namespace.
  QHash<QString, QByteArray> objects;
  // Filled by test, list, put and getToFile only; the other operations leave no entry, so an empty
  // list says nothing about them.
  QStringList calls;
  QSet<QString> maintainedLocal, maintainedRemote;
  QStringList gotInto;                        // the local paths of getToFile
  std::function<void(const QString&)> onGet;  // told each before it is written

  QCoro::Task<> test() override {
    checkOpen();
    calls << QStringLiteral("test");
    co_return;
  }
  QCoro::Task<QSet<QString>> list() override {
    checkOpen();
    calls << QStringLiteral("list");
    // Starts afresh, so an object removed since the last listing does not keep its size.
    objectSizes_.clear();
    QSet<QString> out;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
      out.insert(it.key());
      objectSizes_.insert(it.key(), it.value().size());
    }
    co_return out;
  }
  QCoro::Task<> put(QString path, QByteArray bytes) override {
    checkOpen();
    // Checks the complete name, namespace included, after the wrapper has checked the relative
    // one.
    validateRemoteName(path);
    calls << QStringLiteral("put ") + path;
    objects.insert(path, bytes);
    co_return;
  }
  QCoro::Task<> putFile(QString path, QString localPath) override {
    checkOpen();
    QFile in(localPath);
    in.open(QIODevice::ReadOnly);
    objects.insert(path, in.readAll());
    co_return;
  }
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override {
    checkOpen();
    calls << QStringLiteral("get ") + path;
    gotInto << localPath;
    // Runs before the local file exists but while the caller's temporary folder is held, so a test
    // can look at the file system mid-get.
    if (onGet) onGet(localPath);
    // The whole object counts as one chunk, so the hook is awaited once per download. A failing
    // hook throws here, before anything is written.
    if (beforeDownloadChunk_) co_await beforeDownloadChunk_();
    // A path that is not stored reads as an empty object instead of failing.
    const QByteArray bytes = objects.value(path);
    // Decided before the file is opened, so an object over the limit leaves no local file.
    if (bytes.size() > maxBytes) throw SyncObjectTooLarge(path, maxBytes);
    QFile out(localPath);
    out.open(QIODevice::WriteOnly);
    out.write(bytes);
  }
  QCoro::Task<> remove(QString path) override {
    checkOpen();
    objects.remove(path);
    co_return;
  }
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override {
    checkOpen();
    maintainedLocal = local;
    maintainedRemote = remote;
    co_return;
  }
  // Covers the same five members that clearCallbacks() resets, so false after close() means that
  // none was left set.
  bool hasCallbacks() const {
    return onTransfer_ || onUploadProgress_ || onDownloadProgress_ || beforeUploadChunk_ || beforeDownloadChunk_;
  }
};

TEST(SyncRemoteTest, RemoteNamesAreCheckedAtTheBoundary) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {{"objects/a.pvf", true}, {"vault.pvlt", true}, {"a/.hidden/b", true}, {"", false},       {"/abs", false},
               {"a//b", false},         {"a/", false},        {"./a", false},        {"a/../b", false}, {"..", false},
               {"a\\b", false},         {"a\nb", false},      {"a\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidRemoteName(QString::fromUtf8(c.name)), c.valid) << c.name;
  // Built by hand, because a NUL would end the C strings of the table early.
  EXPECT_FALSE(isValidRemoteName(QString(QChar(0)) + QStringLiteral("a")));

  auto inner = std::make_shared<MemoryBackend>();
  NamespacedSyncBackend namespaced(inner, kNs);
  // The wrapper refuses the name before it adds the namespace, so the put never reaches the inner
  // backend.
  EXPECT_EQ(failureOf(namespaced.put(QStringLiteral("../escape"), "x")), "invalid remote name");
  EXPECT_TRUE(inner->objects.isEmpty());
}

TEST(SyncRemoteTest, NamespacesAre32LowerCaseHexDigits) {
  auto inner = std::make_shared<MemoryBackend>();
  // The rejected values are one with upper-case letters, one of 31 digits, one of 33 and one with
  // a letter beyond f.
  const struct {
    QString ns;
    bool valid;
  } cases[] = {{kNs, true},
               {QStringLiteral("0123456789ABCDEF0123456789abcdef"), false},
               {kNs.left(31), false},
               {kNs + u'0', false},
               {QStringLiteral("g123456789abcdef0123456789abcdef"), false}};
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(NamespacedSyncBackend(inner, c.ns));
    } else {
      try {
        NamespacedSyncBackend rejected(inner, c.ns);
        // Reached only when the constructor accepted a bad namespace. An exception of another type
        // would pass the catch below and fail the test as well.
        ADD_FAILURE() << c.ns.toStdString();
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("invalid sync namespace"), std::string::npos);
      }
    }
  }
}

TEST(SyncRemoteTest, TheNamespaceWrapperMapsPathsListingsAndSizes) {
  auto inner = std::make_shared<MemoryBackend>();
  inner->objects.insert(kNs + QStringLiteral("/vault.pvlt"), "abc");
  inner->objects.insert(kNs + QStringLiteral("/objects/a.pvf"), "12345");
  // This and the next object lie outside kNs, one in another namespace and one at the root. Both
  // share a file name with an object inside, so a faulty filter or strip would show up.
  inner->objects.insert(kOtherNs + QStringLiteral("/vault.pvlt"), "zz");
  inner->objects.insert(QStringLiteral("vault.pvlt"), "old");
  NamespacedSyncBackend namespaced(inner, kNs);

  const QSet<QString> listed = runTask(namespaced.list());
  EXPECT_EQ(listed, (QSet<QString>{QStringLiteral("vault.pvlt"), QStringLiteral("objects/a.pvf")}));
  const ObjectSizes sizes = namespaced.objectSizes();
  // The inner backend holds four sizes after the listing; only the two under kNs may come through.
  EXPECT_EQ(sizes.size(), 2);
  EXPECT_EQ(sizes.value(QStringLiteral("objects/a.pvf")), 5);

  runTask(namespaced.put(QStringLiteral("objects/b.pvf"), "b"));
  EXPECT_TRUE(inner->objects.contains(kNs + QStringLiteral("/objects/b.pvf")));
  runTask(namespaced.maintainUploads({QStringLiteral("x")}, {QStringLiteral("y/z")}));
  EXPECT_EQ(inner->maintainedLocal, QSet<QString>{kNs + QStringLiteral("/x")});
  EXPECT_EQ(inner->maintainedRemote, QSet<QString>{kNs + QStringLiteral("/y/z")});

  // get goes through getToFile with the 4 MiB cap, into a folder of the
  // private temporary folder (only this user may enter), and leaves nothing.
  QTemporaryDir home;
  // Declared after home, so it is destroyed first and the override ends while the directory still
  // exists.
  engine::ScopedOverride paths(engine::platformHooks().paths, std::optional<engine::Paths>(engine::Paths(home.path())));
  const QString privateRoot = engine::Paths::current().privateTempDir();
  QList<QFileDevice::Permissions> modes;
  // Samples the permissions during the transfer, when the private folder is in use.
  inner->onGet = [&](const QString&) { modes << QFileInfo(privateRoot).permissions(); };
  // Exactly at the limit passes, since 4194304 > 4194304 is false. The object one byte larger
  // further down is the first size to fail.
  inner->objects.insert(kNs + QStringLiteral("/big"), QByteArray(kGetLimit, 'a'));
  EXPECT_EQ(runTask(namespaced.get(QStringLiteral("big"))).size(), kGetLimit);
  inner->objects.insert(kNs + QStringLiteral("/big"), QByteArray(kGetLimit + 1, 'a'));
  // The message names the full remote path, because the inner backend throws with the path it was
  // given.
  EXPECT_EQ(failureOf(namespaced.get(QStringLiteral("big"))),
            "sync object exceeds 4194304 bytes: " + (kNs + QStringLiteral("/big")).toStdString());
  // Both gets reached the inner backend, the failing one included. An assertion that stops the
  // test, as the loop below would prove nothing on an empty list.
  ASSERT_EQ(inner->gotInto.size(), 2);
  for (const QString& local : inner->gotInto)
    EXPECT_TRUE(local.startsWith(privateRoot + QLatin1Char('/'))) << local.toStdString();
  // No read or enter permission may be left for group or others.
  for (const QFileDevice::Permissions mode : modes)
    EXPECT_EQ(mode & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup | QFileDevice::ExeOther),
              QFileDevice::Permissions());
  // Covers both outcomes: the folder is gone after the successful get and after the one that
  // threw.
  EXPECT_TRUE(QDir(privateRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST(SyncRemoteTest, TheStackGatesEveryOperationAndEveryChunkAndClosesForGood) {
  auto inner = std::make_shared<MemoryBackend>();
  inner->objects.insert(kNs + QStringLiteral("/vault.pvlt"), "abc");
  auto namespaced = std::make_shared<NamespacedSyncBackend>(inner, kNs);
  int gateCalls = 0;
  bool paused = false;
  // Captures by reference, so the test can switch paused between calls and the gate already
  // installed follows it.
  NetworkSyncBackend stack(namespaced, [&] {
    ++gateCalls;
    if (paused) return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadInterrupted()));
    return engine::makeReadyFuture();
  });

  // The gate runs before the operation and again before the download chunk.
  EXPECT_EQ(runTask(stack.get(QStringLiteral("vault.pvlt"))), QByteArray("abc"));
  // One call comes from pass() ahead of getToFile, the other from the chunk hook inside it.
  EXPECT_EQ(gateCalls, 2);
  paused = true;
  // Forgets the earlier get, so that an empty list below shows the paused listing never got past
  // the gate.
  inner->calls.clear();
  EXPECT_EQ(failureOf(stack.list()), "upload session paused");
  EXPECT_TRUE(inner->calls.isEmpty());
  paused = false;

  // Callbacks set on the outer wrapper land at the bottom; close clears them.
  stack.setOnTransfer([](std::int64_t, std::int64_t) {});
  // Fills the sizes first; otherwise finding them empty after close() would prove nothing.
  runTask(stack.list());
  EXPECT_FALSE(inner->objectSizes().isEmpty());
  stack.close();
  // Closing a second time must do no harm.
  stack.close();
  EXPECT_FALSE(inner->hasCallbacks());
  EXPECT_TRUE(inner->objectSizes().isEmpty());
  EXPECT_EQ(failureOf(stack.list()), "Sync connection closed");
  // Goes past the gate straight to the namespace wrapper, which shares the closed lifetime of the
  // inner backend.
  EXPECT_EQ(failureOf(namespaced->put(QStringLiteral("a"), "a")), "Sync connection closed");
  EXPECT_TRUE(stack.lifetime().cancelled().isFinished());
}

TEST(SyncRemoteTest, AStandInFailsWithTheStoredErrorAndClosesCleanly) {
  CredentialUnavailableBackend standIn(
      std::make_exception_ptr(std::runtime_error("Cloud account settings restoration required")));
  const std::string stored = "Cloud account settings restoration required";
  EXPECT_EQ(failureOf(standIn.test()), stored);
  EXPECT_EQ(failureOf(standIn.list()), stored);
  EXPECT_EQ(failureOf(standIn.put(QStringLiteral("a"), "x")), stored);
  // The local path is never touched, since the stored error is thrown before the arguments are
  // used.
  EXPECT_EQ(failureOf(standIn.getToFile(QStringLiteral("a"), QStringLiteral("/tmp/x"), 1)), stored);
  standIn.close();
  EXPECT_TRUE(standIn.lifetime().isClosed());
}

TEST(SyncRemoteTest, CloudFileBytesNeedsEverySize) {
  const ObjectSizes sizes{{QStringLiteral("a"), 3},
                          {QStringLiteral("b"), 4},
                          {QStringLiteral("unknown"), std::nullopt},
                          {QStringLiteral("negative"), -1},
                          {QStringLiteral("huge"), std::numeric_limits<std::int64_t>::max()}};
  // The set's iteration order is unspecified, so the overflow case must hold both ways: either the
  // maximum exceeds maximum - 3, or 3 exceeds maximum - maximum, which is 0. No paths at all give
  // 0 and not an unknown total.
  const struct {
    QSet<QString> paths;
    bool reports;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {{}, true, 0},
      {{QStringLiteral("a"), QStringLiteral("b")}, true, 7},
      {{QStringLiteral("a"), QStringLiteral("b")}, false, std::nullopt},
      {{QStringLiteral("a"), QStringLiteral("missing")}, true, std::nullopt},
      {{QStringLiteral("a"), QStringLiteral("unknown")}, true, std::nullopt},
      {{QStringLiteral("negative")}, true, std::nullopt},
      {{QStringLiteral("a"), QStringLiteral("huge")}, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudFileBytes(c.paths, sizes, c.reports), c.expected);
}

}  // namespace
}  // namespace orlimar::sync
