#include "engine/testkit/test_wait.h"
#include "settings_pages/data_storage_page.h"

#include "engine/platform/paths.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "settings/diag.h"
#include "vsearch/text_model_download.h"
#include "support/qt_print.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

namespace orlimar {
namespace {

void write(const QString& path, qint64 size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(QByteArray(size, 'x'));
}

class ClearCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    Diag::init(paths.applicationSupportDir());
    ASSERT_FALSE(Diag::folder().isEmpty());
    EXPECT_TRUE(engine::testing::waitFor(Diag::clear()));
    dropSizeCaches();
    cache = vsearchCacheDir();
    write(cache + QStringLiteral("/text_model.onnx"), 3000);
    write(cache + QStringLiteral("/index/shard.bin"), 500);
    // A link out of the cache: removed as a link, its target stays.
    write(root.filePath(QStringLiteral("outside.bin")), 7);
    ASSERT_EQ(::symlink(QFile::encodeName(root.filePath(QStringLiteral("outside.bin"))).constData(),
                        QFile::encodeName(cache + QStringLiteral("/index/link")).constData()),
              0);
    vaultFile = root.filePath(QStringLiteral("Documents/orlimar_vault/vault.pvlt"));
    write(vaultFile, 10);
    const QString temp = paths.privateTempDir();
    write(temp + QStringLiteral("/or_pick_1/a.jpg"), 10);
    write(temp + QStringLiteral("/or_share_old/b.jpg"), 10);
    const struct timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(temp + QStringLiteral("/or_share_old")).constData(), old), 0);
    Diag::log(QStringLiteral("something failed"));
  }

  qint64 measured(engine::Future<qint64> future) {
    EXPECT_TRUE(engine::testing::waitFor(future));
    return future.result();
  }

  QTemporaryDir root;
  engine::Paths paths{root.path()};
  engine::ScopedOverride<std::optional<engine::Paths>> scopedPaths{engine::platformHooks().paths, paths};
  QString cache;
  QString vaultFile;
};

TEST_F(ClearCacheTest, DeletesCachesLogsAndTemporariesAndMeasuresAgain) {
  const qint64 logBytes = QFileInfo(Diag::folder() + QStringLiteral("/diagnostic.log")).size();
  ASSERT_GT(logBytes, 0);
  EXPECT_EQ(measured(cacheTotalBytes()), 3500 + logBytes);
  // Cached until dropped: a new file changes nothing yet.
  write(cache + QStringLiteral("/late.bin"), 100);
  EXPECT_EQ(measured(cacheTotalBytes()), 3500 + logBytes);

  const engine::Future<void> clearing = clearLocalCaches();
  EXPECT_TRUE(engine::testing::waitFor(clearing));
  EXPECT_FALSE(clearing.hasError());

  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_FALSE(QFileInfo::exists(Diag::folder() + QStringLiteral("/diagnostic.log")));
  EXPECT_TRUE(QDir(paths.privateTempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("outside.bin"))));
  EXPECT_TRUE(QFileInfo::exists(vaultFile));
  EXPECT_EQ(measured(cacheTotalBytes()), 0);
  EXPECT_EQ(measured(modelBytes()), 0);
}

TEST_F(ClearCacheTest, AFailedStepFailsTheClearAndKeepsTheStepsBefore) {
  EXPECT_GT(measured(cacheTotalBytes()), 0);
  // A backup log that cannot be unlinked.
  write(Diag::folder() + QStringLiteral("/diagnostic.1.log/keep"), 1);

  const engine::Future<void> clearing = clearLocalCaches();
  EXPECT_TRUE(engine::testing::waitFor(clearing));
  EXPECT_TRUE(clearing.hasError());
  EXPECT_FALSE(QFileInfo::exists(cache));
  EXPECT_TRUE(QFileInfo::exists(Diag::folder() + QStringLiteral("/diagnostic.1.log")));
  // The sizes are measured again after a failure too: the cache is gone.
  EXPECT_EQ(measured(cacheTotalBytes()), measured(Diag::sizeBytes()));
}

}  // namespace
}  // namespace orlimar
