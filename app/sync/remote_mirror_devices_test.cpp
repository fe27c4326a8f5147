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

#include <QDateTime>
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
  const QString photoId =
      await(a.vault().importBytes(QString(), QStringLiteral("photo.jpg"), photo, 0, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::min(), 1));
  const QByteArray note("a note beside it");
  const QString noteId =
      await(a.vault().importBytes(QString(), QStringLiteral("note.txt"), note, 0, std::numeric_limits<int32_t>::min(),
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

// The last write of each field of an item, as the two devices made them
// one after the other; `ids` is the item's id and those it took with new
// content, in order.
struct FieldState {
  std::vector<QString> ids;
  QString name;
  QString folder;
  bool hidden = false;
  QString caption;
  std::int32_t latE6 = std::numeric_limits<std::int32_t>::min();
  QByteArray content;
  bool deleted = false;
  friend bool operator==(const FieldState&, const FieldState&) = default;
};

std::ostream& operator<<(std::ostream& out, const FieldState& f) {
  if (f.deleted) return out << "deleted";
  return out << "'" << f.name.toStdString() << "' in '" << f.folder.toStdString() << "'" << (f.hidden ? " hidden" : "")
             << " caption '" << f.caption.toStdString() << "' lat " << f.latE6 << " content '"
             << f.content.left(24).toStdString() << "'";
}

// What `vault` shows of an item: its newest id that is live there, with
// every field, and whether older ids of it are still listed.
FieldState shownOn(AppVault& vault, const FieldState& expected) {
  FieldState shown;
  shown.ids = expected.ids;
  shown.deleted = true;
  std::map<QString, std::pair<QString, VaultItem>> listed;
  testing::walkVault(vault, [&](const QString& parent, const VaultItem& item) { listed[item.id] = {parent, item}; });
  int live = 0;
  for (const QString& id : expected.ids) {
    const auto it = listed.find(id);
    if (it == listed.end()) continue;
    ++live;
    const VaultItem& item = it->second.second;
    shown.deleted = false;
    shown.name = item.name;
    shown.folder = it->second.first;
    shown.hidden = item.hiddenMark.value_or(false);
    shown.caption = item.caption;
    shown.latE6 = item.latE6;
    shown.content = await(vault.readImage(id));
    // Only the newest id may be live, and only once.
    if (id != expected.ids.back() || live > 1) shown.name = "stale id " + id;
  }
  return shown;
}

// A clock tick between two writes: a later write then carries a later stamp
// on either device, so that the order of the writes here is the order of the
// merge.
void nextMillisecond() {
  static qint64 last = 0;
  while (QDateTime::currentMSecsSinceEpoch() <= last) {}
  last = QDateTime::currentMSecsSinceEpoch();
}

class MirrorFieldsTest : public MirrorDevicesTest {
 protected:
  // Two installations of one new vault with the given folders, both synced.
  void twoDevices(const QStringList& folderNames) {
    a_ = std::make_unique<Device>(root_.filePath("a"), root_.filePath("state-a"), 21, server_->url(), network_);
    b_ = std::make_unique<Device>(root_.filePath("b"), root_.filePath("state-b"), 22, server_->url(), network_);
    a_->open(kFirstPassword, /*create=*/true);
    folders_ = {QString()};
    for (const QString& name : folderNames) folders_.push_back(await(a_->vault().createFolder(QString(), name)));
  }
  // `count` text items made on A in the root, "<stem> <i>.txt".
  std::vector<FieldState> startItems(int count, const QString& stem) {
    std::vector<FieldState> items;
    for (int i = 0; i < count; ++i) {
      FieldState f;
      f.name = QStringLiteral("%1 %2.txt").arg(stem).arg(i);
      f.content = "first text " + QByteArray::number(i);
      f.ids = {import(*a_, QString(), f.name, f.content)};
      items.push_back(f);
    }
    return items;
  }
  void joinB() {
    ASSERT_EQ(a_->round(), "");
    copySyncFiles(a_->folder(), b_->folder());
    b_->open(kFirstPassword);
    ASSERT_EQ(b_->round(), "");
  }
  QString import(Device& device, const QString& folder, const QString& name, const QByteArray& content) {
    nextMillisecond();
    return await(device.vault().importBytes(folder, name, content, 0, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::min(), 6));
  }
  // Rounds on both until neither changes any more (each a new start, as
  // in the test above).
  void settle() {
    std::vector<CatalogEntry> before;
    int quiet = 0;
    QStringList errors;
    for (int pass = 0; pass < 10 && quiet < 2; ++pass) {
      bool failed = false;
      for (Device* device : {a_.get(), b_.get()}) {
        device->newMirror();
        const QString error = device->round();
        if (!error.isEmpty()) errors << error;
        failed = failed || !error.isEmpty();
      }
      const std::vector<CatalogEntry> now = catalogOf(a_->vault());
      quiet = (!failed && now == catalogOf(b_->vault()) && now == before) ? quiet + 1 : 0;
      before = now;
    }
    ASSERT_EQ(quiet, 2) << "the devices did not settle: " << errors.join(" / ").toStdString();
  }
  void expectOnBoth(const std::vector<FieldState>& items) {
    for (Device* device : {a_.get(), b_.get()}) {
      for (const FieldState& expected : items) {
        const FieldState shown = shownOn(device->vault(), expected);
        const char* where = device == a_.get() ? "device a, " : "device b, ";
        if (expected.deleted)
          EXPECT_TRUE(shown.deleted) << where << expected.ids.front().toStdString() << " came back: " << shown;
        else
          EXPECT_EQ(shown, expected) << where << expected.ids.front().toStdString();
      }
    }
  }

  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
  std::vector<QString> folders_;
};

// While the server is down, A renames, moves, hides, captions and deletes
// documents and B gives some of the same documents new text, adds one and
// renames others; once the server is back, both hold every change.
TEST_F(MirrorFieldsTest, ChangesMadeWhileTheServerIsDownAllSurvive) {
  twoDevices({QStringLiteral("Letters")});
  std::vector<FieldState> docs = startItems(6, QStringLiteral("doc"));
  joinB();
  ASSERT_FALSE(HasFatalFailure());

  server_->stop();
  AppVault& a = a_->vault();
  AppVault& b = b_->vault();
  const auto newText = [&](FieldState& d, const QByteArray& text) {
    nextMillisecond();
    d.ids.push_back(await(b.replaceBytes(d.ids.front(), text)));
    d.content = text;
  };
  nextMillisecond();
  await(a.rename(docs[0].ids[0], QStringLiteral("renamed on a.txt")));
  docs[0].name = QStringLiteral("renamed on a.txt");
  newText(docs[0], "text of b, 0");
  nextMillisecond();
  ASSERT_TRUE(await(a.moveWithOrigin(docs[1].ids[0], folders_[1], std::nullopt)));
  docs[1].folder = folders_[1];
  newText(docs[1], "text of b, 1");
  nextMillisecond();
  await(a.setHidden({docs[2].ids[0]}, true));
  docs[2].hidden = true;
  newText(docs[2], "text of b, 2");
  nextMillisecond();
  await(a.setCaption(docs[3].ids[0], QStringLiteral("from a")));
  docs[3].caption = QStringLiteral("from a");
  nextMillisecond();
  await(b.setGeo(docs[3].ids[0], 48000000, 11000000));
  docs[3].latE6 = 48000000;
  newText(docs[3], "text of b, 3");
  nextMillisecond();
  await(a.delete_(docs[4].ids[0]));
  docs[4].deleted = true;
  nextMillisecond();
  await(b.rename(docs[5].ids[0], QStringLiteral("renamed on b.txt")));
  docs[5].name = QStringLiteral("renamed on b.txt");
  FieldState added;
  added.name = QStringLiteral("added on b.txt");
  added.content = "new on b";
  added.ids = {import(*b_, QString(), added.name, added.content)};
  docs.push_back(added);
  // Rounds fail while the server is down.
  EXPECT_NE(a_->round(), "");
  EXPECT_NE(b_->round(), "");

  ASSERT_TRUE(server_->start(server_->process().program(), server_->process().arguments(), server_->port()));
  settle();
  ASSERT_FALSE(HasFatalFailure());
  expectOnBoth(docs);
  EXPECT_EQ(catalogOf(a), catalogOf(b));
}

// Random writes of every field (name, folder, hidden mark, caption, place,
// content) and deletions on two devices over the same server, with rounds
// now and then; once settled, each item shows the last write of each of its
// fields on both, whichever device made it. Fixed seeds.
TEST_F(MirrorFieldsTest, EachFieldKeepsItsLastWrite) {
  for (const std::uint32_t seed : {7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&rng](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    twoDevices({QStringLiteral("one"), QStringLiteral("two")});
    std::vector<FieldState> items = startItems(5, QStringLiteral("item"));
    joinB();
    ASSERT_FALSE(HasFatalFailure());
    Device* devices[] = {a_.get(), b_.get()};
    int counter = 0;
    for (int op = 0; op < 80; ++op) {
      Device& device = *devices[pick(2)];
      AppVault& vault = device.vault();
      if (pick(8) == 0) {
        ASSERT_EQ(device.round(), "");
        continue;
      }
      FieldState& item = items[pick(int(items.size()))];
      if (item.deleted) continue;
      // The item as this device holds it: its newest id that is live here.
      QString id;
      for (auto it = item.ids.rbegin(); it != item.ids.rend() && id.isEmpty(); ++it) {
        if (await(vault.getMany({*it})).size() == 1) id = *it;
      }
      if (id.isEmpty()) continue;  // not arrived yet
      const QString text = QString::number(++counter);
      nextMillisecond();
      switch (pick(7)) {
        case 0:
          await(vault.rename(id, "name " + text + ".txt"));
          item.name = "name " + text + ".txt";
          break;
        case 1: {
          const QString folder = folders_[pick(int(folders_.size()))];
          if (await(vault.moveWithOrigin(id, folder, std::nullopt))) item.folder = folder;
          break;
        }
        case 2:
          item.hidden = pick(2) == 0;
          await(vault.setHidden({id}, item.hidden));
          break;
        case 3:
          item.caption = "caption " + text;
          await(vault.setCaption(id, item.caption));
          break;
        case 4:
          item.latE6 = 1000 * counter;
          await(vault.setGeo(id, item.latE6, 2000));
          break;
        case 5:
          // New content only from the item's newest id (two devices that
          // both give it new content keep both).
          if (id != item.ids.back()) break;
          item.content = "content " + text.toUtf8();
          item.ids.push_back(await(vault.replaceBytes(id, item.content)));
          break;
        default:
          if (pick(4) == 0) {
            await(vault.delete_(id));
            item.deleted = true;
          }
          break;
      }
      if (HasFailure()) return;
    }
    settle();
    ASSERT_FALSE(HasFatalFailure());
    expectOnBoth(items);
    // Both reopen (from their compacted logs) and still agree.
    for (Device* device : devices) {
      device->close();
      device->open(kFirstPassword);
    }
    expectOnBoth(items);
    a_.reset();
    b_.reset();
    server_.reset();
    server_ = sync::testing::startLighttpd(QStringLiteral("SHA-256"), root_.path());
    ASSERT_TRUE(server_);
    QDir(root_.filePath("a")).removeRecursively();
    QDir(root_.filePath("b")).removeRecursively();
    QDir(root_.filePath("state-a")).removeRecursively();
    QDir(root_.filePath("state-b")).removeRecursively();
  }
}

}  // namespace
}  // namespace orlimar
