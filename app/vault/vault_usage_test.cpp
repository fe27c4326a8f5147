// The storage usage of the vault folder: what counts where, what is left
// out, and the one-minute reuse of a measurement.
#include "vault/vault_usage.h"

#include "engine/testkit/fake_clock.h"
#include "vault/vault_errors.h"
#include "vault/vault_folder.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;

void writeFile(const QString& path, int size) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(size, 'v'));
}

// The sizes differ so that a sum shows which files went in: data 100, index 3 + 7 = 10, thumbs 10
// + 20 = 30.
class VaultUsageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::bringUpNativeLibrary(); }
  void SetUp() override {
    vault_ = root_.filePath("vault");
    writeFile(vault_ + "/vault.pvlt", 3);
    writeFile(vault_ + "/objects/a.pvf", 100);
    writeFile(vault_ + "/objects/b.pvf.pvtmp", 50);  // still being written
    writeFile(vault_ + "/thumbs/t.pvf", 10);
    writeFile(vault_ + "/previews/p.pvf", 20);
    writeFile(vault_ + "/oplog/o.pvf", 7);
    writeFile(vault_ + "/objects/c.pvf.icloud", 999);  // a placeholder
    // Both links lead out of the vault. Following the first would add 5000 bytes; following the
    // second would come back to the vault through its parent and go round again.
    writeFile(root_.filePath("outside.bin"), 5000);
    ::symlink(QFile::encodeName(root_.filePath("outside.bin")).constData(),
              QFile::encodeName(vault_ + "/objects/link.pvf").constData());
    ::symlink(QFile::encodeName(root_.path()).constData(), QFile::encodeName(vault_ + "/loop").constData());
  }
  // The variable belongs to the process, so it would leak into the next test.
  void TearDown() override { qunsetenv(kTestVaultVariable); }

  QTemporaryDir root_;
  QString vault_;
};

TEST_F(VaultUsageTest, CountsRegularFilesByTheirFirstFolder) {
  EXPECT_EQ(await(scanVaultUsage(vault_)), (VaultUsage{100, 10, 30}));
  EXPECT_THROW(await(scanVaultUsage(root_.filePath("absent"))), VaultStateError);
}

TEST_F(VaultUsageTest, AFileGoneBeforeItsSizeIsReadCountsNothing) {
  const QStringList listed = detail::listVaultFiles(vault_);
  // vault.pvlt, a.pvf, t.pvf, p.pvf and o.pvf; the temporary file, the placeholder and the two
  // links are not listed.
  EXPECT_EQ(listed.size(), 5);
  QFile::remove(vault_ + "/objects/a.pvf");
  EXPECT_EQ(detail::measureVaultFiles(vault_, listed, "objects", "thumbs", "previews"), (VaultUsage{0, 10, 30}));
}

TEST_F(VaultUsageTest, AMeasurementIsReusedForAMinute) {
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  qputenv(kTestVaultVariable, QFile::encodeName(vault_));
  const VaultUsage first = await(vaultUsageBytes());
  EXPECT_EQ(first.data, 100);

  writeFile(vault_ + "/objects/new.pvf", 1000);
  clock.advance(10s);
  // 10 s after the scan began, the 1000 new bytes do not show yet.
  EXPECT_EQ(await(vaultUsageBytes()), first);
  // 10 + 51 = 61 s, just past the 60 s limit, so the next call counts 100 + 1000 bytes.
  clock.advance(51s);
  EXPECT_EQ(await(vaultUsageBytes()).data, 1100);

  // A failed measurement is not kept.
  const QString later = root_.filePath("later");
  qputenv(kTestVaultVariable, QFile::encodeName(later));
  EXPECT_THROW(await(vaultUsageBytes()), VaultStateError);
  // The clock stands still from here on, so a kept failure would be answered again instead of the
  // 4 bytes.
  writeFile(later + "/objects/x.pvf", 4);
  EXPECT_EQ(await(vaultUsageBytes()).data, 4);
}

}  // namespace
}  // namespace orlimar
