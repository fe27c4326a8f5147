// The remote mirror's round against an in-memory store and a scripted core:
// what it uploads, downloads, deletes and settles, what it refuses to touch,
// and what it records when a round fails or is stopped.
#include <gtest/gtest.h>

#include "engine/channels/value.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "support/wait_until.h"
#include "sync/remote_mirror.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/webdav_backend.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace orlimar {
namespace {

using engine::testkit::waitFor;

// Prefix the namespacing wrapper puts before each path. The fixture's remote() and hasRemote() add
// the same prefix by hand, so "objects/a.pvf" in a test is the key "0123…cdef/objects/a.pvf" in
// the store.
const QString kMirrorNs = QStringLiteral("0123456789abcdef0123456789abcdef");

// A remote store in memory. Paths are those the backend is given (with the
// namespace in front).
class MemoryBackend final : public sync::SyncBackend {
 public:
  // Keyed by the full path, namespace included. Tests also write and erase entries directly, which
  // leaves no trace in puts or removes.
  std::map<QString, QByteArray> objects;
  // Answer of reportsObjectSizes(). When false, list() still fills the size table, but the mirror
  // is told not to count on it.
  bool sizes = true;
  // Number of listings that got past checkOpen(). Tests use it to tell whether a round reached the
  // store at all.
  int lists = 0;
  // Paths whose bytes were stored, by put() or putFile(). An upload refused or failing before that
  // point leaves no entry.
  std::vector<QString> puts;
  // Recorded before a scripted failure is thrown, so a failed fetch counts as an attempt too.
  std::vector<QString> gets;
  std::vector<QString> removes;
  // Runs before an object is written to the caller's file.
  std::function<void(const QString& path, const QString& localPath)> beforeGet;
  // Runs in putFile() but not in put(), before the local file is read and before the second
  // checkOpen(). A hook that closes the store therefore stops the upload before anything is
  // recorded.
  std::function<void(const QString& path)> beforePut;
  // Keyed by the full path. The error is thrown again on each fetch until the test takes the entry
  // out.
  std::map<QString, std::exception_ptr> failGet;

  QCoro::Task<> test() override { co_return; }
  // Rebuilds the size table from nothing on each call, so an object erased since the last listing
  // leaves no stale size behind.
  QCoro::Task<QSet<QString>> list() override {
    checkOpen();
    ++lists;
    QSet<QString> out;
    objectSizes_.clear();
    for (const auto& [path, bytes] : objects) {
      out.insert(path);
      objectSizes_.insert(path, std::int64_t(bytes.size()));
    }
    co_return out;
  }
  QCoro::Task<> put(QString path, QByteArray bytes) override {
    checkOpen();
    puts.push_back(path);
    objects[path] = bytes;
    // As the network stores report a small object sent in one piece.
    if (onUploadProgress_) onUploadProgress_(sync::UploadFileProgress{bytes.size(), bytes.size(), false});
    co_return;
  }
  // Checks that the store is open twice, because the chunk hook is awaited and beforePut may
  // dispose the mirror in between. The file is opened after both, so what gets stored is what is
  // on disk at that moment.
  QCoro::Task<> putFile(QString path, QString localPath) override {
    checkOpen();
    if (beforeUploadChunk_) co_await beforeUploadChunk_();
    if (beforePut) beforePut(path);
    checkOpen();
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no local file");
    puts.push_back(path);
    objects[path] = file.readAll();
  }
  // The order matters: the attempt is recorded, then a scripted failure, a missing object and the
  // size limit are dealt with, then the hook runs, and the bytes are read last. A hook may thus
  // replace the object's bytes in flight and the caller receives the new ones. It must not erase
  // the entry, since `found` still points at it.
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override {
    checkOpen();
    gets.push_back(path);
    if (failGet.count(path)) std::rethrow_exception(failGet.at(path));
    const auto found = objects.find(path);
    if (found == objects.end()) throw std::runtime_error("no such object");
    // An object of exactly maxBytes passes. With a limit of 10, one of 100 bytes throws here,
    // before the local file is created.
    if (found->second.size() > maxBytes) throw sync::SyncObjectTooLarge(path, maxBytes);
    if (beforeGet) beforeGet(path, localPath);
    QFile file(localPath);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write");
    file.write(found->second);
    co_return;
  }
  // Removing a path the store does not hold is recorded and is no error.
  QCoro::Task<> remove(QString path) override {
    checkOpen();
    removes.push_back(path);
    objects.erase(path);
    co_return;
  }
  bool reportsObjectSizes() const override { return sizes; }
};

// The core's sync answers, scripted; every other call fails.
class ScriptedVault final : public testing::ForwardingVault {
 public:
  // Each plan is an anchor path followed by the paths it releases. Empty by default, so a round
  // has nothing to delete unless a test sets a plan.
  std::vector<SyncGcPlan> plans;
  // Largest size the core expects for a data file, 1,048,576 bytes by default. An answer of 0
  // means the file is not expected.
  std::function<std::uint64_t(const QString&)> limit = [](const QString&) { return std::uint64_t(1) << 20; };
  // Control files the core turns down. These are paths relative to the vault folder, without the
  // namespace the store's maps use.
  std::set<QString> rejected;
  // Counted by the pull callback that the fixture's make() hands to the mirror, not by a method of
  // this class.
  int pulls = 0;
  // What the pull callback answers; false means the downloaded data was not applied.
  bool pullAnswer = true;
  // Generation of the local metadata. Tests write the local file as "GEN 5" to agree with it.
  std::uint64_t generation = 5;
  bool legacyReady = false;
  std::vector<QByteArray> adopted;
  std::vector<std::vector<QString>> judged;

