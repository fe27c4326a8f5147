// The verified clean of an old vault folder, on real folders: what it
// refuses before touching anything, what it deletes and keeps, and that it
// digests both copies again right before each deletion.
#include <gtest/gtest.h>

#include "engine/ui/routes.h"
#include "settings/key_value_store.h"
#include "support/wait_until.h"
#include "sync/sync_backup.h"
#include "sync/sync_migration.h"
#include "sync/testkit/sync_page_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <exception>
#include <functional>

namespace orlimar {
namespace {

// Opening for writing truncates an existing file, so the cases below also use this to replace a
// copy with other bytes. QFile does not create folders, hence the mkpath first. A failed ASSERT
// returns from this helper only; the calling test carries on with the failure recorded.
void writeBackupFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// One list both fills the folders and drives the checks, so a name added here is written to both
// copies and looked for in every test that walks it. It covers the top level and the three
// sub-folders. The static keeps the returned reference valid for the range loops.
const std::vector<std::pair<QString, QByteArray>>& vaultFiles() {
  static const std::vector<std::pair<QString, QByteArray>> files = {
      {QStringLiteral("vault.pvlt"), QByteArray("vault header")},
      {QStringLiteral("vault.pvlt.bak"), QByteArray("vault backup")},
      {QStringLiteral("objects/a1.pvf"), QByteArray(300000, 'o')},
      {QStringLiteral("thumbs/a1.pvf"), QByteArray("thumb")},
      {QStringLiteral("oplog/0001.snap"), QByteArray("snap")},
      {QStringLiteral("oplog/dev.member"), QByteArray("member")},
  };
  return files;
}

struct CleanFixture : ::testing::Test {
  QTemporaryDir root;
  QString source, target;

  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    // The temporary folder may itself be reached through a link. A source behind a linked folder
    // is refused, so without the canonical path a clean that should succeed could be turned away
    // for the wrong reason.
    const QString base = QFileInfo(root.path()).canonicalFilePath();
    source = base + QStringLiteral("/old/orlimar_vault");
    target = base + QStringLiteral("/new/orlimar_vault");
    // Both sides get the same bytes, which is the state a clean needs to succeed. Each refusal
    // test then spoils a single condition of it.
    for (const auto& [name, bytes] : vaultFiles()) {
      writeBackupFile(source + u'/' + name, bytes);
      writeBackupFile(target + u'/' + name, bytes);
    }
    // Not vault files: never compared, never deleted.
    writeBackupFile(source + QStringLiteral("/notes.txt"), "mine");
    writeBackupFile(source + QStringLiteral("/misc/keep.bin"), "mine too");
  }

  // Runs the clean to its end; the failure, if any.
  std::exception_ptr clean(
      std::function<bool()> isCurrent = [] { return true; }, QString from = {}, QString to = {}) {
    // An empty path stands for the fixture's own folder, so a test passes only the side it wants
    // to change.
    auto future =
        cleanVerifiedSyncBackup(std::move(isCurrent), from.isEmpty() ? source : from, to.isEmpty() ? target : to);
    // A fatal ASSERT does not compile in a function that returns a value, so a timeout is only
    // recorded here and result() is still called.
    EXPECT_TRUE(testsupport::waitUntil([&] { return future.isFinished(); }, std::chrono::seconds(30)));
    try {
      future.result();
    } catch (...) {
      // The exception_ptr keeps the exception alive after the catch block, so callers can compare
      // it with nullptr or ask for its type later.
      return std::current_exception();
    }
    return nullptr;
  }

