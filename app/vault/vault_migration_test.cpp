// The vault migration copy: refusals, links, an interrupted copy, a source
// that changes under the copy, and the threaded run with progress and
// cancellation.
#include "vault/vault_migration.h"

#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace orlimar {
namespace {

using testing::await;

// Creates missing parent folders and truncates an existing file. A failed ASSERT_TRUE returns from
// this helper only, not from the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A missing file reads as empty, so comparing the result with some text also covers the file's
// absence.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Relative path → content digest (links as "-> target") of every entry below root.
QMap<QString, QByteArray> snapshot(const QString& root) {
  QMap<QString, QByteArray> out;
  // Hidden entries are included so that a leftover temporary folder would show up as a difference.
  // Links are listed but not descended into, as FollowSymlinks is not set.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info(path);
    const QString relative = QDir(root).relativeFilePath(path);
    // Must come first: isDir follows links, so a link to a folder would otherwise be recorded as a
    // plain folder.
    if (info.isSymLink())
      out[relative] = "-> " + info.symLinkTarget().toUtf8();
    else if (info.isDir())
      out[relative] = "dir";
    else
      out[relative] = QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex();
  }
  return out;
}

// A root that does not exist has no entries and gives false.
bool hasTemporaries(const QString& root) {
  QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext())
    if (it.next().contains(".or_migrate_")) return true;
  return false;
}

class VaultMigration : public ::testing::Test {
 protected:
  // Also called by hand to rebuild the tree between cases. It makes five files of 6, 3000, 5000, 5
  // and 0 bytes; the empty one takes the copy loop through its zero length path.
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    source_ = root_.filePath("source/vault");
    writeFile(source_ + "/vault.pvlt", "marker");
    writeFile(source_ + "/objects/a.pvf", QByteArray(3000, 'a'));
    writeFile(source_ + "/objects/b.pvf", QByteArray(5000, 'b'));
    writeFile(source_ + "/thumbs/c.pvf", "thumb");
    writeFile(source_ + "/oplog/empty.pvf", QByteArray());
    destination_ = root_.filePath("target/new/vault");  // two folders that do not exist yet
  }

  // Runs the copy on this thread, with a look at every progress report.
  void copy(std::function<void(const VaultMigrationProgress&)> onProgress = {}) {
    // No stop hook is set, so these runs end only by completing or by an exception, which may come
    // from onProgress itself.
    detail::MigrationCopyHooks hooks;
    hooks.progress = [&](const VaultMigrationProgress& p) {
      // One entry per report, not per file: objects/a.pvf appears after its chunk and again once
      // it is in place.
      order_ << p.currentFile;
      if (onProgress) onProgress(p);
    };
    const auto plan = detail::copyVaultTree(source_, destination_, hooks);
    detail::copyVaultMarker(plan, hooks);
  }

  QTemporaryDir root_;
  QString source_;
  QString destination_;
  QStringList order_;
};

TEST_F(VaultMigration, CopiesEveryFileAndWritesTheMarkerLast) {
  const auto before = snapshot(source_);
  copy();
  EXPECT_EQ(snapshot(destination_), before);
  EXPECT_EQ(snapshot(source_), before);
  ASSERT_FALSE(order_.isEmpty());
  const qsizetype marker = order_.indexOf("vault.pvlt");
  // A position above 0 proves that other files were reported before the marker, and the loop below
  // that none came after it.
  ASSERT_GT(marker, 0);
  for (qsizetype i = marker; i < order_.size(); ++i) EXPECT_EQ(order_[i], "vault.pvlt");
  EXPECT_FALSE(hasTemporaries(destination_));
}

