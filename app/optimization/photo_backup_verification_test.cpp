// The proof that lets a kept original photo go: what the snapshot refuses,
// which channels can prove anything, a real vault whose optimised photo is
// checked against its copy on a real WebDAV server (lighttpd on loopback)
// through a real mirror, and the cleanup's bookkeeping.
#include <gtest/gtest.h>

#include "engine/channels/method_channel.h"
#include "engine/channels/value.h"
#include "engine/platform/paths.h"
#include "optimization/photo_backup_verification.h"
#include "optimization/photo_optimization.h"
#include "optimization/photo_replacement.h"
#include "sync/icloud.h"
#include "sync/icloud_channel.h"
#include "sync/remote_mirror.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <map>

namespace orlimar {
namespace {

using testing::await;

// Creates missing parent folders and truncates an existing file, so the tests also use it to
// rewrite one. The file closes on return, which puts the bytes on disk before the caller goes on.
// A failed assertion leaves only this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// The failure of a future as "unsafe", "" (success) or the error's text.
template<typename T>
std::string outcomeOf(const engine::Future<T>& future) {
  // SyncBackupUnsafe is caught ahead of std::exception so that a refusal reads "unsafe" whatever
  // its own text is. The future's value is dropped; tests that need it await the future
  // themselves.
  try {
    await(future);
  } catch (const SyncBackupUnsafe&) {
    return "unsafe";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Stands for a copy check that passes. An empty function would not do, because the proof refuses
// when it has no check to call.
engine::Future<void> noCopyCheck(QString, QString) { return engine::makeReadyFuture(); }

// A vault folder laid out on disk by hand: one object, the vault file and an
// operation log.
struct FolderFixture {
  // The order of these members matters: vault is built from root and object from vault, and
  // initialisers run in declaration order.
  QTemporaryDir root;
  QString vault = root.filePath(QStringLiteral("orlimar_vault"));
  QString object = vault + QStringLiteral("/objects/0123456789abcdef0123456789abcdef.pvf");

  FolderFixture() {
    // Four files make up the smallest layout used here: the object, the vault file and two log
    // files with accepted endings. Each case below starts from this provable state, so a refusal
    // comes from the one thing the case changed.
    writeFile(object, "optimised ciphertext");
    writeFile(vault + QStringLiteral("/vault.pvlt"), "vault");
    writeFile(vault + QStringLiteral("/oplog/0001.pvf"), "op 1");
    writeFile(vault + QStringLiteral("/oplog/state.snap"), "snapshot");
  }
  // Reads object at the time of the call, so a case that renames or moves the file can point the
  // proof at the new path first.
  std::string verify(SyncBackupCopyCheck check = noCopyCheck) {
    return outcomeOf(verifyPhotoBackupReplacement([] { return true; }, object, {}, std::move(check)));
  }
};

TEST(PhotoBackupProof, ProvesTheObjectDigestAfterCheckingEveryFileTwice) {
  FolderFixture f;
  std::vector<QString> checked;
  std::vector<std::pair<int, int>> progress;
  const QString digest = await(verifyPhotoBackupReplacement(
      [] { return true; }, f.object, [&](int done, int total) { progress.emplace_back(done, total); },
      [&](QString relative, QString) {
        checked.push_back(relative);
        return engine::makeReadyFuture();
      }));
  // The proof returns the digest of the object alone, although four files were checked, and it
  // equals photoDigest of the same bytes.
  EXPECT_EQ(digest, photoDigest("optimised ciphertext"));
  // Snapshot order: the object, the vault file, then the log files by name. There are four
  // entries, not eight, because the second pass only digests and does not call the copy check
  // again.
  EXPECT_EQ(checked, (std::vector<QString>{"objects/0123456789abcdef0123456789abcdef.pvf", "vault.pvlt",
                                           "oplog/0001.pvf", "oplog/state.snap"}));
  // (0, 4) is told before the first digest and one more step after each file's copy check. The
  // second pass reports nothing, so (4, 4) comes before the proof is complete.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
}

TEST(PhotoBackupProof, RefusesAnythingItCannotProve) {
  struct Case {
    const char* name;
    std::function<void(FolderFixture&)> arrange;
  } cases[] = {
      {"oplog missing", [](FolderFixture& f) { QDir(f.vault + "/oplog").removeRecursively(); }},
      {"oplog empty",
       [](FolderFixture& f) {
         // The folder is made again without files, so the snapshot stops at two entries and is
         // refused. The case before this one leaves no folder at all and fails the isDir() test.
         QDir(f.vault + "/oplog").removeRecursively();
         QDir().mkpath(f.vault + "/oplog");
       }},
      {"oplog is a link",
       [](FolderFixture& f) {
         // The log's contents stay good and reachable through the link, so only the link test can
         // refuse this.
         QDir().rename(f.vault + "/oplog", f.root.filePath("elsewhere"));
         QFile::link(f.root.filePath("elsewhere"), f.vault + "/oplog");
       }},
      {"oplog holds a folder", [](FolderFixture& f) { QDir().mkpath(f.vault + "/oplog/inner.pvf"); }},
      {"oplog holds a link",
       [](FolderFixture& f) { QFile::link(f.vault + "/vault.pvlt", f.vault + "/oplog/0002.pvf"); }},
      {"oplog holds a hidden system file", [](FolderFixture& f) { writeFile(f.vault + "/oplog/.DS_Store", "x"); }},
      {"oplog holds another ending", [](FolderFixture& f) { writeFile(f.vault + "/oplog/0003.tmp", "x"); }},
      {"object name in upper case",
       [](FolderFixture& f) {
         // object follows the rename, so the file does exist under the path asked for and it is
         // the name pattern that refuses it.
         const QString upper = f.vault + "/objects/0123456789ABCDEF0123456789ABCDEF.pvf";
         QFile::rename(f.object, upper);
         f.object = upper;
       }},
      {"object outside objects",
       [](FolderFixture& f) {
         // The name stays valid here; only the parent folder's name is wrong.
         const QString moved = f.vault + "/thumbs/0123456789abcdef0123456789abcdef.pvf";
         QDir().mkpath(f.vault + "/thumbs");
         QFile::rename(f.object, moved);
         f.object = moved;
       }},
      {"object is a link",
       [](FolderFixture& f) {
         // The snapshot lists the object without looking at it, so this link is refused later, in
         // digestOf.
         QFile::rename(f.object, f.root.filePath("real.pvf"));
         QFile::link(f.root.filePath("real.pvf"), f.object);
       }},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, since the changes are not undone.
    FolderFixture f;
    c.arrange(f);
    EXPECT_EQ(f.verify(), "unsafe") << c.name;
  }
}

TEST(PhotoBackupProof, RefusesWhenTheFolderChangesDuringTheCheck) {
  struct Case {
    const char* name;
    std::function<void(FolderFixture&)> change;
  } cases[] = {
      {"oplog file added", [](FolderFixture& f) { writeFile(f.vault + "/oplog/0002.pvf", "op 2"); }},
      {"oplog file removed", [](FolderFixture& f) { QFile::remove(f.vault + "/oplog/0001.pvf"); }},
      {"oplog file rewritten", [](FolderFixture& f) { writeFile(f.vault + "/oplog/0001.pvf", "op X"); }},
      {"vault file rewritten", [](FolderFixture& f) { writeFile(f.vault + "/vault.pvlt", "vaulT"); }},
  };
  // Adding a file makes the second listing 5 against 4, and removing one makes it 3 against 4. The
  // two rewrites keep all four names and even the file lengths, "op 1" to "op X", so only the
  // second digest can catch them.
  for (const Case& c : cases) {
    FolderFixture f;
    // The change happens while the last file's copy is being checked, after
    // every file was digested once.
    const std::string outcome = f.verify([&](QString relative, QString) {
      if (relative == QLatin1String("oplog/state.snap")) c.change(f);
      return engine::makeReadyFuture();
    });
    EXPECT_EQ(outcome, "unsafe") << c.name;
  }
  // A copy check that fails, or an active test that turns false, refuses too.
  FolderFixture f;
  EXPECT_EQ(f.verify([](QString, QString) {
    return engine::makeFailedFuture<void>(std::make_exception_ptr(SyncBackupUnsafe()));
  }),
            "unsafe");
  // The test is asked once at the start, once for each of the two log files, once before the
  // object's digest and once after it, which makes five. The sixth ask, after the object's copy
  // check, is the first to get false, so the proof stops with one file done.
  int asked = 0;
  EXPECT_EQ(outcomeOf(verifyPhotoBackupReplacement([&] { return ++asked < 6; }, f.object, {}, noCopyCheck)), "unsafe");
}

// The photo's original and its optimised replacement in a real vault.
struct ReplacedPhoto {
  QByteArray original = QByteArray(200000, 'o');
  QByteArray optimised = QByteArray(90000, 'p');
  QString itemId;
  PhotoRecoveryInfo info;

  // Expects a vault without other kept originals, since it takes the single record it finds. The
  // optimised bytes get an id of their own from the vault, and the record must name that id and be
  // marked discardSafe, or the later discards would test something else.
  void replace(AppVault& vault) {
    const QString id = await(vault.importBytes(QString(), QStringLiteral("photo.jpg"), original, 0, 0, 0, 0));
    itemId = await(vault.optimizePhotoRecoverable(id, photoDigest(original), optimised));
    const std::vector<PhotoRecoveryInfo> kept = await(vault.photoRecoveries());
    ASSERT_EQ(kept.size(), 1u);
    info = kept.front();
    ASSERT_EQ(info.itemId, itemId);
    ASSERT_TRUE(info.discardSafe);
  }
};

// Builds a scope by hand instead of capturing one, so the channel, the mirror and the active test
// can be combined freely, without the stored sync location.
PhotoBackupScope scopeOf(
    QString channel, std::shared_ptr<RemoteMirror> mirror = nullptr,
    std::function<bool()> active = [] { return true; }) {
  return {std::move(channel), std::move(mirror), std::move(active)};
}

TEST(PhotoBackupProof, ChannelsThatCannotProveACopyKeepTheOriginal) {
  testing::RealVault real;
  ReplacedPhoto photo;
  photo.replace(*real.vault);
  // None of these scopes has a mirror, so a remote channel fails the place test, and a name
  // SyncChannels does not know is treated as a folder and fails it too. A mirror round is asked
  // for, but without a mirror it is skipped, so the refusal comes from the proof.
  for (const char* channel : {"folder", "webdav", "s3", "gdrive", "dropbox", "unknown"}) {
    EXPECT_EQ(outcomeOf(discardVerifiedPhotoOriginal(real.vault, photo.info, scopeOf(channel), true)), "unsafe")
        << channel;
  }
  // The channel "none" would pass, as the last part of this test shows; here the inactive scope
  // alone causes the refusal.
  EXPECT_EQ(outcomeOf(discardVerifiedPhotoOriginal(real.vault, photo.info,
                                                   scopeOf("none", nullptr, [] { return false; }), false)),
            "unsafe");
  // The same vault went through all the refusals above, so one remaining record shows that none of
  // them discarded anything.
  EXPECT_EQ(await(real.vault->photoRecoveries()).size(), 1u);

  // Local-only storage has no copy: the local proof is all there is.
  EXPECT_EQ(outcomeOf(discardVerifiedPhotoOriginal(real.vault, photo.info, scopeOf("none"), false)), "");
  EXPECT_TRUE(await(real.vault->photoRecoveries()).empty());
  // The range of 1048576 bytes is larger than the 90000 of the photo, so this compares the whole
  // of it: the discard took the original and left the replacement intact.
  EXPECT_EQ(await(real.vault->readRange(photo.itemId, 0, 1 << 20)), photo.optimised);
}

TEST(PhotoBackupProof, ICloudNeedsEveryFileUploadedAndShowsItsOwnSyncError) {
  testing::RealVault real;
  ReplacedPhoto photo;
  photo.replace(*real.vault);
  // The runner's end of the iCloud channel: a sync error until cleared, then
  // every file uploaded except those named in notUploaded.
  std::optional<engine::Value> syncError = engine::Value::map({{"code", "quotaExceeded"}});
  QStringList notUploaded{QStringLiteral("vault.pvlt")};
  QStringList asked;
  engine::MethodChannel channel(icloud_channel::name.toString(), engine::BinaryMessenger::platform());
  // Answers the sync error question with a null value once the error is cleared, and takes any
  // other call as an upload question about one path. The state is captured by reference, so the
  // test changes the answers between discards without a new handler.
  channel.setMethodCallHandler([&](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (call.method == icloud_channel::method::syncError) co_return syncError ? *syncError : engine::Value();
    const QString path = call.arguments[icloud_channel::key::path].toString();
    asked << QFileInfo(path).fileName();
    // The slash before the name makes it match a whole file name and not just the end of a longer
    // one.
    co_return engine::Value(!std::any_of(notUploaded.begin(), notUploaded.end(),
                                         [&](const QString& name) { return path.endsWith(u'/' + name); }));
  });
  // A refusal is caught apart from other failures, because photoBackupFailureText would turn it
  // into localised text and the test could not compare it with a fixed word.
  const auto discard = [&] {
    try {
      await(discardVerifiedPhotoOriginal(real.vault, photo.info, scopeOf("icloud"), false));
    } catch (const SyncBackupUnsafe&) {
      return QStringLiteral("unsafe");
    } catch (...) {
      return photoBackupFailureText(std::current_exception());
    }
    return QString();
  };

  EXPECT_EQ(discard(), syncErrorMessage(std::make_exception_ptr(
                           ICloudSyncException(QStringLiteral("quotaExceeded"), std::nullopt, std::nullopt))));
  // No upload question was asked: the sync error ended the proof before the first file was
  // digested.
  EXPECT_TRUE(asked.isEmpty());
  syncError.reset();
  // The object comes first and counts as uploaded, then the vault file does not, and that one file
  // is enough to keep the original.
  EXPECT_EQ(discard(), "unsafe");
  EXPECT_EQ(await(real.vault->photoRecoveries()).size(), 1u);
  notUploaded.clear();
  asked.clear();
  EXPECT_EQ(discard(), "");
  EXPECT_TRUE(asked.contains(QStringLiteral("vault.pvlt")));
  EXPECT_TRUE(await(real.vault->photoRecoveries()).empty());
}

// A real vault mirrored to lighttpd over WebDAV.
class PhotoBackupRemoteTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the server has to run before its address goes into
  // the backend, and the vault supplies the namespace that the backend is wrapped in.
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    server_ = sync::testing::startLighttpd(QStringLiteral("SHA-256"), scratch_.path());
    ASSERT_TRUE(server_) << "lighttpd did not start";
    // Reports a connected, unmetered network, so the mirror does not depend on the state of the
    // machine running the test.
    network_.setSnapshotSource([] {
      engine::Value::Map map{{engine::Value(QStringLiteral("connected")), engine::Value(true)},
                             {engine::Value(QStringLiteral("metered")), engine::Value(false)}};
      return engine::makeReadyFuture(engine::Value(std::move(map)));
    });
    const QString ns = await(real_.vault->syncNamespace(QStringLiteral("webdav")));
    auto webdav = std::make_shared<sync::WebDavBackend>(sync::WebDavEndpoint{
        server_->url(), QStringLiteral("alice"), QStringLiteral("s3cret pass"), QStringLiteral("vaults")});
    auto vault = real_.vault;
    mirror_ = std::make_shared<RemoteMirror>(
        real_.vaultDir, std::make_shared<sync::NamespacedSyncBackend>(webdav, ns),
        [] { return engine::makeReadyFuture(true); }, network_,
        [vault]() -> engine::Future<bool> {
          // The vault is passed as a parameter so that the coroutine frame owns a reference to it
          // for as long as the pull runs.
          return engine::toFuture(
              [](std::shared_ptr<AppVault> v) -> QCoro::Task<bool> { co_return co_await v->pull(); }(vault));
        },
        real_.vault);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and then there is no mirror
    // yet.
    if (mirror_) mirror_->dispose();
  }

  // The server's file for a vault-relative path.
  QString remoteFile(const QString& relative) const {
    // Searches the whole server root, because the files lie below the folder and namespace given
    // to the backend. The result is empty when nothing was uploaded under that path, so callers
    // have to test it.
    QDirIterator it(server_->path(QStringLiteral("root")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(u'/' + relative)) return path;
    }
    return {};
  }
  std::string discard(const PhotoRecoveryInfo& info, bool withRound) {
    return outcomeOf(discardVerifiedPhotoOriginal(real_.vault, info, scopeOf("webdav", mirror_), withRound));
  }

  // Members are destroyed in reverse order: the mirror goes first, then the network, the server
  // and the vault it was built with, and the scratch folder the server was started in goes last.
  QTemporaryDir scratch_;
  testing::RealVault real_;
  std::unique_ptr<sync::testing::ServerProcess> server_;
  SyncNetwork network_;
  std::shared_ptr<RemoteMirror> mirror_;
};

TEST_F(PhotoBackupRemoteTest, OriginalGoesOnlyOnceTheOptimisedPhotoIsProvenOnTheServer) {
  ReplacedPhoto photo;
  photo.replace(*real_.vault);
  const QString objectPath = await(real_.vault->objectPath(photo.itemId));
  const QString objectKey = QStringLiteral("objects/") + QFileInfo(objectPath).fileName();

  // Nothing uploaded yet: no proof, the original stays.
  EXPECT_NE(discard(photo.info, false), "");
  EXPECT_EQ(await(real_.vault->photoRecoveries()).size(), 1u);

  // Uploaded, then one byte of the remote object differs: still no proof.
  await(mirror_->reconcile());
  // The round's outcome is read from lastError, as discardTask does; without this a failed upload
  // would only show up later as a confusing refusal.
  ASSERT_EQ(mirror_->lastError().value(), nullptr);
  const QString remote = remoteFile(objectKey);
  ASSERT_FALSE(remote.isEmpty());
  QFile file(remote);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  // QByteArray shares its data until one side is written to, so changing bytes below leaves this
  // copy intact.
  const QByteArray good = bytes;
  // Flips a single bit and keeps the length, so a comparison of sizes would not notice.
  bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
  // readAll left the position at the end; without the seek the changed bytes would be appended to
  // the good ones.
  file.seek(0);
  file.write(bytes);
  file.close();
  // No round is asked for, so the damaged copy is judged as it lies on the server.
  EXPECT_EQ(discard(photo.info, false), "unsafe");
  EXPECT_EQ(await(real_.vault->photoRecoveries()).size(), 1u);

  // The remote copy restored: with a round first (as after a batch) the proof
  // holds and the original goes; no temporary download folder is left.
  writeFile(remote, good);
  EXPECT_EQ(discard(photo.info, true), "");
  EXPECT_TRUE(await(real_.vault->photoRecoveries()).empty());
  EXPECT_EQ(await(real_.vault->readRange(photo.itemId, 0, 1 << 20)), photo.optimised);
  EXPECT_TRUE(
      QDir(engine::Paths::current().privateTempDir()).entryList({QStringLiteral("check-*")}, QDir::Dirs).isEmpty());
}

// Kept originals as the core lists them; discards succeed unless the item
// is listed in `refuse`.
class RecoveryListVault final : public testing::ForwardingVault {
 public:
  std::vector<PhotoRecoveryInfo> kept;
  // Answers from kept as it is at each call, so a test can edit a record between two runs.
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override { return engine::makeReadyFuture(kept); }
};

TEST(PhotoReplacementCleanup, DiscardsWhatIsProvenAndKeepsTheRestPending) {
  auto vault = std::make_shared<RecoveryListVault>();
  // Item "c" has no record here although the cleanup is given it, which adds the case of an
  // original the vault no longer lists.
  vault->kept = {{"r1", "a", 1000, 400, true},
                 {"r2", "b", 1000, 400, false},  // changed since: never discarded
                 {"r4", "d", 500, 700, true},    // larger than its original: frees nothing
                 {"r5", "e", 900, 100, true}};
  std::vector<QString> discarded;
  int changes = 0;
  bool active = true;
  auto cleanup = std::make_shared<PhotoReplacementCleanup>(
      [&] { return active; }, [&] { ++changes; },
      [&](PhotoRecoveryInfo info) -> engine::Future<void> {
        discarded.push_back(info.itemId);
        if (info.itemId == QLatin1String("e"))
          return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("offline")));
        return engine::makeReadyFuture();
      },
      std::vector<QString>{"a", "b", "c", "d", "e"}, vault);
  // Start values other than zero show that a run adds to these totals and does not reset them.
  cleanup->completed = 2;
  cleanup->freedBytes = 50;
  await(cleanup->run());