  // Rethrowing is how the type behind an exception_ptr is found. A clean that succeeded (null) and
  // one that failed with another exception both answer false, so neither can pass for a refusal.
  static bool isUnsafe(std::exception_ptr error) {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const SyncBackupUnsafe&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // Checks that the files exist, not what they hold.
  bool sourceIntact() const {
    for (const auto& entry : vaultFiles())
      if (!QFileInfo::exists(source + u'/' + entry.first)) return false;
    return true;
  }
};

TEST_F(CleanFixture, DeletesOnlyVaultFilesOnceEveryCopyMatches) {
  EXPECT_EQ(clean(), nullptr);
  for (const auto& entry : vaultFiles()) {
    EXPECT_FALSE(QFileInfo::exists(source + u'/' + entry.first)) << entry.first.toStdString();
    EXPECT_TRUE(QFileInfo::exists(target + u'/' + entry.first)) << entry.first.toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/notes.txt")));
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/misc/keep.bin")));
  // The only file in objects has been deleted by now, yet the emptied folder stays.
  EXPECT_TRUE(QFileInfo(source + QStringLiteral("/objects")).isDir());
}

TEST_F(CleanFixture, RefusesBeforeDeletingAnything) {
  struct Case {
    const char* name;
    // Runs on a freshly filled fixture with both paths empty. A case that leaves them empty cleans
    // the usual source against the usual target.
    std::function<void(CleanFixture&, QString& from, QString& to)> prepare;
  };
  const std::vector<Case> cases = {
      {"source folder of another name",
       [](CleanFixture& f, QString& from, QString&) {
         // The renamed folder still holds every vault file, so its last path component is the only
         // thing wrong with it.
         from = QFileInfo(f.source).absolutePath() + QStringLiteral("/renamed");
         QDir().rename(f.source, from);
       }},
      {"source reached through a linked folder",
       [](CleanFixture& f, QString& from, QString&) {
         // The link stands for the parent folder, so the path still ends in the expected name and
         // leads to the real files. Only a component higher up is a link.
         const QString link = f.root.filePath(QStringLiteral("link"));
         QFile::link(QFileInfo(f.source).absolutePath(), link);
         from = link + QStringLiteral("/orlimar_vault");
       }},
      {"source with a dot-dot component",
       [](CleanFixture& f, QString& from, QString&) { from = f.source + QStringLiteral("/../orlimar_vault"); }},
      {"same folder", [](CleanFixture& f, QString&, QString& to) { to = f.source; }},
      {"target inside the source",
       [](CleanFixture& f, QString&, QString& to) { to = f.source + QStringLiteral("/misc"); }},
      {"no vault.pvlt",
       [](CleanFixture& f, QString&, QString&) { QFile::remove(f.source + QStringLiteral("/vault.pvlt")); }},
      {"text file inside objects",
       [](CleanFixture& f, QString&, QString&) {
         // An unknown file is tolerated at the top level or in misc, as notes.txt and keep.bin
         // show, but not inside a vault sub-folder.
         writeBackupFile(f.source + QStringLiteral("/objects/readme.txt"), "x");
       }},
      {"sub-folder inside thumbs",
       [](CleanFixture& f, QString&, QString&) { QDir().mkpath(f.source + QStringLiteral("/thumbs/deeper")); }},
      {"link inside objects",
       [](CleanFixture& f, QString&, QString&) {
         QFile::link(f.target + QStringLiteral("/objects/a1.pvf"), f.source + QStringLiteral("/objects/b2.pvf"));
       }},
      {"link at the top",
       [](CleanFixture& f, QString&, QString&) {
         // An ordinary foreign file at the top, such as notes.txt, does not stop the clean; a link
         // there does.
         QFile::link(f.target + QStringLiteral("/vault.pvlt"), f.source + QStringLiteral("/vault.pvlt.lnk"));
       }},
      {"cloud placeholder at the top",
       [](CleanFixture& f, QString&, QString&) {
         writeBackupFile(f.source + QStringLiteral("/.vault.pvlt.icloud"), "p");
       }},
      {"target file one byte shorter",
       [](CleanFixture& f, QString&, QString&) {
         // One byte less than the 300000 in vaultFiles(), with the same fill, so the two copies
         // differ in length alone.
         writeBackupFile(f.target + QStringLiteral("/objects/a1.pvf"), QByteArray(299999, 'o'));
       }},
      {"target file missing",
       [](CleanFixture& f, QString&, QString&) { QFile::remove(f.target + QStringLiteral("/oplog/0001.snap")); }},
      {"target file of equal length but other content",
       [](CleanFixture& f, QString&, QString&) {
         // Five bytes, like "thumb", so comparing sizes finds nothing and only the content tells
         // the copies apart.
         writeBackupFile(f.target + QStringLiteral("/thumbs/a1.pvf"), "THUMB");
       }},
      {"target file is a link to the source's",
       [](CleanFixture& f, QString&, QString&) {
         // QFile::link does not replace an existing file, so the copy goes first. Read through the
         // link, the bytes match the source's, although the target no longer has a copy of its
         // own.
         QFile::remove(f.target + QStringLiteral("/vault.pvlt.bak"));
         QFile::link(f.source + QStringLiteral("/vault.pvlt.bak"), f.target + QStringLiteral("/vault.pvlt.bak"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once for the whole test, so each case rebuilds the fixture by hand. The
    // wipe has to come before SetUp, or the renamed folders, links and extra files of one case
    // would leak into the next. The root is recreated at the same path, so QTemporaryDir still
    // removes it at the end.
    TearDown();
    QDir(root.path()).removeRecursively();
    QDir().mkpath(root.path());
    SetUp();
    QString from, to;
    c.prepare(*this, from, to);
    // The renamed case moved the files, so they are looked for where the clean was pointed, not at
    // the fixture's source.
    const QString fromNow = from.isEmpty() ? source : from;
    EXPECT_TRUE(isUnsafe(clean([] { return true; }, from, to)));
    for (const auto& entry : vaultFiles()) {
      // This case removed the file itself in prepare, so its absence says nothing about the clean.
      if (entry.first == QLatin1String("vault.pvlt") && QString::fromUtf8(c.name) == QLatin1String("no vault.pvlt"))
        continue;
      EXPECT_TRUE(QFileInfo::exists(fromNow + u'/' + entry.first)) << entry.first.toStdString();
    }
  }
}

TEST_F(CleanFixture, AFileAddedAfterTheFirstPassIsRefused) {
  // isCurrent is asked once per file in the first pass and once before the
  // second listing: add a file between the two.
  int asked = 0;
  // With the six files of vaultFiles() this is 7, so late.pvf is written during the eighth call.
  // The equality test below makes that happen once.
  const int firstPass = static_cast<int>(vaultFiles().size()) + 1;
  EXPECT_TRUE(isUnsafe(clean([&] {
    if (++asked == firstPass + 1) writeBackupFile(source + QStringLiteral("/objects/late.pvf"), "late");
    return true;
  })));
  EXPECT_TRUE(sourceIntact());
}

TEST_F(CleanFixture, BothCopiesAreDigestedAgainRightBeforeEachDeletion) {
  // Once the first file is gone, the new vault file changes (same length):
  // the check before its own deletion refuses and the old vault file stays.
  const QString firstDeleted = source + QStringLiteral("/objects/a1.pvf");
  bool changed = false;
  EXPECT_TRUE(isUnsafe(clean([&] {
    // The missing first file is the signal that deletion has begun. Both spellings of the header
    // are 12 bytes long, so a size check would not notice the change.
    if (!changed && !QFileInfo::exists(firstDeleted)) {
      writeBackupFile(target + QStringLiteral("/vault.pvlt"), "VAULT HEADER");
      changed = true;
    }
    return true;
  })));
  // Without this, a refusal that came before the first deletion would pass the test without the
  // change ever being made.
  EXPECT_TRUE(changed);
  EXPECT_FALSE(QFileInfo::exists(firstDeleted));
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/vault.pvlt")));
}

TEST_F(CleanFixture, ALinkSwappedInBeforeDeletionIsRefused) {
  // After the passes, the new copy of a file becomes a link to the old one:
  // deleting the old copy would leave the link dangling.
  const QString firstDeleted = source + QStringLiteral("/objects/a1.pvf");
  const QString swapped = target + QStringLiteral("/thumbs/a1.pvf");
  bool linked = false;
  EXPECT_TRUE(isUnsafe(clean([&] {
    // Waiting for the first deletion puts the swap after the passes that compared the copies. The
    // digest read through the link would still match, since it reads the old file itself.
    if (!linked && !QFileInfo::exists(firstDeleted)) {
      QFile::remove(swapped);
      QFile::link(source + QStringLiteral("/thumbs/a1.pvf"), swapped);
      linked = true;
    }
    return true;
  })));
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/thumbs/a1.pvf")));
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/vault.pvlt")));
}

TEST_F(CleanFixture, StoppingMidwayKeepsTheVaultFile) {
  int deletions = 0;
  // This counts calls made after the first deletion, not files. The first two such calls answer
  // true; the third reaches 3 and answers false, as do later ones. The stop is reported as
  // SyncBackupUnsafe too.
  EXPECT_TRUE(isUnsafe(clean([&] {
    if (!QFileInfo::exists(source + QStringLiteral("/objects/a1.pvf"))) ++deletions;
    return deletions < 3;
  })));
  EXPECT_TRUE(QFileInfo::exists(source + QStringLiteral("/vault.pvlt")));
}

TEST(BackupDigest, IsTheStreamedSha256InLowerCaseHex) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("f"));
  // 3145735 bytes: the odd length means that a reader using blocks of an even size ends on a
  // partial block.
  const QByteArray bytes(3 * 1024 * 1024 + 7, 'z');
  writeBackupFile(path, bytes);
  auto future = backupDigest(path);
  ASSERT_TRUE(testsupport::waitUntil([&] { return future.isFinished(); }, std::chrono::seconds(30)));
  EXPECT_EQ(future.result(), QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
  auto missing = backupDigest(dir.filePath(QStringLiteral("gone")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return missing.isFinished(); }, std::chrono::seconds(30)));
  EXPECT_ANY_THROW(missing.result());
}

// The page on a real navigator and preference file.
struct BackupsPage : testing::SyncPageFixture {
  QJsonObject record(const QString& source, const char* created, bool copied) {
    return QJsonObject{{QStringLiteral("source"), source},
                       {QStringLiteral("target"), dir.filePath(QStringLiteral("new"))},
                       {QStringLiteral("channel"), QStringLiteral("none")},
                       {QStringLiteral("targetChannel"), QStringLiteral("none")},
                       {QStringLiteral("copied"), copied},
                       {QStringLiteral("cleanupLater"), false},
                       {QStringLiteral("created"), QString::fromLatin1(created)}};
  }
  // Waits for the write to finish, so a page pushed afterwards finds these records.
  void store(const QJsonArray& records) {
    auto written = PreferenceKeyValueStore::instance()->setString(
        kSyncPreviousLocationsKey, QString::fromUtf8(QJsonDocument(records).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return written.isFinished(); }));
  }
  QList<QWidget*> rows() {
    return window.navigator->currentRoute()->page()->findChildren<QWidget*>(QStringLiteral("sync-backup-record"));
  }
  QJsonArray stored() { return readSyncBackups(*PreferenceKeyValueStore::instance()); }
};

TEST_F(BackupsPage, ARecordWhoseOldFolderHoldsNoVaultCanBeDropped) {
  // The old folder was emptied by hand; a note the user keeps there stays.
  const QString gone = dir.filePath(QStringLiteral("old/orlimar_vault"));
  writeBackupFile(gone + QStringLiteral("/notes.txt"), "mine");
  const QString kept = dir.filePath(QStringLiteral("kept/orlimar_vault"));
  writeBackupFile(kept + QStringLiteral("/vault.pvlt"), "vault");
  // The older record is stored first, but the page lists the newest first, so the emptied folder's
  // row is the last one.
  store({record(gone, "2025-03-04T10:11:12.345678", true), record(kept, "2025-03-05T09:00:00.000001", false)});

  window.navigator->push(engine::fadeThrough(makeSyncBackupsPage()));
  settle();
  // Has to be fatal: back() and front() below are undefined on an empty list.
  ASSERT_EQ(rows().size(), 2);
  click(rows().back());  // the oldest record is last
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return top("VaultDialogConfirm") != nullptr;
  }));
  click(top("VaultDialogConfirm"));
  // The stored list and the page are two separate results of the drop, so the wait asks for both.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return stored().size() == 1 && rows().size() == 1;
  }));
  EXPECT_EQ(stored().at(0).toObject().value(QStringLiteral("source")).toString(), kept);
  EXPECT_TRUE(QFileInfo::exists(gone + QStringLiteral("/notes.txt")));

  // A record that cannot be cleaned here only gets the explanation.
  click(rows().front());
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return top("VaultDialogConfirm") != nullptr;
  }));
  QWidget* cancel = top("VaultDialogCancel");
  // A missing cancel button and a hidden one both count: there is nothing to choose in this
  // dialog. Confirming it leaves the record and the vault file in place.
  EXPECT_TRUE(!cancel || !cancel->isVisible());
  click(top("VaultDialogConfirm"));
  EXPECT_EQ(stored().size(), 1);
  EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/vault.pvlt")));
}

}  // namespace
}  // namespace orlimar
