// Two installations of one vault, each with its own folder and device
// identity, joined through a real WebDAV server (lighttpd on loopback) by
// their remote mirrors. Random writes on both sides (imports, renames,
// moves, deletes, hides, a password change, compactions at reopen) run
// while rounds run, and mirrors are cut off in the middle of rounds. Once
// both sides have settled, their catalogs are equal, every item that either
// side acknowledged and nobody deleted reads back its content, deleted
// items stay deleted, and each name, folder and hidden mark is one the
// merge order allows (SyncDevicesOracle). Writes are refused only for the
// reasons the oracle allows.
//
// The run is seeded; ORLIMAR_MIRROR_SEED repeats one.
#include <gtest/gtest.h>

#include "engine/channels/value.h"
#include "sync/remote_mirror.h"
#include "sync/sync_devices_oracle.h"
#include "sync/sync_migration.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <iostream>
#include <map>
#include <random>

namespace orlimar {
namespace {

using testing::await;

const QString kFirstPassword = QStringLiteral("first pass");
const QString kSecondPassword = QStringLiteral("second pass");

QCoro::Task<bool> pullApplied(std::shared_ptr<AppVault> vault) {
  co_await vault->pull();
  co_return true;
}

// A scratch folder on a memory file system where there is one: both vaults
// and the server write thousands of small files, each synced to disk.
QString scratchParent() {
  return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QString();
}

struct CatalogEntry {
  QString id;
  QString parent;
  QString name;
  bool isFolder;
  bool hidden;
  std::uint64_t size;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

std::ostream& operator<<(std::ostream& out, const CatalogEntry& e) {
  return out << e.id.toStdString() << " in '" << e.parent.toStdString() << "' '" << e.name.toStdString() << "'"
             << (e.hidden ? " hidden" : "") << " " << e.size;
}

std::vector<CatalogEntry> catalogOf(AppVault& vault) {
  std::vector<CatalogEntry> out;
  testing::walkVault(vault, [&](const QString& parent, const VaultItem& item) {
    out.push_back({item.id, parent, item.name, item.isFolder, item.hiddenMark.value_or(false), item.size});
  });
  std::sort(out.begin(), out.end(), [](const CatalogEntry& a, const CatalogEntry& b) { return a.id < b.id; });
  return out;
}

// One installation: its folder, state folder, device id, open vault and
// running mirror.
class Device {
 public:
  Device(QString folder, QString state, std::uint64_t id, const QString& serverUrl, SyncNetwork& network)
      : folder_(std::move(folder)), state_(std::move(state)), id_(id), url_(serverUrl), network_(network) {
    QDir().mkpath(state_);
  }
  ~Device() { close(); }

  void open(const QString& password, bool create = false) {
    vault_ = await(AppVault::open(folder_, password, id_, state_,
                                  create ? std::optional<uint32_t>(1u) : std::optional<uint32_t>()));
    ns_ = await(vault_->syncNamespace(QStringLiteral("webdav")));
    newMirror();
  }
  void close() {
    if (mirror_) mirror_->dispose();
    mirror_.reset();
    if (vault_) {
      await(vault_->close());
      vault_->dispose();
    }
    vault_.reset();
  }
  // A mirror as a new start makes it (it settles the metadata in its first
  // round).
  void newMirror() {
    if (mirror_) mirror_->dispose();
    auto webdav = std::make_shared<sync::WebDavBackend>(
        sync::WebDavEndpoint{url_, QStringLiteral("alice"), QStringLiteral("s3cret pass"), QStringLiteral("vaults")});
    auto vault = vault_;
    mirror_ = std::make_shared<RemoteMirror>(
        folder_, std::make_shared<sync::NamespacedSyncBackend>(webdav, ns_),
        [] { return engine::makeReadyFuture(true); }, network_,
        [vault] { return engine::toFuture(pullApplied(vault)); }, vault_);
  }
  // Runs a round to its end; its error text ("" when it succeeded).
  QString round() {
    const engine::Future<void> done = mirror_->reconcile();
    if (!testsupport::waitUntil([&] { return done.isFinished(); }, std::chrono::seconds(120))) {
      const SyncWorkProgress p = mirror_->progress().value();
      const auto up = mirror_->uploadProgress().value();
      return QStringLiteral("round did not end: %1 %2/%3 up %4/%5")
          .arg(syncStageText(p.stage()))
          .arg(p.done())
          .arg(p.total())
          .arg(up ? up->sent : -1)
          .arg(up ? up->size : -1);
    }
    return errorText();
  }
  QString errorText() const {
    const std::exception_ptr error = mirror_->lastError().value();
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return QStringLiteral("?");
  }