TEST_F(VaultMigration, RefusesWhatCannotBeCopied) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<QString()> destination;
    VaultMigrationFailure failure;
  };
  // Setup and destination are functions, not values, because they must run after SetUp has rebuilt
  // the tree for the case.
  const std::vector<Case> cases{
      {"destination inside the source", [] {}, [this] { return source_ + "/inner"; }, VaultMigrationFailure::overlap},
      {"source inside the destination", [] {}, [this] { return root_.filePath("source"); },
       VaultMigrationFailure::overlap},
      {"no marker in the source", [this] { QFile::remove(source_ + "/vault.pvlt"); }, [this] { return destination_; },
       VaultMigrationFailure::sourceUnavailable},
      {"a marker that is a link",
       [this] {
         // The link leads to a regular file that exists, so the refusal shows that the marker is
         // looked at without following links.
         QFile::remove(source_ + "/vault.pvlt");
         ::symlink("objects/a.pvf", QFile::encodeName(source_ + "/vault.pvlt").constData());
       },
       [this] { return destination_; }, VaultMigrationFailure::sourceUnavailable},
      {"a vault already at the destination", [this] { writeFile(destination_ + "/vault.pvlt", "other"); },
       [this] { return destination_; }, VaultMigrationFailure::destinationConflict},
      {"a link in the source",
       [this] {
         ::symlink(QFile::encodeName(root_.path()).constData(),
                   QFile::encodeName(source_ + "/objects/escape").constData());
       },
       [this] { return destination_; }, VaultMigrationFailure::destinationConflict},
      {"a link where a folder must go",
       [this] {
         QDir().mkpath(destination_);
         QDir().mkpath(root_.filePath("elsewhere"));
         ::symlink(QFile::encodeName(root_.filePath("elsewhere")).constData(),
                   QFile::encodeName(destination_ + "/objects").constData());
       },
       [this] { return destination_; }, VaultMigrationFailure::destinationConflict},
      {"a folder where a file must go", [this] { QDir().mkpath(destination_ + "/thumbs/c.pvf"); },
       [this] { return destination_; }, VaultMigrationFailure::destinationConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the root folder too, then makes it again at the same path, so no case sees what an
    // earlier one left. SetUp also resets destination_, which the cases overwrite.
    QDir(root_.path()).removeRecursively();
    QDir().mkpath(root_.path());
    SetUp();
    c.arrange();
    // Taken after arrange, so the case's own changes to the source are part of the expected state.
    const auto before = snapshot(source_);
    destination_ = c.destination();
    try {
      copy();
      ADD_FAILURE() << "copied";
    } catch (const VaultMigrationException& e) {
      // Exceptions of other types are not caught here and fail the test.
      EXPECT_EQ(e.failure(), c.failure);
    }
    EXPECT_EQ(snapshot(source_), before);
    // The source marker holds "marker", so this passes when the destination has none and when it
    // still has the "other" written by its case.
    EXPECT_NE(readFile(destination_ + "/vault.pvlt"), "marker");
    // This is where the link at destination/objects leads, so a copy that went through it would
    // leave files here.
    EXPECT_TRUE(QDir(root_.filePath("elsewhere")).isEmpty());  // no link was followed
  }
}

TEST_F(VaultMigration, SameFolderCopiesNothing) {
  // Spelled differently from source_, so it is found equal only after both paths are resolved. The
  // snapshot covers the whole root, which would also show folders created by mistake.
  destination_ = root_.filePath("source/./vault");
  const auto before = snapshot(root_.path());
  copy();
  EXPECT_EQ(snapshot(root_.path()), before);
}