  engine::Future<std::vector<SyncGcPlan>> syncGcPlans() override { return engine::makeReadyFuture(plans); }
  // One limit per path, in the order asked, so that the caller can match answers to paths by
  // position.
  engine::Future<std::vector<uint64_t>> syncExpectedDataLimits(const std::vector<QString>& paths) override {
    std::vector<uint64_t> out;
    for (const QString& path : paths) out.push_back(limit(path));
    return engine::makeReadyFuture(out);
  }
  // True means accepted. As with the limits, answers stand at the same position as their paths.
  engine::Future<std::vector<bool>> syncAcceptedControlPaths(const std::vector<QString>& paths) override {
    judged.push_back(paths);
    std::vector<bool> out;
    for (const QString& path : paths) out.push_back(!rejected.count(path));
    return engine::makeReadyFuture(out);
  }
  // Data files that start with "BAD" are damaged; paths in `unknown` are not
  // files the catalog uses.
  std::set<QString> unknown;
  // Every path asked about, including unknown ones and those whose file cannot be opened. Counting
  // entries shows whether the mirror had a file checked again.
  std::vector<QString> checked;
  // Answers 0 for an intact file, 1 for a damaged one and 2 for one the catalog does not use. The
  // `unknown` test comes first and goes by path alone, so a file in that set gets 2 even when its
  // content starts with "BAD", and it is not opened.
  engine::Future<uint8_t> syncVerifyDataFile(const QString& path, const QString& file) override {
    checked.push_back(path);
    if (unknown.count(path)) return engine::makeReadyFuture(uint8_t(2));
    QFile read(file);
    if (!read.open(QIODevice::ReadOnly))
      return engine::makeFailedFuture<uint8_t>(std::make_exception_ptr(std::runtime_error("no file to check")));
    return engine::makeReadyFuture(uint8_t(read.read(3) == "BAD" ? 1 : 0));
  }
  engine::Future<uint64_t> metadataGeneration() override { return engine::makeReadyFuture(uint64_t(generation)); }
  // Metadata files are "GEN <n>"; anything else does not authenticate.
  engine::Future<uint64_t> authenticatedMetadataGeneration(const QByteArray& bytes) override {
    if (!bytes.startsWith("GEN "))
      return engine::makeFailedFuture<uint64_t>(std::make_exception_ptr(std::runtime_error("not ours")));
    // Skips the four characters of the prefix: "GEN 9" gives 9.
    return engine::makeReadyFuture(uint64_t(bytes.mid(4).toULongLong()));
  }
  engine::Future<bool> legacyMetadataMigrationReady() override { return engine::makeReadyFuture(legacyReady); }
  // Records the bytes and reports success, but leaves `generation` and the file on disk alone.
  // After adopting "GEN 9" the core still answers 5, so the same remote file would count as newer
  // in a later metadata step.
  engine::Future<bool> adoptMetadata(const QByteArray& bytes) override {
    adopted.push_back(bytes);
    return engine::makeReadyFuture(true);
  }
};

// Describes a network that is connected; whether it is metered is the one thing tests vary.
engine::Value networkSnapshot(bool metered) {
  engine::Value::Map map;
  map.emplace_back(engine::Value(QStringLiteral("connected")), engine::Value(true));
  map.emplace_back(engine::Value(QStringLiteral("metered")), engine::Value(metered));
  return engine::Value(std::move(map));
}

// Gives an empty string for no error, so comparing with "" is how tests say that a round recorded
// none.
QString mirrorErrorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("?");
}

// Holds a vault folder on disk, a scripted core, a store in memory and the mirror between them. A
// test lays out files with local() and remote(), calls make(), then runs rounds and reads the
// mirror's values. The scripted answers are looked up when asked for, so a test may change them
// between rounds of the same mirror.
class RemoteMirrorTest : public ::testing::Test {
 protected:
  RemoteMirrorTest() {
    // The source reads `metered` each time it is asked. A test that flips the flag while no round
    // is starting has to call network.refresh() for the change to be noticed.
    network.setSnapshotSource([this] { return engine::makeReadyFuture(networkSnapshot(metered)); });
    vault = std::make_shared<ScriptedVault>();
    store = std::make_shared<MemoryBackend>();
    root = dir.filePath(QStringLiteral("vault"));
    QDir().mkpath(root);
  }
  ~RemoteMirrorTest() override {
    // A test may end without having called make(), hence the null check. Disposing here stops the
    // mirror while the network, the core and the folder its callbacks reach still exist.
    if (mirror) mirror->dispose();
  }

  // Builds a mirror on the store and core held at this moment. The callbacks go through `this` and
  // see later changes, but the store and core passed in are fixed, so a test that replaces either
  // must dispose the old mirror and call make() again.
  RemoteMirror& make() {
    auto namespaced = std::make_shared<sync::NamespacedSyncBackend>(store, kMirrorNs);
    mirror = std::make_shared<RemoteMirror>(
        root, namespaced, [this] { return engine::makeReadyFuture(current); }, network,
        [this] {
          ++vault->pulls;
          return engine::makeReadyFuture(vault->pullAnswer);
        },
        vault);
    return *mirror;
  }
  // Waits for the round to end, successful or not. What went wrong is read afterwards from error()
  // or the mirror's own values.
  void round(bool allowMetered = false) { waitFor(mirror->reconcile(allowMetered), std::chrono::minutes(2)); }