  AppVault& vault() { return *vault_; }
  RemoteMirror& mirror() { return *mirror_; }
  const QString& folder() const { return folder_; }

 private:
  QString folder_;
  QString state_;
  std::uint64_t id_;
  QString url_;
  SyncNetwork& network_;
  QString ns_;
  std::shared_ptr<AppVault> vault_;
  std::shared_ptr<RemoteMirror> mirror_;
};

// The files of a vault folder that take part in sync, copied to another
// folder (the first download of a vault onto a second installation).
void copySyncFiles(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString file = it.next();
    const QString relative = QDir(from).relativeFilePath(file);
    if (!isSyncRelativePath(relative)) continue;
    QDir().mkpath(QFileInfo(to + "/" + relative).path());
    QFile::copy(file, to + "/" + relative);
  }
}

class MirrorDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bringUpNativeLibrary();
    ASSERT_TRUE(root_.isValid());
    // Every upload opens connections that lighttpd keeps half-closed for a
    // while; thousands of uploads in a few seconds pass its default limit.
    server_ = sync::testing::startLighttpd(
        QStringLiteral("SHA-256"), root_.path(),
        QStringLiteral("server.max-fds = 16384\nserver.max-connections = 15000\nserver.max-keep-alive-requests = 0\n"));
    ASSERT_TRUE(server_) << "lighttpd did not start";
    network_.setSnapshotSource([] {
      engine::Value::Map map;
      map.emplace_back(engine::Value(QStringLiteral("connected")), engine::Value(true));
      map.emplace_back(engine::Value(QStringLiteral("metered")), engine::Value(false));
      return engine::makeReadyFuture(engine::Value(std::move(map)));
    });
  }

  QTemporaryDir root_{scratchParent().isEmpty() ? QDir::tempPath() + "/orlimar-mirror-XXXXXX"
                                                : scratchParent() + "/orlimar-mirror-XXXXXX"};
  std::unique_ptr<sync::testing::ServerProcess> server_;
  SyncNetwork network_;
};

