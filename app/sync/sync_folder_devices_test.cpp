// Two installations of one vault whose folders a folder-sync tool keeps in
// step through a shared folder (cp copies new and newer files both ways and
// deletions are carried over, as such a tool does). Each installation runs
// its sync controller on its own folder. Random writes on both sides
// (imports, renames, moves, deletes, hides, a password change, reopening
// with its compaction) run between and during copies and pulls. Once both
// sides have settled, their catalogs are equal, every item that either side
// acknowledged and nobody deleted reads back its content on both, deleted
// items stay deleted, and each name, folder and hidden mark is one the merge
// order allows (SyncDevicesOracle). Writes are refused only for the reasons
// the oracle allows.
//
// The run is seeded; ORLIMAR_FOLDER_SYNC_SEED repeats one.
#include <gtest/gtest.h>

#include "engine/testkit/fake_clock.h"
#include "support/wait_until.h"
#include "sync/sync_controller.h"
#include "sync/sync_devices_oracle.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_errors.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <iostream>
#include <map>
#include <random>
#include <set>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;

int operationCount() {
  const char* fixed = std::getenv("ORLIMAR_FOLDER_SYNC_OPERATIONS");
  return fixed ? std::atoi(fixed) : 2000;
}

// Regular files below a folder, relative, sorted.
std::set<QString> filesBelow(const QString& folder) {
  std::set<QString> out;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) out.insert(it.next().mid(folder.size() + 1));
  return out;
}

// The folder-sync tool's state for one side: the files both places held
// after its last run, which tells a deletion from a file not yet copied.
struct SyncToolArchive {
  std::set<QString> common;
};