  // Creates the folders on the way and replaces a file already there. It returns void because
  // ASSERT_TRUE needs that; a failure leaves this helper, not the calling test.
  void local(const QString& path, const QByteArray& bytes = "local") {
    QDir().mkpath(QFileInfo(root + "/" + path).path());
    QFile file(root + "/" + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  // A missing file reads as empty, so hasLocal() is needed to tell the two apart.
  QByteArray localBytes(const QString& path) const {
    QFile file(root + "/" + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  bool hasLocal(const QString& path) const { return QFileInfo::exists(root + "/" + path); }
  // Puts the object straight into the map, past the backend's methods, so it works whether or not
  // the store is open and does not show up in puts.
  void remote(const QString& path, const QByteArray& bytes = "remote") {
    store->objects[kMirrorNs + "/" + path] = bytes;
  }
  bool hasRemote(const QString& path) const { return store->objects.count(kMirrorNs + "/" + path) > 0; }
  QString error() const { return mirrorErrorText(mirror->lastError().value()); }
  // Temporaries a round left behind. Hidden files are listed too, since QDir otherwise skips names
  // with a leading dot. The one excluded name is a file the upload test creates itself.
  QStringList leftovers() const {
    QStringList out;
    for (const QString& folder : {"objects", "oplog", "thumbs"})
      for (const QString& name : QDir(root + "/" + folder).entryList(QDir::Files | QDir::Hidden))
        if (name.endsWith(QLatin1String(".pvtmp")) && name != QLatin1String("skip.pvf.pvtmp")) out << name;
    return out;
  }

  QTemporaryDir dir;
  QString root;
  // Declared before the mirror, which is given a reference to it, so that it is destroyed after
  // it.
  SyncNetwork network;
  bool metered = false;
  // The mirror's check whether its start is still valid; false makes a round end before it lists
  // the remote.
  bool current = true;
  std::shared_ptr<ScriptedVault> vault;
  std::shared_ptr<MemoryBackend> store;
  // Null until make() is called. Being the last member it is released first, ahead of what it
  // uses.
  std::shared_ptr<RemoteMirror> mirror;
};

TEST(SyncRelativePath, AcceptsOnlyTheVaultLayout) {
  // The length limit is 255 bytes of UTF-8 for the file name without its folder. 251 letters plus
  // ".pvf" make exactly 255 and pass. An "é" takes two bytes, so 126 of them plus ".pvf" make 256
  // and fail, although that is just 130 characters.
  const struct {
    QString path;
    bool accepted;
  } cases[] = {
      {"vault.pvlt", true},
      {"vault.pvlt.bak", true},
      {"objects/0a.pvf", true},
      {"thumbs/x.pvf", true},
      {"previews/x.pvf", true},
      {"oplog/1-2.pvf", true},
      {"oplog/s.snap", true},
      {"oplog/g.gc", true},
      {"oplog/m.member", true},
      {"", false},
      {"objects/.pvf", false},
      {"oplog/.snap", false},
      {"objects/a.txt", false},
      {"oplog/a.txt", false},
      {"objects/a/b.pvf", false},
      {"/objects/a.pvf", false},
      {"objects", false},
      {"other/a.pvf", false},
      {"objects/.pvtmp-a.pvf", false},
      {"objects/a.pvf.pvtmp", false},
      {"objects/..", false},
      {"objects\\a.pvf", false},
      {"objects/a:b.pvf", false},
      {"objects/" + QString(252, 'a') + ".pvf", false},  // 256 bytes
      {"objects/" + QString(251, 'a') + ".pvf", true},
      {"objects/" + QString(124, QChar(0x00e9)) + ".pvf", true},   // 248 + 4 bytes
      {"objects/" + QString(126, QChar(0x00e9)) + ".pvf", false},  // 252 + 4 bytes
      {"objects/a" + QString(QChar(0)) + ".pvf", false},
      {"vault.pvlt/x", false},
  };
  // The path is cut to 40 characters to keep the failure message readable for the long names.
  for (const auto& c : cases) EXPECT_EQ(isSyncRelativePath(c.path), c.accepted) << c.path.left(40).toStdString();
  EXPECT_FALSE(isSyncRelativePath("oplog/" + QString(503, 'a') + ".pvf"));  // 513 code units
}

TEST_F(RemoteMirrorTest, UploadsWhatTheRemoteLacksAndDownloadsWhatTheFolderLacks) {
  local("objects/mine.pvf", "mine");
  local("objects/notes.txt");       // outside the layout: never uploaded
  local("objects/skip.pvf.pvtmp");  // a temporary: never uploaded
  remote("objects/theirs.pvf", "theirs");
  remote("thumbs/empty.pvf");    // the core does not expect it (limit 0)
  remote("objects/deep/x.pvf");  // outside the layout: never downloaded
  remote("previews/other.txt");
  // Of the three well-formed remote files' folders, thumbs/ gets the limit 0, which is what makes
  // the mirror leave thumbs/empty.pvf alone. "theirs" is well within the 1000 bytes allowed for
  // the others.
  vault->limit = [](const QString& path) { return path.startsWith("thumbs/") ? 0 : 1000; };
  make();
  // Each progress step is kept, because by the end of the round the current value has moved on to
  // `complete` and no longer shows the single stages.
  std::vector<SyncWorkProgress> seen;
  auto sub = mirror->progress().listen([&](const SyncWorkProgress& p) { seen.push_back(p); });
  std::vector<bool> busy;
  auto busySub = mirror->busy().listen([&](bool b) { busy.push_back(b); });

  round();

  EXPECT_EQ(error(), "");
  EXPECT_TRUE(hasRemote("objects/mine.pvf"));
  EXPECT_FALSE(hasRemote("objects/notes.txt"));
  EXPECT_FALSE(hasRemote("objects/skip.pvf.pvtmp"));
  EXPECT_EQ(localBytes("objects/theirs.pvf"), "theirs");
  EXPECT_FALSE(hasLocal("thumbs/empty.pvf"));
  EXPECT_FALSE(hasLocal("objects/deep/x.pvf"));
  EXPECT_TRUE(hasRemote("objects/deep/x.pvf"));  // nor deleted
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
  EXPECT_EQ(vault->pulls, 1);  // the downloaded data was applied
  ASSERT_TRUE(mirror->lastSuccess().value().has_value());
  // One change to busy and one back: the steps of a round do not toggle it in between.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));

  // The skipped download shrank its stage's total.
  const auto last = [&](SyncStage stage) {
    // Stays null if the stage never reported. The pointer leads into `seen`, so it is good until
    // the next progress step is added.
    const SyncWorkProgress* out = nullptr;
    for (const auto& p : seen)
      if (p.stage() == stage) out = &p;
    return out;
  };
  EXPECT_EQ(last(SyncStage::uploading)->done(), 1);
  // Two remote files were candidates, theirs.pvf and empty.pvf. Dropping the second brings the
  // total to 1, so that done can reach it.
  EXPECT_EQ(last(SyncStage::downloading)->total(), 1);
  EXPECT_EQ(last(SyncStage::downloading)->done(), 1);
  EXPECT_EQ(mirror->progress().value().stage(), SyncStage::complete);
  ASSERT_TRUE(mirror->usage().value().has_value());
  EXPECT_FALSE(mirror->usageStale().value());

  // A second round with nothing to do lists the remote only once.
  const int lists = store->lists;
  round();
  // Nothing came down in this round, so the pull count stays at 1 as well.
  EXPECT_EQ(store->lists, lists + 1);
  EXPECT_EQ(vault->pulls, 1);
}

TEST_F(RemoteMirrorTest, NeverReplacesALocalFileThatAppearsDuringADownload) {
  remote("objects/a.pvf", "remote copy");
  make();
  // The hook fires once the mirror has decided to fetch the file and before the bytes are written.
  // The local file therefore appears too late for the first comparison and must be noticed when
  // the download is put in place.
  store->beforeGet = [this](const QString&, const QString&) { local("objects/a.pvf", "written meanwhile"); };

  round();

  EXPECT_EQ(localBytes("objects/a.pvf"), "written meanwhile");
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_EQ(mirror->progress().value().stage(), SyncStage::complete);
  EXPECT_EQ(vault->pulls, 0);  // nothing was downloaded
}

// Goes by the exception's type, not its text. No error, or an error of another kind, is not
// damage.
bool isDamageError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const sync::SyncDataDamaged&) {
    return true;
  } catch (...) {}
  return false;
}

// A download that fails the core's check is never kept: it is fetched once
// more, and a second failure is damage. The same bytes twice prove the remote
// copy damaged, so it goes (once) and a device with an intact copy sends it
// again; differing bytes are a transfer fault and leave the remote alone.
TEST_F(RemoteMirrorTest, ADamagedDownloadIsRefusedFetchedOnceMoreAndReported) {
  // `first` is what the store holds at the start and `second` what it holds from the second fetch
  // on. The three flags say whether the file ends up in the folder, whether damage is reported,
  // and whether the remote copy is gone.
  struct Case {
    const char* what;
    QByteArray first;
    QByteArray second;
    bool kept;
    bool damage;
    bool remoteRemoved;
  };
  const Case cases[] = {
      {"intact", "good", "good", true, false, false},
      {"damaged in transfer once", "BAD transfer", "good", true, false, false},
      {"damaged on the remote", "BAD bytes", "BAD bytes", false, true, true},
      {"damaged differently each time", "BAD one", "BAD two", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing. The old mirror is disposed before its folder is cleared, and
    // both store and core are new, so neither a closed store nor the counts of the last case carry
    // over.
    if (mirror) mirror->dispose();
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    store = std::make_shared<MemoryBackend>();
    vault = std::make_shared<ScriptedVault>();
    const QString object = kMirrorNs + "/objects/a.pvf";
    remote("objects/a.pvf", c.first);
    remote("objects/b.pvf", "other file");
    int fetches = 0;
    store->beforeGet = [&](const QString& path, const QString&) {
      // Swaps the stored bytes just before the second fetch delivers them. The path is compared
      // first, so fetches of b.pvf are not counted.
      if (path == object && ++fetches == 2) store->objects[object] = c.second;
    };
    make();
    std::vector<bool> sawSuccess;
    // Listens to every change, because a success published briefly and then withdrawn would not
    // show in the final value.
    auto sub = mirror->lastSuccess().listen([&](const auto& when) { sawSuccess.push_back(when.has_value()); });

    round();

    EXPECT_EQ(hasLocal("objects/a.pvf"), c.kept);
    if (c.kept) {
      EXPECT_EQ(localBytes("objects/a.pvf"), "good");
    }
    EXPECT_EQ(localBytes("objects/b.pvf"), "other file");  // the rest of the vault still came down
    // An intact first copy is fetched once. A damaged one costs exactly one more attempt, whatever
    // that brings.
    EXPECT_EQ(fetches, c.first == "good" ? 1 : 2);
    EXPECT_EQ(isDamageError(mirror->lastError().value()), c.damage);
    EXPECT_EQ(mirror->lastSuccess().value().has_value(), !c.damage);
    EXPECT_EQ(std::count(sawSuccess.begin(), sawSuccess.end(), true) > 0, !c.damage);
    EXPECT_EQ(mirror->progress().value().failed(), c.damage);
    EXPECT_EQ(hasRemote("objects/a.pvf"), !c.remoteRemoved);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    if (!c.damage) continue;

    // Damage is reported round after round until an intact copy came down;
    // a proven-damaged copy is removed only once meanwhile (a copy that was
    // never proven damaged is removed once it is).
    store->beforeGet = nullptr;
    remote("objects/a.pvf", "BAD again");
    // Cleared so that the check below sees the removals of the next round alone.
    store->removes.clear();
    round();
    EXPECT_TRUE(isDamageError(mirror->lastError().value()));
    // In the case "damaged on the remote" a copy was already removed in the first round, so this
    // one stays. In "damaged differently each time" nothing was removed yet; "BAD again" now
    // arrives identical twice, which is the proof, and it goes.
    EXPECT_EQ(store->removes.empty(), c.remoteRemoved);
    EXPECT_FALSE(hasLocal("objects/a.pvf"));
    remote("objects/a.pvf", "good");
    round();
    EXPECT_EQ(localBytes("objects/a.pvf"), "good");
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(mirror->lastSuccess().value().has_value());
  }
}

// Covers the core's three answers on the way up: intact is sent, damaged is held back and fails
// the round, and a file the catalog does not use is sent as it is. Control files under oplog/ are
// sent without being asked about.
TEST_F(RemoteMirrorTest, ChecksLocalDataFilesBeforeUploadingThem) {
  local("objects/good.pvf", "good");
  local("objects/bad.pvf", "BAD local copy");
  local("thumbs/unknown.pvf", "BAD but not named");
  local("oplog/own.pvf", "BAD control files are judged by the log");
  vault->unknown = {"thumbs/unknown.pvf"};
  make();
  round();
  EXPECT_TRUE(hasRemote("objects/good.pvf"));
  EXPECT_FALSE(hasRemote("objects/bad.pvf"));
  EXPECT_TRUE(hasRemote("thumbs/unknown.pvf"));
  EXPECT_TRUE(hasRemote("oplog/own.pvf"));
  EXPECT_EQ(localBytes("objects/bad.pvf"), "BAD local copy");  // never deleted here
  EXPECT_TRUE(isDamageError(mirror->lastError().value()));
  EXPECT_FALSE(mirror->lastSuccess().value().has_value());
  EXPECT_EQ(std::count(vault->checked.begin(), vault->checked.end(), "oplog/own.pvf"), 0);

  // Still damaged next round, without being read again; once the file
  // changed it is checked again and sent.
  round();
  EXPECT_TRUE(isDamageError(mirror->lastError().value()));
  // Two rounds, one check: the first verdict is remembered while the file stays the same.
  EXPECT_EQ(std::count(vault->checked.begin(), vault->checked.end(), "objects/bad.pvf"), 1);
  local("objects/bad.pvf", "repaired copy");
  round();
  EXPECT_EQ(std::count(vault->checked.begin(), vault->checked.end(), "objects/bad.pvf"), 2);
  EXPECT_TRUE(hasRemote("objects/bad.pvf"));
  EXPECT_EQ(error(), "");
}

// The core's answer 2 on the way down drops the file without an error and without touching the
// remote copy. As nothing was kept, there is nothing to apply either.
TEST_F(RemoteMirrorTest, ADownloadTheCatalogNoLongerUsesIsNotKept) {
  remote("objects/gone.pvf", "good");
  vault->unknown = {"objects/gone.pvf"};
  make();
  round();
  EXPECT_FALSE(hasLocal("objects/gone.pvf"));
  EXPECT_TRUE(hasRemote("objects/gone.pvf"));
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_EQ(error(), "");
  EXPECT_EQ(vault->pulls, 0);
}

TEST_F(RemoteMirrorTest, DownloadsControlFilesInSortedBatchesAndAppliesThemFirst) {
  // Numbers are padded to four digits so that sorting by name is sorting by number. A round takes
  // 512 control files, 0000 to 0511, and the second takes the remaining 88.
  for (int i = 0; i < 600; ++i) remote(QStringLiteral("oplog/%1.pvf").arg(i, 4, 10, QChar('0')), "op");
  make();
  round();
  EXPECT_EQ(error(), "");
  EXPECT_TRUE(hasLocal("oplog/0511.pvf"));
  EXPECT_FALSE(hasLocal("oplog/0512.pvf"));
  EXPECT_EQ(vault->pulls, 1);
  round();
  EXPECT_TRUE(hasLocal("oplog/0599.pvf"));
  EXPECT_EQ(vault->pulls, 2);
}

TEST_F(RemoteMirrorTest, DeletesOnlyDownloadedControlFilesTheCoreRejects) {
  local("oplog/own.pvf", "written here");
  remote("oplog/foreign.pvf", "junk");
  remote("oplog/good.pvf", "op");
  remote("oplog/huge.pvf", QByteArray(64, 'x'));
  // The object has just 64 bytes; the store is told to fail as it would for one above the control
  // file limit, which spares the test a really large file.
  store->failGet[kMirrorNs + "/oplog/huge.pvf"] =
      std::make_exception_ptr(sync::SyncObjectTooLarge(kMirrorNs + "/oplog/huge.pvf", RemoteMirror::kControlFileLimit));
  // Both files are turned down, but own.pvf was written on this device and not downloaded, so the
  // verdict must not cost the user the file.
  vault->rejected = {"oplog/foreign.pvf", "oplog/own.pvf"};
  make();

  round();

  EXPECT_EQ(error(), "");
  EXPECT_FALSE(hasLocal("oplog/foreign.pvf"));
  EXPECT_TRUE(hasLocal("oplog/good.pvf"));
  // The core turned down this device's own file: it stays, and is uploaded.
  EXPECT_EQ(localBytes("oplog/own.pvf"), "written here");
  EXPECT_TRUE(hasRemote("oplog/own.pvf"));
  QStringList rejected;
  for (const QString& path : mirror->rejectedControl().paths()) rejected << path;
  // The order is that of rejection, not of names: the oversized file comes before foreign.pvf,
  // which would sort first.
  EXPECT_EQ(rejected, (QStringList{"oplog/huge.pvf", "oplog/foreign.pvf"}));

  // Rejected files are not fetched again while the remote lists them, and
  // are forgotten once it no longer does.
  store->gets.clear();
  round();
  // Nothing at all is fetched: good.pvf is already in the folder, and the two rejected files are
  // skipped.
  EXPECT_TRUE(store->gets.empty());
  store->objects.erase(kMirrorNs + "/oplog/huge.pvf");
  round();
  EXPECT_FALSE(mirror->rejectedControl().contains("oplog/huge.pvf"));
}

TEST_F(RemoteMirrorTest, AnUnappliedDownloadFailsTheRoundAndIsAppliedByTheNext) {
  remote("objects/a.pvf", "data");
  // The file does arrive in the folder, but the core declines to apply it. The next round finds
  // nothing left to download, so it has to remember that a pull is still owed.
  vault->pullAnswer = false;
  make();
  round();
  EXPECT_EQ(error(), "downloaded sync data was not applied");
  EXPECT_TRUE(mirror->progress().value().failed());
  EXPECT_TRUE(mirror->usageStale().value());
  ASSERT_TRUE(mirror->lastFailure().value().has_value());

  vault->pullAnswer = true;
  local("objects/new.pvf");
  // The failed round made the first pull. The second must have happened by the time new.pvf is
  // sent, hence 2 at this point.
  store->beforePut = [this](const QString&) { EXPECT_EQ(vault->pulls, 2) << "applied before uploading"; };
  round();
  EXPECT_EQ(error(), "");
  EXPECT_FALSE(mirror->lastFailure().value().has_value());
  EXPECT_TRUE(hasRemote("objects/new.pvf"));
}

TEST_F(RemoteMirrorTest, DeletesWhatAPlanReleasesOnceItsAnchorIsRemote) {
  local("oplog/anchor.snap");
  local("objects/released.pvf");  // planned: neither uploaded nor kept remotely
  remote("oplog/old.pvf");
  remote("objects/gone.pvf");
  remote("objects/kept.pvf");
  // The first anchor is in the folder, so the round uploads it and may then delete what it
  // releases. The second is neither here nor on the remote, so kept.pvf must stay there.
  vault->plans = {{"oplog/anchor.snap", {"oplog/old.pvf", "objects/gone.pvf", "objects/released.pvf"}},
                  {"oplog/elsewhere.snap", {"objects/kept.pvf"}}};
  make();

  round();

  EXPECT_EQ(error(), "");
  EXPECT_TRUE(hasRemote("oplog/anchor.snap"));
  EXPECT_FALSE(hasRemote("oplog/old.pvf"));
  EXPECT_FALSE(hasRemote("objects/gone.pvf"));
  EXPECT_FALSE(hasRemote("objects/released.pvf"));
  EXPECT_TRUE(hasRemote("objects/kept.pvf"));
  EXPECT_FALSE(hasLocal("objects/kept.pvf"));  // planned: not downloaded either
  EXPECT_FALSE(hasLocal("oplog/old.pvf"));

  // A released path outside the vault layout fails the round with the mirror's own error rather
  // than being ignored.
  vault->plans = {{"oplog/anchor.snap", {"../escape.pvf"}}};
  round();
  EXPECT_EQ(error(), "core 返回了越界同步 GC 路径");
}

TEST_F(RemoteMirrorTest, SettlesMetadataByGeneration) {
  // Does not start with "GEN ", so the core cannot authenticate it, yet it differs from plain
  // garbage in its header. It may be replaced once the core reports the migration as ready.
  const QByteArray legacy = QByteArray("PVLT") + char(2) + "old";
  // The local file is "GEN 5" in every case. A remote 3 is older and is overwritten, 9 is newer
  // and is adopted while the remote keeps it, and 5 needs nothing. The last case has migration
  // ready and still leaves the unknown bytes in place, so readiness alone does not permit
  // overwriting.
  const struct {
    const char* name;
    QByteArray remote;
    bool legacyReady;
    QByteArray remoteAfter;
    int adopted;
  } cases[] = {
      {"equal", "GEN 5", false, "GEN 5", 0},
      {"local newer", "GEN 3", false, "GEN 5", 0},
      {"remote newer", "GEN 9", false, "GEN 9", 1},
      {"older format, migration ready", legacy, true, "GEN 5", 0},
      {"older format, not ready", legacy, false, legacy, 0},
      {"foreign", "garbage", true, "garbage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (mirror) mirror->dispose();
    store = std::make_shared<MemoryBackend>();  // disposing closed the last one
    vault->adopted.clear();
    vault->pulls = 0;
    // The folder is not cleared between cases; this rewrites the one file that matters.
    local("vault.pvlt", "GEN 5");
    remote("vault.pvlt", c.remote);
    vault->legacyReady = c.legacyReady;
    make();
    round();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(store->objects[kMirrorNs + "/vault.pvlt"], c.remoteAfter);
    EXPECT_FALSE(mirror->uploadProgress().value()) << "a finished round shows no transfer";
    EXPECT_EQ(int(vault->adopted.size()), c.adopted);
    EXPECT_EQ(vault->pulls, c.adopted);  // adopted metadata is applied like downloaded data
  }
}

TEST_F(RemoteMirrorTest, MetadataStepRunsEvery120SecondsAndAgainAfterAFailure) {
  engine::FakeClock clock;
  // Installed before the mirror is built, so that the interval below is measured on the fake
  // clock.
  engine::ScopedClock scoped(clock);
  local("vault.pvlt", "GEN 5");
  local("vault.pvlt.bak", "GEN 5");
  remote("vault.pvlt", "GEN 5");
  remote("vault.pvlt.bak", "GEN 7");
  store->failGet[kMirrorNs + "/vault.pvlt"] = std::make_exception_ptr(std::runtime_error("fetch failed"));
  make();

  round();
  EXPECT_EQ(error(), "fetch failed");  // the first error, after both names were tried
  // The main file's fetch failed, but the backup, at 7 against the local 5, was still looked at
  // and adopted.
  EXPECT_EQ(vault->adopted, (std::vector<QByteArray>{"GEN 7"}));

  store->failGet.clear();
  // No time has passed on the clock, so if the failed step had counted as done, this older copy
  // would stay.
  remote("vault.pvlt", "GEN 2");
  round();  // a failed step is repeated at once
  EXPECT_EQ(error(), "");
  EXPECT_EQ(store->objects[kMirrorNs + "/vault.pvlt"], "GEN 5");

  remote("vault.pvlt", "GEN 1");
  // 119 seconds after the last good step it is not yet due, so "GEN 1" survives the round. Two
  // more make 121, past the 120, and the local "GEN 5" replaces it.
  clock.advance(std::chrono::seconds(119));
  round();
  EXPECT_EQ(store->objects[kMirrorNs + "/vault.pvlt"], "GEN 1");
  clock.advance(std::chrono::seconds(2));
  round();
  EXPECT_EQ(store->objects[kMirrorNs + "/vault.pvlt"], "GEN 5");
}

TEST_F(RemoteMirrorTest, ANetworkPauseIsNoFailure) {
  make();
  remote("objects/a.pvf");
  metered = true;
  std::vector<bool> busy;
  auto sub = mirror->busy().listen([&](bool b) { busy.push_back(b); });

  round();
  EXPECT_EQ(mirror->networkBlock().value(), SyncNetworkBlock::restricted);
  EXPECT_FALSE(mirror->lastError().value());
  EXPECT_FALSE(mirror->lastFailure().value().has_value());
  // The round gives up before it counts as busy, so a pause shows no activity at all.
  EXPECT_TRUE(busy.empty());
  EXPECT_FALSE(hasLocal("objects/a.pvf"));

  // The permission is given to this one call, with the network still metered. The block shown
  // before must be lifted as well.
  round(/*allowMetered=*/true);
  EXPECT_EQ(mirror->networkBlock().value(), std::nullopt);
  EXPECT_TRUE(hasLocal("objects/a.pvf"));
}

// A WebDAV server that takes the connection and never answers: the round
// ends well within two minutes and reads as unreachable, not as "Syncing…".
TEST_F(RemoteMirrorTest, AServerThatNeverAnswersEndsTheRoundAsUnreachable) {
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  // Fixes the language, as the test compares the user-facing message with the text for a network
  // error.
  LocaleScope english{QStringList{QStringLiteral("en")}};
  QTcpServer silent;
  // Port 0 lets the system pick a free one; the endpoint below asks the server which it got.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  int requests = 0;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = silent.nextPendingConnection()) {
      socket->setParent(&silent);
      QObject::connect(socket, &QTcpSocket::readyRead, [&requests, socket] {
        // The request is read and dropped. Nothing is written back, so the client is left waiting
        // for an answer.
        socket->readAll();
        ++requests;
      });
    }
  });
  local("objects/a.pvf");
  auto backend = std::make_shared<sync::WebDavBackend>(sync::WebDavEndpoint{
      QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()), QStringLiteral("a"), QStringLiteral("b"), {}});
  mirror = std::make_shared<RemoteMirror>(
      root, std::make_shared<sync::NamespacedSyncBackend>(backend, kMirrorNs),
      [this] { return engine::makeReadyFuture(current); }, network, [] { return engine::makeReadyFuture(true); },
      vault);
  const engine::Future<void> roundDone = mirror->reconcile();
  // Waits in real time until the request has arrived, since the fake clock must not move before
  // then: a timeout during connecting would be a different case.
  ASSERT_TRUE(testsupport::waitUntil([&] { return requests > 0 || roundDone.isFinished(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(mirror->busy().value());
  const std::chrono::milliseconds start = clock.now();
  // Time moves in steps of 500 ms, at most 240 of them, with events handled in between. Timers and
  // the work they set off can so follow one another, as they would not if the clock jumped two
  // minutes at once.
  while (!roundDone.isFinished() && clock.now() - start < std::chrono::minutes(2)) {
    testsupport::drainEvents();
    clock.advance(std::chrono::milliseconds(500));
  }
  testsupport::drainEvents();
  ASSERT_TRUE(roundDone.isFinished()) << "still syncing after two minutes";
  EXPECT_FALSE(mirror->busy().value());
  EXPECT_EQ(syncErrorMessage(mirror->lastError().value()), texts().syncErrorNetwork());
  EXPECT_TRUE(mirror->lastFailure().value().has_value());
}

TEST_F(RemoteMirrorTest, AStaleStartOrADisposedMirrorRecordsNothing) {
  local("objects/a.pvf");
  local("objects/b.pvf");
  make();
  // The round ends before listing, with no progress recorded.
  current = false;
  round();
  EXPECT_EQ(store->lists, 0);
  EXPECT_EQ(mirror->progress().value().stage(), SyncStage::preparing);

  current = true;
  // Disposes the mirror from inside the first upload. The store is closed when putFile() checks
  // again, so that neither of the two files is stored, and the resulting error must not be
  // recorded as a failed round.
  store->beforePut = [this](const QString&) { mirror->dispose(); };
  std::vector<bool> busy;
  auto sub = mirror->busy().listen([&](bool b) { busy.push_back(b); });
  round();
  EXPECT_FALSE(mirror->lastError().value());
  EXPECT_FALSE(mirror->lastSuccess().value().has_value());
  EXPECT_FALSE(mirror->usageStale().value());
  // Even a round cut short by disposal sets busy back, so that a listener is not left showing
  // activity.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(store->puts.empty());
  // Once disposed a round does nothing.
  EXPECT_TRUE(mirror->reconcile().isFinished());
}

TEST_F(RemoteMirrorTest, OneRoundAtATime) {
  make();
  const engine::Future<void> first = mirror->reconcile();
  const engine::Future<void> second = mirror->reconcile();
  // The second call returns a finished future at once instead of queueing; the single listing
  // below shows that it started nothing.
  EXPECT_TRUE(second.isFinished());
  waitFor(first);
  EXPECT_EQ(store->lists, 1);
}

TEST_F(RemoteMirrorTest, AnOversizedRemoteDataFileDoesNotHoldBackTheRest) {
  remote("objects/a-big.pvf", QByteArray(100, 'x'));
  remote("objects/b-small.pvf", "small");
  // The big file has 100 bytes and the small one 5, so the limit of 10 stops the one that sorts
  // first. The round must carry on past it and still report the error at the end.
  vault->limit = [](const QString&) { return 10; };
  make();

  round();

  EXPECT_TRUE(hasLocal("objects/b-small.pvf"));
  EXPECT_FALSE(hasLocal("objects/a-big.pvf"));
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_EQ(vault->pulls, 1);  // what did arrive was applied
  EXPECT_TRUE(error().startsWith("sync object exceeds 10 bytes")) << error().toStdString();
}

// Without sizes there is no sum to show, so usage stays empty and is marked stale, while the round
// itself counts as a success.
TEST_F(RemoteMirrorTest, UsageIsStaleWhenTheStoreReportsNoSizes) {
  store->sizes = false;
  local("objects/a.pvf");
  make();
  round();
  EXPECT_EQ(error(), "");
  EXPECT_EQ(mirror->usage().value(), std::nullopt);
  EXPECT_TRUE(mirror->usageStale().value());
}

}  // namespace
}  // namespace orlimar

namespace orlimar {
namespace {

TEST_F(RemoteMirrorTest, RoundsFollowTheTimerAndAUsableNetwork) {
  // Installed before the mirror, whose round timer then runs on it.
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  make();
  // Handles events until no round is running. A round that was not started leaves nothing to wait
  // for, so the same call serves the cases where the count must stay put.
  const auto settle = [this] { engine::testkit::pumpUntil([this] { return !mirror->isRunning(); }); };
  // The first round starts right away, without waiting for the interval.
  mirror->start();
  settle();
  EXPECT_EQ(store->lists, 1);
  clock.advance(RemoteMirror::kRoundInterval);
  settle();
  EXPECT_EQ(store->lists, 2);

  // A metered network starts nothing; a usable one starts a round at once.
  metered = true;
  // Makes the network read the changed flag and tell the mirror, with no time passing on the
  // clock.
  waitFor(network.refresh());
  settle();
  EXPECT_EQ(store->lists, 2);
  metered = false;
  waitFor(network.refresh());
  settle();
  EXPECT_EQ(store->lists, 3);

  mirror->dispose();
  // Two intervals pass, enough for a timer still running to have fired, and the count must not
  // change.
  clock.advance(RemoteMirror::kRoundInterval * 2);
  engine::testkit::pumpEvents();
  EXPECT_EQ(store->lists, 3);
}

}  // namespace
}  // namespace orlimar