TEST_F(MirrorDevicesTest, RandomWritesOnTwoDevicesConverge) {
  std::uint32_t seed = std::random_device{}();
  if (const QByteArray fixed = qgetenv("ORLIMAR_MIRROR_SEED"); !fixed.isEmpty()) seed = fixed.toUInt();
  std::cout << "mirror devices seed " << seed << " (ORLIMAR_MIRROR_SEED repeats it)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&rng](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

  const QString url = server_->url();
  std::vector<std::unique_ptr<Device>> devices;
  devices.push_back(std::make_unique<Device>(root_.filePath("a"), root_.filePath("state-a"), 11, url, network_));
  devices.push_back(std::make_unique<Device>(root_.filePath("b"), root_.filePath("state-b"), 12, url, network_));
  Device& a = *devices[0];
  Device& b = *devices[1];
  a.open(kFirstPassword, /*create=*/true);
  std::vector<QString> folders{QString()};
  for (int i = 0; i < 3; ++i)
    folders.push_back(await(a.vault().createFolder(QString(), QStringLiteral("folder %1").arg(i))));
  ASSERT_EQ(a.round(), "");
  copySyncFiles(a.folder(), b.folder());
  b.open(kFirstPassword);
  ASSERT_EQ(b.round(), "");

  testing::SyncDevicesOracle oracle("seed " + std::to_string(seed));
  std::map<QString, QByteArray> ledger;  // acknowledged and not deleted: id -> content
  std::vector<QString> ids;
  const auto anyId = [&]() -> QString { return ids.empty() ? QString() : ids[pick(int(ids.size()))]; };
  const auto forget = [&](const QString& id) {
    ledger.erase(id);
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  };
  QString password = kFirstPassword;
  std::vector<QString> passwords{kFirstPassword, kFirstPassword};
  int counter = 0;
  const int operations = qEnvironmentVariableIntValue("ORLIMAR_MIRROR_OPS") > 0
                             ? qEnvironmentVariableIntValue("ORLIMAR_MIRROR_OPS")
                             : 2000;
  const int passwordChangeAt = pick(operations / 2) + operations / 4;

  for (int op = 0; op < operations; ++op) {
    const int n = pick(2);
    Device& device = *devices[n];
    AppVault& vault = device.vault();
    // Rounds run while the writes go on, and now and then a mirror is cut
    // off in the middle of one (as a relock or a restart would).
    if (pick(6) == 0 && !device.mirror().isRunning()) (void)device.mirror().reconcile();
    if (pick(60) == 0 && device.mirror().isRunning()) device.newMirror();
    const QString id = anyId();
    QString folder;
    try {
      if (op == passwordChangeAt) {
        await(vault.changePassword(passwords[n], kSecondPassword));
        passwords[n] = kSecondPassword;
        password = kSecondPassword;
        continue;
      }
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          QByteArray content(64 + pick(3000), char('a' + counter % 26));
          content.prepend(QByteArray::number(++counter) + ":");
          folder = folders[pick(int(folders.size()))];
          const QString name = QStringLiteral("photo %1.jpg").arg(counter);
          const QString added = await(vault.importBytes(folder, name, content, 0, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::min(), 1));
          ledger[added] = content;
          ids.push_back(added);
          oracle.created(n, added, name, folder);
          break;
        }
        case 3:
        case 4:
          if (!id.isEmpty()) {
            oracle.attempt(n, id, QString());
            const QString name = QStringLiteral("renamed %1.jpg").arg(++counter);
            await(vault.rename(id, name));
            oracle.wrote(n, id, testing::SyncDevicesOracle::Name, name, true);
          }
          break;
        case 5:
          if (!id.isEmpty()) {
            folder = folders[pick(int(folders.size()))];
            oracle.attempt(n, id, folder);
            if (await(vault.moveWithOrigin(id, folder, std::nullopt)))
              oracle.wrote(n, id, testing::SyncDevicesOracle::Folder, folder, true);
          }
          break;
        case 6:
          if (!id.isEmpty()) {
            const bool held = testing::SyncDevicesOracle::holds(vault, id);
            await(vault.delete_(id));
            oracle.deleted(id, held);
            forget(id);
          }
          break;
        case 7:
        case 8:
          if (!id.isEmpty()) {
            const bool hidden = pick(2) == 0;
            const bool held = testing::SyncDevicesOracle::holds(vault, id);
            await(vault.setHidden({id}, hidden));
            oracle.wrote(n, id, testing::SyncDevicesOracle::Hidden, testing::SyncDevicesOracle::hiddenValue(hidden),
                         held);
          }
          break;
        case 9:
          // A reopen: the vault compacts its log when it has grown, and the
          // unlock starts a new mirror.
          if (pick(8) == 0) {
            device.close();
            // Once the device adopted the other's password change, only
            // the new password opens it.
            try {
              device.open(passwords[n]);
            } catch (const NativeCallException&) {
              device.open(password);
              passwords[n] = password;
            }
          }
          break;
      }
    } catch (const std::exception& e) {
      oracle.refused(n, id, folder, e);
    }
    if (HasFailure()) return;
  }
  // Only writes of items the other device made or somebody deleted (or
  // into folders the other device made) may be refused.
  std::cout << "writes the core refused: " << oracle.refusedCount() << " of " << oracle.refusableCount()
            << " that could be" << std::endl;
  EXPECT_LE(oracle.refusedCount(), oracle.refusableCount());

  // Settle: rounds until neither side changes any more. Each pass is a new
  // start on both, as if minutes passed, so the metadata is settled too. A
  // round may still fail while the other side's cut-off round deletes what
  // it listed; only the quiet passes at the end must succeed.
  for (auto& device : devices) device->newMirror();
  std::vector<CatalogEntry> before;
  int quiet = 0;
  QStringList errors;
  for (int pass = 0; pass < 12 && quiet < 2; ++pass) {
    bool failed = false;
    for (auto& device : devices) {
      device->newMirror();
      const QString error = device->round();
      if (!error.isEmpty()) errors << error;
      failed = failed || !error.isEmpty();
    }
    const std::vector<CatalogEntry> now = catalogOf(a.vault());
    quiet = (!failed && now == catalogOf(b.vault()) && now == before) ? quiet + 1 : 0;
    before = now;
  }
  ASSERT_EQ(quiet, 2) << "the devices did not settle: " << errors.join(" / ").toStdString();

  // Both unlock with the password set on one of them, and agree.
  for (auto& device : devices) {
    device->close();
    device->open(password);
  }
  const std::vector<CatalogEntry> catalogA = catalogOf(a.vault());
  const std::vector<CatalogEntry> catalogB = catalogOf(b.vault());
  EXPECT_EQ(catalogA, catalogB);
  oracle.expectSettled(a.vault(), "device a");
  oracle.expectSettled(b.vault(), "device b");
  for (const auto& [id, content] : ledger) {
    for (auto& device : devices) {
      ASSERT_EQ(await(device->vault().getMany({id})).size(), 1u) << "lost " << id.toStdString();
      EXPECT_EQ(await(device->vault().readImage(id)), content) << id.toStdString();
    }
  }
  // The reopens compacted the logs, and the mirrors carried the snapshots
  // over and deleted what their plans released.
  int snapshots = 0;
  QDirIterator remote(server_->path(QStringLiteral("root")), QDir::Files, QDirIterator::Subdirectories);
  while (remote.hasNext()) snapshots += remote.next().endsWith(QLatin1String(".snap")) ? 1 : 0;
  EXPECT_GE(snapshots, 1);
  std::cout << "snapshots on the server: " << snapshots << ", items acknowledged and kept: " << ledger.size()
            << ", catalog entries: " << catalogA.size() << std::endl;
}