  // "b" is not discardSafe and "c" has no record, so neither reaches the discard function; "e"
  // does but fails. The three stay pending, with a failure for each. "a" and "d" raise completed
  // from 2 to 4, and freedBytes grows by 1000 - 400 = 600 for "a" and by 0 for "d", whose
  // replacement is larger.
  EXPECT_EQ(discarded, (std::vector<QString>{"a", "d", "e"}));
  EXPECT_EQ(cleanup->pending(), (std::vector<QString>{"b", "c", "e"}));
  EXPECT_EQ(cleanup->completed, 4);
  EXPECT_EQ(cleanup->freedBytes, 50 + 600);
  EXPECT_EQ(changes, 5);
  ASSERT_EQ(cleanup->failures().size(), 3u);
  EXPECT_EQ(cleanup->failures()[0].first, "b");
  EXPECT_EQ(outcomeOf(engine::makeFailedFuture<void>(cleanup->firstFailure())), "unsafe");
  EXPECT_EQ(outcomeOf(engine::makeFailedFuture<void>(cleanup->failures()[2].second)), "offline");
  EXPECT_FALSE(cleanup->running());

  // A second run tries the pending ones only; a lost active test stops it.
  discarded.clear();
  // "b" can now be discarded. The records of "a" and "d" are still listed by the vault, so leaving
  // them alone shows that the run follows the pending list and not the vault's.
  vault->kept[1].discardSafe = true;
  int asked = 0;
  active = true;
  // Active for two asks and not at the third, which is enough to discard "b" and stops the run
  // before "c" and "e", so both stay pending.
  auto stopping = std::make_shared<PhotoReplacementCleanup>([&] { return ++asked < 3; }, [] {},
                                                            [&](PhotoRecoveryInfo info) {
                                                              discarded.push_back(info.itemId);
                                                              return engine::makeReadyFuture();
                                                            },
                                                            cleanup->pending(), vault);
  await(stopping->run());
  EXPECT_EQ(discarded, (std::vector<QString>{"b"}));
  EXPECT_EQ(stopping->pending(), (std::vector<QString>{"c", "e"}));
}

TEST(PhotoReplacementCleanup, FreedBytesNeverUnderflowOrOverflow) {
  // The gain is the original's size less the replacement's, 100 - 40 = 60. With 40 and 100 an
  // unsigned subtraction would wrap to a huge number, so the result is held at 0.
  EXPECT_EQ(photoFreedBytes({"r", "i", 100, 40, true}), 60);
  EXPECT_EQ(photoFreedBytes({"r", "i", 40, 100, true}), 0);
  // The largest unsigned 64-bit size does not fit into qint64 and is cut to its maximum instead of
  // turning negative.
  EXPECT_EQ(photoFreedBytes({"r", "i", ~std::uint64_t(0), 0, true}), std::numeric_limits<qint64>::max());
  EXPECT_EQ(addFreedBytes(std::numeric_limits<qint64>::max() - 1, 5), std::numeric_limits<qint64>::max());
  // A negative running total counts as 0, so the result is 5 and not 2.
  EXPECT_EQ(addFreedBytes(-3, 5), 5);
}

}  // namespace
}  // namespace orlimar
