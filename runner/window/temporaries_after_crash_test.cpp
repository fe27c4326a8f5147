// The decrypted and pasted copies the application writes do not outlive a crash: a process
// that holds a share folder, a drag-out copy and a pasted picture, each carrying a marker, is
// killed with SIGKILL, and the next start of the real program removes them. Before the kill,
// a sweep leaves the copies a running process holds alone.
//
// The holding process is this test program itself, run again with kHelperVariable set: it
// makes each copy through the application's own code and then waits to be killed.

#include "import/item_drag.h"
#include "import/share_pipeline.h"
#include "import/system_paste.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <limits>

#include <signal.h>
#include <sys/time.h>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

constexpr char kHelperVariable[] = "ORLIMAR_TEMPORARIES_HELPER";
constexpr char kMarkerVariable[] = "ORLIMAR_TEMPORARIES_MARKER";

// The files under folder (not following links) whose contents hold marker.
QStringList filesHolding(const QString& folder, const QByteArray& marker, const QDateTime& changedSince = {}) {
  QStringList out;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    if (changedSince.isValid() && info.lastModified() < changedSince) continue;
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly)) continue;
    if (file.readAll().contains(marker)) out << info.filePath();
  }
  return out;
}

QStringList entriesOf(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Run as the helper: makes one copy of each kind holding the marker, says "ready" and waits.
TEST(TemporariesAfterCrash, HelperHoldsOneCopyOfEachKind) {
  if (qEnvironmentVariableIsEmpty(kHelperVariable)) GTEST_SKIP() << "run by TemporariesAfterCrash.NextStartRemoves";
  const QByteArray marker = qgetenv(kMarkerVariable);
  testing::RealVault real;
  const QString id = testing::await(real.vault->importBytes(QString(), QStringLiteral("note.txt"), marker, 0,
                                                            std::numeric_limits<int32_t>::min(),
                                                            std::numeric_limits<int32_t>::min(), 2));
  // A share folder with the item's decrypted copy, as the share sheet would get it.
  const QString folder = testing::await(shares::tempDir());
  testing::await(shares::exportForShare(real.vault, {ExportSpec{id, folder + QStringLiteral("/note.txt")}}));
  // The copy a drag hands to another application.
  const DragOutCopy dragged = writeDragOutCopy(real.vault, id, QStringLiteral("note.txt"), quint64(marker.size()));
  // A picture that exists only on the clipboard, written for its import.
  const PastedPaths pasted =
      pastedPathsFor({ClipboardFile{.name = QStringLiteral("clipboard-image.png"), .path = {}, .bytes = marker}});
  ASSERT_EQ(pasted.paths.size(), 1);
  std::printf("ready\n");
  std::fflush(stdout);
  // Killed while waiting here.
  std::fgetc(stdin);
}

// Run as a helper by tests/desktop/private_copies_test.sh: makes the vault that the real
// program then opens, with one photo that carries the marker in a JPEG comment.
TEST(TemporariesAfterCrash, HelperMakesAVaultWithAPhoto) {
  const QString dir = qEnvironmentVariable("ORLIMAR_TEMPORARIES_VAULT");
  if (dir.isEmpty()) GTEST_SKIP() << "run by tests/desktop/private_copies_test.sh";
  testing::bringUpNativeLibrary();
  QTemporaryDir state;
  ASSERT_TRUE(state.isValid());
  QImage picture(320, 240, QImage::Format_RGB32);
  picture.fill(QColor(40, 120, 200));
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "JPG"));
  const QByteArray marker = qgetenv(kMarkerVariable);
  ASSERT_FALSE(marker.isEmpty());
  QByteArray jpeg = buffer.data();
  const quint16 length = quint16(marker.size() + 2);
  jpeg.insert(2, QByteArray("\xFF\xFE") + char(length >> 8) + char(length & 0xFF) + marker);
  const std::shared_ptr<AppVault> vault =
      testing::await(AppVault::open(dir, qEnvironmentVariable("ORLIMAR_TEMPORARIES_PASSWORD"), 7, state.path(), 1u));
  testing::await(vault->importBytes(QString(), QStringLiteral("photo.jpg"), jpeg, 0,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  testing::await(vault->close());
  vault->dispose();
}

TEST(TemporariesAfterCrash, NextStartRemovesEveryCopyAndNoMarkerIsLeftAnywhere) {
  if (!qEnvironmentVariableIsEmpty(kHelperVariable)) GTEST_SKIP();
  const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
  const QByteArray marker = "ORLIMAR-CRASH-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
  // A desktop of its own: fresh home, runtime and temporary folders.
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  const QString home = base.filePath(QStringLiteral("home"));
  const QString runtime = base.filePath(QStringLiteral("run"));
  const QString temporary = base.filePath(QStringLiteral("tmp"));
  for (const QString& dir : {home, runtime, temporary}) ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
  env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.insert(QStringLiteral("TMPDIR"), temporary);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QString::fromLatin1(kMarkerVariable), QString::fromLatin1(marker));

  QProcessEnvironment helperEnv = env;
  helperEnv.insert(QString::fromLatin1(kHelperVariable), QStringLiteral("1"));
  QProcess helper;
  helper.setProcessEnvironment(helperEnv);
  helper.setProcessChannelMode(QProcess::SeparateChannels);
  helper.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_filter=TemporariesAfterCrash.HelperHoldsOneCopyOfEachKind")});
  ASSERT_TRUE(helper.waitForStarted());
  QByteArray said;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        said += helper.readAllStandardOutput();
        return said.contains("ready\n") || helper.state() == QProcess::NotRunning;
      },
      120s))
      << said.toStdString();
  ASSERT_TRUE(said.contains("ready\n")) << said.toStdString() << helper.readAllStandardError().toStdString();

  // Every kind is there, and holds the marker in the clear.
  const QString root = runtime + QStringLiteral("/orlimar-private");
  ASSERT_TRUE(QFileInfo(root).isDir()) << root.toStdString();
  const QStringList made = entriesOf(root);
  for (const char* prefix : {"or_share_", "drag-", "paste-"}) {
    const QStringList kind = made.filter(QRegularExpression(QStringLiteral("^") + QString::fromLatin1(prefix)));
    ASSERT_EQ(kind.size(), 1) << prefix << " in " << made.join(u' ').toStdString();
    EXPECT_EQ(filesHolding(root + QLatin1Char('/') + kind.front(), marker).size(), 1) << prefix;
  }
  // Another process's sweep leaves the copies of a running process alone.
  shares::sweepFolder(root, QDateTime::currentDateTime());
  EXPECT_EQ(entriesOf(root), made);

  ::kill(pid_t(helper.processId()), SIGKILL);
  ASSERT_TRUE(helper.waitForFinished(60000));
  // The share folder waits its 600 s in case an application still reads it: the next start
  // comes later than that.
  const QString shareFolder = root + QLatin1Char('/') + made.filter(QStringLiteral("or_share_")).front();
  const qint64 before = QDateTime::currentSecsSinceEpoch() - 601;
  const struct timeval times[2] = {{before, 0}, {before, 0}};
  ASSERT_EQ(::lutimes(QFile::encodeName(shareFolder).constData(), times), 0);

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(QStringLiteral(ORLIMAR_RUNNER_BINARY), {});
  ASSERT_TRUE(app.waitForStarted());
  const bool swept = testsupport::waitUntil([&] { return entriesOf(root).isEmpty(); }, 120s);
  app.kill();
  app.waitForFinished(60000);
  ASSERT_TRUE(swept) << entriesOf(root).join(u' ').toStdString() << "\n" << app.readAll().toStdString();

  // Nothing in the clear anywhere the application writes (the vault itself is encrypted).
  for (const QString& place : {home, runtime, temporary})
    EXPECT_EQ(filesHolding(place, marker), QStringList()) << place.toStdString();
  EXPECT_EQ(filesHolding(QDir::tempPath(), marker, started), QStringList());
}

}  // namespace
}  // namespace orlimar