QByteArray bytesOf(const QString& file) {
  QFile read(file);
  return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
}

// One byte flipped in an object on the server: the joining device refuses
// it (twice fetched, same bytes), reports damage instead of "synced" and
// removes the damaged copy; the device that holds an intact copy sends it
// again, and the joined device then gets the good one.
TEST_F(MirrorDevicesTest, ADamagedObjectOnTheServerIsRefusedAndHealedFromTheIntactCopy) {
  const QString url = server_->url();
  Device a(root_.filePath("a"), root_.filePath("state-a"), 21, url, network_);
  Device b(root_.filePath("b"), root_.filePath("state-b"), 22, url, network_);
  a.open(kFirstPassword, /*create=*/true);
  QByteArray photo(200'000, 'p');  // four chunks
  for (int i = 0; i < photo.size(); ++i) photo[i] = char('a' + (i * 7) % 26);
  const QString photoId = await(a.vault().importBytes(QString(), QStringLiteral("photo.jpg"), photo, 0,
                                                      std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::min(), 1));
  const QByteArray note("a note beside it");
  const QString noteId = await(a.vault().importBytes(QString(), QStringLiteral("note.txt"), note, 0,
                                                     std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::min(), 1));
  ASSERT_EQ(a.round(), "");
  const QString relative = QStringLiteral("objects/") + QFileInfo(await(a.vault().objectPath(photoId))).fileName();
  const QByteArray good = bytesOf(a.folder() + "/" + relative);
  ASSERT_FALSE(good.isEmpty());
  const QString ns = await(a.vault().syncNamespace(QStringLiteral("webdav")));
  const QString onServer = server_->path(QStringLiteral("root")) + "/vaults/" + ns + "/" + relative;
  {
    QFile file(onServer);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << onServer.toStdString();
    QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes, good);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    file.seek(0);
    file.write(bytes);
  }

  // The second installation joins: the join's download, then its unlock.
  auto webdav = std::make_shared<sync::WebDavBackend>(
      sync::WebDavEndpoint{url, QStringLiteral("alice"), QStringLiteral("s3cret pass"), QStringLiteral("vaults")});
  await(downloadRemoteVault(RemoteVault{webdav, ns}, b.folder(), [] { return true; }));
  webdav->close();
  b.open(kFirstPassword);
  // Whenever b reports success, it holds no damaged copy.
  QStringList shownSyncedWhileDamaged;
  const auto watch = [&] {
    return b.mirror().lastSuccess().listen([&](const std::optional<QDateTime>& when) {
      const QString mine = b.folder() + "/" + relative;
      if (when && QFileInfo::exists(mine) && bytesOf(mine) != good) shownSyncedWhileDamaged << relative;
    });
  };
  auto watching = watch();

  const QString damage = QString::fromUtf8(sync::SyncDataDamaged().what());
  EXPECT_EQ(b.round().toStdString(), damage.toStdString());
  EXPECT_FALSE(QFileInfo::exists(b.folder() + "/" + relative));
  EXPECT_FALSE(b.mirror().lastSuccess().value().has_value());
  EXPECT_TRUE(b.mirror().progress().value().failed());
  EXPECT_EQ(await(b.vault().readImage(noteId)), note);  // the rest of the vault came down
  EXPECT_FALSE(QFileInfo::exists(onServer));            // the damaged copy went

  EXPECT_EQ(a.round(), "");  // a still holds the intact copy and sends it again
  EXPECT_EQ(bytesOf(onServer), good);
  EXPECT_EQ(b.round(), "");
  EXPECT_EQ(bytesOf(b.folder() + "/" + relative), good);
  EXPECT_EQ(await(b.vault().readImage(photoId)), photo);
  EXPECT_EQ(a.round(), "");
  EXPECT_EQ(bytesOf(a.folder() + "/" + relative), good);
  EXPECT_TRUE(b.mirror().lastSuccess().value().has_value());
  EXPECT_TRUE(shownSyncedWhileDamaged.isEmpty()) << shownSyncedWhileDamaged.join(", ").toStdString();
}

}  // namespace
}  // namespace orlimar