TEST_F(VaultMigration, AnInterruptedCopyLeavesNoVaultAndCanBeRunAgain) {
  const auto before = snapshot(source_);
  struct Crash {};
  EXPECT_THROW(copy([](const VaultMigrationProgress& p) {
                 // Entries are copied in sorted order, so the count first reaches 2 when
                 // objects/b.pvf is in place. The exception leaves copyFile through its cleanup,
                 // which is why no temporary folder remains.
                 if (p.filesDone == 2) throw Crash();
               }),
               Crash);
  EXPECT_FALSE(QFileInfo::exists(destination_ + "/vault.pvlt"));
  EXPECT_EQ(snapshot(source_), before);
  EXPECT_FALSE(hasTemporaries(destination_));

  // Debris of a crash in the middle of a file: a temporary folder and a torn copy.
  writeFile(destination_ + "/objects/.or_migrate_x1/ciphertext", "torn");
  // A regular file in the way is no conflict: the second run renames its complete copy over it.
  // The debris folder is not in the source, so the copy never lists it.
  writeFile(destination_ + "/objects/b.pvf", "torn");
  copy();
  EXPECT_EQ(readFile(destination_ + "/objects/b.pvf"), QByteArray(5000, 'b'));
  EXPECT_EQ(readFile(destination_ + "/vault.pvlt"), "marker");
  EXPECT_EQ(snapshot(source_), before);
}

TEST_F(VaultMigration, ASourceFileThatGrowsDuringItsCopyFailsTheCopy) {
  // Three chunks of 1 MiB, so the first report comes while most of the file is still unread. The
  // four added bytes turn up after 3145728 copied ones, and 3145728 + 4 exceeds the length taken
  // at opening.
  writeFile(source_ + "/objects/big.pvf", QByteArray(3 * 1024 * 1024, 'x'));
  bool appended = false;
  try {
    copy([&](const VaultMigrationProgress& p) {
      if (p.currentFile == "objects/big.pvf" && !appended) {
        appended = true;
        QFile file(source_ + "/objects/big.pvf");
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
      }
    });
    ADD_FAILURE() << "copied";
  } catch (const VaultMigrationException& e) {
    EXPECT_EQ(e.failure(), VaultMigrationFailure::sourceChanged);
  }
  // Makes sure that the file really was changed, so the failure cannot come from something else.
  EXPECT_TRUE(appended);
  EXPECT_FALSE(QFileInfo::exists(destination_ + "/objects/big.pvf"));
  EXPECT_FALSE(QFileInfo::exists(destination_ + "/vault.pvlt"));
  EXPECT_FALSE(hasTemporaries(destination_));
}

TEST_F(VaultMigration, RunsOffTheUiThreadWithProgressAndStopsWhenAsked) {
  std::vector<VaultMigrationProgress> reports;
  await(copyVaultForMigration(
      source_, destination_, [] { return true; }, [&](const VaultMigrationProgress& p) { reports.push_back(p); }));
  EXPECT_EQ(readFile(destination_ + "/vault.pvlt"), "marker");
  ASSERT_FALSE(reports.empty());
  // Only the last report has fixed numbers. Earlier ones may be merged, so their count depends on
  // timing.
  EXPECT_EQ(reports.back().filesDone, 5);
  EXPECT_EQ(reports.back().filesTotal, 5);
  EXPECT_EQ(reports.back().bytesDone, reports.back().bytesTotal);

  // A continuation test that turns false: cancelled, no vault, nothing left over.
  const QString second = root_.filePath("second");
  // Eight chunks give the worker many points at which to notice the stop. The result does not
  // depend on that: even if the tree copy finishes first, the delivery before the marker asks
  // again and cancels.
  writeFile(source_ + "/objects/big.pvf", QByteArray(8 * 1024 * 1024, 'x'));
  bool go = true;
  auto run = copyVaultForMigration(
      source_, second, [&] { return go; }, [&](const VaultMigrationProgress&) { go = false; });
  EXPECT_THROW(await(run), VaultMigrationCancelled);
  EXPECT_FALSE(QFileInfo::exists(second + "/vault.pvlt"));
  EXPECT_FALSE(hasTemporaries(second));

  // Refused by the question at the start, before any work is queued, so the future has failed
  // already when it is returned.
  EXPECT_THROW(await(copyVaultForMigration(source_, second, [] { return false; })), VaultMigrationCancelled);
}

}  // namespace
}  // namespace orlimar