void copyNewer(const QString& from, const QString& to) {
  QDir().mkpath(to);
  QProcess cp;
  cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("-u"), from + QStringLiteral("/."), to});
  ASSERT_TRUE(cp.waitForFinished(60'000));
  // A file that vanished while it was copied is the next run's business.
  if (cp.exitCode() != 0 && !cp.readAllStandardError().contains("No such file")) ADD_FAILURE() << "cp failed";
}

// One run of the tool between a device's folder and the shared one.
void runSyncTool(const QString& local, const QString& shared, SyncToolArchive& archive) {
  const std::set<QString> here = filesBelow(local);
  const std::set<QString> there = filesBelow(shared);
  for (const QString& path : archive.common) {
    const bool inHere = here.count(path) != 0;
    const bool inThere = there.count(path) != 0;
    if (!inHere && inThere) QFile::remove(shared + QLatin1Char('/') + path);
    if (inHere && !inThere) QFile::remove(local + QLatin1Char('/') + path);
  }
  copyNewer(local, shared);
  copyNewer(shared, local);
  const std::set<QString> after = filesBelow(local);
  const std::set<QString> shown = filesBelow(shared);
  archive.common.clear();
  std::set_intersection(after.begin(), after.end(), shown.begin(), shown.end(),
                        std::inserter(archive.common, archive.common.end()));
}

struct Entry {
  QString parent;
  QString name;
  bool isFolder = false;
  bool hidden = false;
  std::uint64_t size = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Catalog = std::map<QString, Entry>;

Catalog catalogOf(AppVault& vault) {
  Catalog out;
  std::vector<QString> pending{QString()};
  while (!pending.empty()) {
    const QString parent = pending.back();
    pending.pop_back();
    const std::vector<VaultItem> children = await(vault.listVisible(parent, 1));
    for (const VaultItem& item : children) {
      if (item.isFolder) pending.push_back(item.id);
      out[item.id] = Entry{parent, item.name, item.isFolder, item.hidden.value_or(false), item.size};
    }
  }
  return out;
}

struct Installation {
  QString root;
  QString state;
  std::uint64_t deviceId = 0;
  std::shared_ptr<AppVault> vault;
  std::shared_ptr<SyncController> controller;
  SyncToolArchive archive;

  void startController(SyncNetwork& network, engine::Clock& clock) {
    controller =
        SyncController::create(vault, root, QStringLiteral("folder"), &network, defaultSyncControllerPorts(), clock);
    controller->start();
  }
  void stop() {
    if (controller) controller->dispose();
    controller.reset();
    if (vault) {
      await(vault->close());
      vault->dispose();
    }
    vault.reset();
  }
};

// On a memory file system where there is one: both vaults write thousands
// of small files, each synced to disk.
QString scratchTemplate() {
  const QString parent =
      QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
  return parent + QStringLiteral("/orlimar-folder-sync-XXXXXX");
}

TEST(SyncFolderDevices, ConvergeThroughACopyingToolWithNothingLost) {
  testing::bringUpNativeLibrary();
  const char* fixed = std::getenv("ORLIMAR_FOLDER_SYNC_SEED");
  const std::uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::cout << "folder sync seed " << seed << " (ORLIMAR_FOLDER_SYNC_SEED)" << std::endl;
  std::mt19937_64 random(seed);
  const int kOperations = operationCount();
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  QTemporaryDir tmp(scratchTemplate());
  ASSERT_TRUE(tmp.isValid());
  const QString shared = tmp.filePath(QStringLiteral("shared"));
  engine::FakeClock clock;
  SyncNetwork network;
  QString password = QStringLiteral("first pass");
  const QString nextPassword = QStringLiteral("second pass");
  bool passwordChanged = false;

  std::array<Installation, 2> devices;
  for (int i = 0; i < 2; ++i) {
    Installation& d = devices[i];
    d.root = tmp.filePath(QStringLiteral("device%1/orlimar_vault").arg(i));
    d.state = tmp.filePath(QStringLiteral("device%1/state").arg(i));
    d.deviceId = 1000 + 77 * i;
    QDir().mkpath(d.state);
  }
  devices[0].vault = await(AppVault::open(devices[0].root, password, devices[0].deviceId, devices[0].state, 1u));
  runSyncTool(devices[0].root, shared, devices[0].archive);
  runSyncTool(devices[1].root, shared, devices[1].archive);
  devices[1].vault = await(AppVault::open(devices[1].root, password, devices[1].deviceId, devices[1].state, {}));
  for (Installation& d : devices) d.startController(network, clock);

  testing::SyncDevicesOracle oracle("seed " + std::to_string(seed));
  std::map<QString, QByteArray> acknowledged;  // item id -> content
  std::set<QString> deleted;
  std::vector<QString> folders{QString()};
  std::vector<QString> items;
  auto pick = [&](const std::vector<QString>& from) { return from[random() % from.size()]; };

  auto reopen = [&](Installation& d) {
    d.stop();
    // Whichever password this copy of the vault file still carries.
    for (const QString& candidate : {password, QStringLiteral("first pass")}) {
      try {
        d.vault = await(AppVault::open(d.root, candidate, d.deviceId, d.state, {}));
        break;
      } catch (...) {}
    }
    ASSERT_TRUE(d.vault) << "the vault does not open again";
    d.startController(network, clock);
  };

  for (int op = 0; op < kOperations; ++op) {
    const int n = static_cast<int>(random() % 2);
    Installation& d = devices[n];
    const int roll = static_cast<int>(random() % 100);
    QString id;
    QString folder;
    try {
      if (roll < 30 || items.empty()) {
        QByteArray bytes(static_cast<int>(16 + random() % 3000), Qt::Uninitialized);
        for (char& c : bytes) c = static_cast<char>(random());
        const QString name = QStringLiteral("item-%1.bin").arg(op);
        folder = pick(folders);
        // Sometimes the tool copies while the write is in flight.
        engine::Future<QString> importing =
            d.vault->importBytes(folder, name, bytes, 1000 + op, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::min(), 0);
        if (chance(10)) runSyncTool(d.root, shared, d.archive);
        oracle.attempt(n, QString(), folder);
        const QString added = await(importing);
        acknowledged[added] = bytes;
        items.push_back(added);
        oracle.created(n, added, name, folder);
      } else if (roll < 42) {
        id = pick(items);
        oracle.attempt(n, id, QString());
        const QString name = QStringLiteral("renamed-%1.bin").arg(op);
        await(d.vault->rename(id, name));
        oracle.wrote(n, id, testing::SyncDevicesOracle::Name, name, true);
      } else if (roll < 50) {
        if (chance(30) || folders.size() < 2) {
          folders.push_back(await(d.vault->createFolder(QString(), QStringLiteral("folder-%1").arg(op))));
          oracle.folderCreated(n, folders.back());
        } else {
          id = pick(items);
          folder = pick(folders);
          oracle.attempt(n, id, folder);
          if (await(d.vault->moveWithOrigin(id, folder, std::nullopt)))
            oracle.wrote(n, id, testing::SyncDevicesOracle::Folder, folder, true);
        }
      } else if (roll < 56) {
        id = pick(items);
        const bool held = testing::SyncDevicesOracle::holds(*d.vault, id);
        await(d.vault->delete_(id));
        oracle.deleted(id, held);
        deleted.insert(id);
      } else if (roll < 64) {
        id = pick(items);
        const bool hidden = chance(50);
        const bool held = testing::SyncDevicesOracle::holds(*d.vault, id);
        await(d.vault->setHidden({id}, hidden));
        oracle.wrote(n, id, testing::SyncDevicesOracle::Hidden, testing::SyncDevicesOracle::hiddenValue(hidden), held);
      } else if (roll < 80) {
        runSyncTool(d.root, shared, d.archive);
      } else if (roll < 92) {
        clock.advance(400ms);  // debounced pulls start and run alongside what follows
      } else if (roll < 99) {
        (void)d.controller->pull();
      } else if (!passwordChanged && op > kOperations / 3) {
        await(d.vault->changePassword(password, nextPassword));
        password = nextPassword;
        passwordChanged = true;
      } else {
        reopen(d);
      }
    } catch (const std::exception& e) {
      oracle.refused(n, id, folder, e);
    }
    if (HasFailure()) return;
  }
  std::cout << "operations " << kOperations << ", acknowledged imports " << acknowledged.size() << ", deleted "
            << deleted.size() << ", refused " << oracle.refusedCount() << " of " << oracle.refusableCount()
            << " that could be" << std::endl;
  // Only writes of items the other side made or somebody deleted, or into
  // folders the other side made, may be refused.
  EXPECT_LE(oracle.refusedCount(), oracle.refusableCount()) << "seed " << seed;

  // Settle: the tool runs on both sides until the folders agree; then the
  // controllers alone, woken by the watch, bring both catalogs level.
  for (int round = 0; round < 6 && filesBelow(devices[0].root) != filesBelow(devices[1].root); ++round) {
    for (int i = 0; i < 2; ++i) runSyncTool(devices[i].root, shared, devices[i].archive);
    runSyncTool(devices[0].root, shared, devices[0].archive);
  }
  ASSERT_EQ(filesBelow(devices[0].root), filesBelow(devices[1].root)) << "seed " << seed;
  int turns = 0;
  bool level = false;
  auto idle = [&] {
    return std::none_of(devices.begin(), devices.end(),
                        [](const Installation& d) { return d.controller->syncing().value(); });
  };
  const bool converged = testsupport::waitUntil(
      [&] {
        if (!level && ++turns % 25 == 0 && idle()) level = catalogOf(*devices[0].vault) == catalogOf(*devices[1].vault);
        return level;
      },
      // Well inside the 45 s refresh: the watch, not the timer, has to do it.
      60s,
      [&, settleStart = clock.now()] {
        if (clock.now() - settleStart < 5s) clock.advance(100ms);
      });
  ASSERT_TRUE(converged) << "seed " << seed;
  for (Installation& d : devices) EXPECT_TRUE(await(d.controller->pull()));

  const Catalog catalog = catalogOf(*devices[0].vault);
  EXPECT_EQ(catalog, catalogOf(*devices[1].vault)) << "seed " << seed;
  oracle.expectSettled(*devices[0].vault, "device 0");
  oracle.expectSettled(*devices[1].vault, "device 1");
  int checked = 0;
  for (const auto& [id, bytes] : acknowledged) {
    if (deleted.count(id)) continue;
    ASSERT_TRUE(catalog.count(id)) << "acknowledged item lost: " << id.toStdString() << ", seed " << seed;
    for (Installation& d : devices)
      EXPECT_EQ(await(d.vault->readImage(id)), bytes) << id.toStdString() << ", seed " << seed;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  for (Installation& d : devices) EXPECT_FALSE(d.controller->lastError().value()) << "seed " << seed;
  for (Installation& d : devices) d.stop();
}

bool isDamage(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const sync::SyncDataDamaged&) {
    return true;
  } catch (...) {}
  return false;
}

// A byte flipped in the shared folder reaches the other device through the
// tool: its controller reports damage instead of success until the tool
// brings an intact copy.
TEST(SyncFolderDevices, ADamagedDataFileFromTheToolIsReportedUntilAnIntactCopyArrives) {
  testing::bringUpNativeLibrary();
  QTemporaryDir tmp(scratchTemplate());
  ASSERT_TRUE(tmp.isValid());
  const QString shared = tmp.filePath(QStringLiteral("shared"));
  engine::FakeClock clock;
  SyncNetwork network;
  const QString password = QStringLiteral("first pass");
  std::array<Installation, 2> devices;
  for (int i = 0; i < 2; ++i) {
    devices[i].root = tmp.filePath(QStringLiteral("device%1/orlimar_vault").arg(i));
    devices[i].state = tmp.filePath(QStringLiteral("device%1/state").arg(i));
    devices[i].deviceId = 2000 + i;
    QDir().mkpath(devices[i].state);
  }
  Installation& a = devices[0];
  Installation& b = devices[1];
  a.vault = await(AppVault::open(a.root, password, a.deviceId, a.state, 1u));
  runSyncTool(a.root, shared, a.archive);
  runSyncTool(b.root, shared, b.archive);
  b.vault = await(AppVault::open(b.root, password, b.deviceId, b.state, {}));
  b.startController(network, clock);
  QStringList successes;
  auto watching = b.controller->lastSuccess().listen([&](const std::optional<QDateTime>& when) {
    if (when) successes << QStringLiteral("success");
  });
  const auto settled = [&](const std::function<bool()>& done) {
    return testsupport::waitUntil([&] { return !b.controller->syncing().value() && done(); }, 30s,
                                  [&] { clock.advance(100ms); });
  };

  QByteArray photo(150'000, Qt::Uninitialized);
  for (int i = 0; i < photo.size(); ++i) photo[i] = char(i * 31 % 251);
  const QString id =
      await(a.vault->importBytes(QString(), QStringLiteral("photo.jpg"), photo, 1000,
                                 std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 0));
  const QString relative = QStringLiteral("objects/") + QFileInfo(await(a.vault->objectPath(id))).fileName();
  runSyncTool(a.root, shared, a.archive);
  {
    QFile file(shared + "/" + relative);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(100'000));
    const char byte = file.read(1).at(0);
    ASSERT_TRUE(file.seek(100'000));
    file.write(QByteArray(1, char(byte ^ 0x10)));
  }
  runSyncTool(b.root, shared, b.archive);
  // (A pass that ran before the watch reported the object may still end in
  // success: the file had not been seen yet.)
  ASSERT_TRUE(settled([&] { return isDamage(b.controller->lastError().value()); }));
  successes.clear();
  // The folder's file is left as it is: it is the tool's to replace.
  EXPECT_TRUE(QFileInfo::exists(b.root + "/" + relative));
  // Later pulls that find nothing new still report it.
  clock.advance(SyncController::kRefreshInterval);
  EXPECT_FALSE(await(b.controller->pull()));
  EXPECT_TRUE(isDamage(b.controller->lastError().value()));
  EXPECT_TRUE(successes.isEmpty());

  // The tool brings the intact copy (a newer file than the damaged one).
  QFile::remove(b.root + "/" + relative);
  QFile::copy(a.root + "/" + relative, b.root + "/" + relative);
  ASSERT_TRUE(settled([&] { return !b.controller->lastError().value(); }));
  EXPECT_TRUE(await(b.controller->pull()));
  EXPECT_FALSE(successes.isEmpty());
  EXPECT_EQ(await(b.vault->readImage(id)), photo);
  for (Installation& d : devices) d.stop();
}

}  // namespace
}  // namespace orlimar
