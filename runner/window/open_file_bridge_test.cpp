// Files opened with the application: the command line, a second launch handing
// files to the running instance over the session bus, and App's end of the
// channel played by the test.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "import/outside_files_channels.h"
#include "window/open_file_bridge.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;

// Traced through the call: "orlimar" is the program's own name, "-style" goes as an option and ""
// as no file at all. The first "--" ends the options, so "-b.pdf" and even the second "--" after
// it are taken as file names and joined to the working folder.
TEST(OpenedFileArgumentsTest, TakesFilesMadeAbsoluteAndSkipsOptionsUntilTheEndMarker) {
  const QString cwd = QDir::currentPath();
  EXPECT_EQ(openedFileArguments({"orlimar", "a.jpg", "-style", "", "/abs/c.txt", "--", "-b.pdf", "--"}),
            (QStringList{cwd + "/a.jpg", "/abs/c.txt", cwd + "/-b.pdf", cwd + "/--"}));
  EXPECT_TRUE(openedFileArguments({"orlimar"}).isEmpty());
}

// The bridge under test gets `platform` and the test answers on `app`. `privateRoot` must stay
// declared before `paths`, which is built from its path; destruction runs the other way, so the
// override is lifted before the folder is deleted.
struct OpenFileFixture : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  QTemporaryDir privateRoot;
  QTemporaryDir outside;
  engine::ScopedOverride<std::optional<engine::Paths>> paths{engine::platformHooks().paths,
                                                             engine::Paths(privateRoot.path())};
  std::unique_ptr<MethodChannel> appSide;
  int told = 0;  // "onOpenFiles" calls App received

  void SetUp() override {
    BinaryMessenger::link(app, platform);
    appSide = std::make_unique<MethodChannel>(open_file_channel::name.toString(), app);
    appSide->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      if (call.method == QLatin1String("onOpenFiles")) ++told;
      co_return Value();
    });
  }

  // Pulls the staged paths over the channel as App would, turning the event loop until the reply
  // is in.
  QStringList drain() {
    const auto draining = appSide->invokeMethod(QStringLiteral("drainPending"));
    const Value reply = engine::testkit::waitFor(draining);
    QStringList out;
    for (const Value& v : reply.toList()) out << v.toString();
    return out;
  }

  // The bytes are on disk once `file` is destroyed on return, so the caller may use the path at
  // once.
  QString write(const QString& name, const QByteArray& bytes) {
    QFile file(outside.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  }

  // A file that cannot be opened reads as empty, so comparisons need sources with some bytes in
  // them.
  static QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Each staged copy has the source's name and bytes, alone in an "open-" folder of the private root.
  void expectStaged(const QStringList& staged, const QStringList& sources) {
    // Stops this helper before the loop could index past the shorter list; the calling test still
    // goes on.
    ASSERT_EQ(staged.size(), sources.size());
    for (qsizetype i = 0; i < staged.size(); ++i) {
      const QFileInfo copy(staged[i]);
      EXPECT_EQ(copy.fileName(), QFileInfo(sources[i]).fileName());
      EXPECT_EQ(contents(staged[i]), contents(sources[i]));
      // Two levels up from the copy: <privateTempDir>/open-…/photo.jpg must lead back to
      // privateTempDir.
      EXPECT_EQ(QFileInfo(copy.absolutePath()).absolutePath(),
                QDir(engine::Paths::current().privateTempDir()).absolutePath());
      EXPECT_TRUE(QFileInfo(copy.absolutePath()).fileName().startsWith(QLatin1String("open-")));
      EXPECT_EQ(QDir(copy.absolutePath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1);
    }
  }
};

// Of the six paths passed, only `photo` and the absolute `note` count. The folder, the pipe, the
// missing file and the bare "note.txt", which is relative to the working folder and not to
// `outside`, drop out.
TEST_F(OpenFileFixture, OnlyRegularFilesAreStagedEachOnceAndGoWithTheBridge) {
  const QString photo = write(QStringLiteral("photo.jpg"), "ORLIMAR-SAMPLE jpeg");
  const QString note = write(QStringLiteral("note.txt"), "ORLIMAR-SAMPLE text");
  QDir(outside.path()).mkdir(QStringLiteral("folder"));
  const QString fifo = outside.filePath(QStringLiteral("pipe"));
  // Opening a pipe that has no writer blocks, so this also shows that the bridge does not hang on
  // one.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  QStringList staged;
  {
    // The inner scope destroys the bridge before the check that its folders are gone; `staged`
    // lives outside it for that reason.
    OpenFileBridge bridge(platform);
    engine::testkit::waitFor(
        bridge.openFiles({photo, outside.filePath(QStringLiteral("folder")), fifo,
                          outside.filePath(QStringLiteral("missing.pdf")), QStringLiteral("note.txt"), note}));
    // One call for the whole batch, not one for each file.
    EXPECT_EQ(told, 1);
    staged = drain();
    expectStaged(staged, {photo, note});
    EXPECT_TRUE(drain().isEmpty());
    // Nothing to stage: App is not told.
    engine::testkit::waitFor(bridge.openFiles({fifo}));
    EXPECT_EQ(told, 1);
  }
  for (const QString& path : staged) EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath()));
  EXPECT_EQ(contents(photo), QByteArray("ORLIMAR-SAMPLE jpeg"));
}

TEST_F(OpenFileFixture, ASecondLaunchHandsItsFilesToTheInstanceOnTheSessionBus) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  // The session bus is shared, so the process id keeps test runs going on at the same time from
  // claiming one name.
  const QString service = QStringLiteral("app.orlimar.OpenFileTest%1").arg(::getpid());
  OpenFileBridge running(platform);
  ASSERT_TRUE(running.publish(QDBusConnection::sessionBus(), service));

  // The second launch, on a connection of its own: the name is taken, so it sends.
  QDBusConnection second = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
  BinaryMessenger elsewhere;
  OpenFileBridge late(elsewhere);
  EXPECT_FALSE(late.publish(second, service));
  const QString video = write(QStringLiteral("clip.mp4"), "ORLIMAR-SAMPLE mp4");
  // -1 while the sender is still running, then 0 for refused or 1 for delivered; atomic because
  // two threads use it.
  std::atomic<int> sent{-1};
  // Sent from another thread because the receiving bridge lives on this one and needs its event
  // loop turning to take the call.
  std::thread launch([&] {
    sent = sendOpenFiles(second, {video, outside.filePath(QStringLiteral("gone.mp4"))}, service) ? 1 : 0;
  });
  // Waits for both ends, whichever finishes first. A plain EXPECT lets the join below run even
  // after a timeout; destroying a joinable thread would end the program.
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return sent >= 0 && told == 1; }));
  launch.join();
  EXPECT_EQ(sent, 1);
  expectStaged(drain(), {video});
  // Nobody owns another name: the launch is told so and runs on its own.
  EXPECT_FALSE(sendOpenFiles(second, {video}, service + QStringLiteral("Gone")));
  // Qt keeps named connections in a table for the whole process until they are removed.
  QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

}  // namespace
}  // namespace orlimar
