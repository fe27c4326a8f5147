// The iCloud channel of a machine without an iCloud container: its argument
// rules, and what it answers about real files and folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "support/wait_until.h"
#include "window/icloud_channel.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;

// Serves handleICloudCall on one of two linked messengers and calls it from the other, so
// arguments, replies and errors cross the channel. call() waits for a reply and folds errors into
// plain values, which lets expectations compare one Value with another. The files come from
// file(), inside a temporary folder that is new for each test. The walk limit has no channel
// argument, so it is tested by calling icloudDownloadState directly. The messengers are declared
// before the channels so that they outlive them on teardown.
struct ICloudFixture : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  std::unique_ptr<MethodChannel> served;
  std::unique_ptr<MethodChannel> caller;
  QTemporaryDir dir;

  void SetUp() override {
    BinaryMessenger::link(app, platform);
    served = std::make_unique<MethodChannel>(icloud_channel::name.toString(), platform);
    served->setMethodCallHandler(&handleICloudCall);
    caller = std::make_unique<MethodChannel>(icloud_channel::name.toString(), app);
  }

  // The reply, or the error code prefixed with "error:", or "notImplemented".
  Value call(const QString& method, const Value& args = {}) {
    const auto reply = caller->invokeMethod(method, args);
    // Some answers come from the thread pool, so the reply may still be open when invokeMethod
    // returns; result() is read only once it has finished.
    EXPECT_TRUE(testsupport::waitUntil([&] { return reply.isFinished(); }));
    try {
      return reply.result();
    } catch (const engine::PlatformException& e) {
      // The prefix matters because the same code can also arrive as a normal answer: download
      // throws "invalidPath", while downloadStatus returns it in a map.
      return Value(QStringLiteral("error:") + e.code());
    } catch (const engine::NotImplementedException&) {
      return Value(QStringLiteral("notImplemented"));
    }
  }

  QString file(const QString& name, int size) {
    const QString path = dir.filePath(name);
    // QFile::open does not create missing parent folders, which names such as "sub/.hidden.snap"
    // need.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
    return path;
  }
};

TEST_F(ICloudFixture, ArgumentsWithoutAUsablePathAreAnsweredPerMethod) {
  const Value invalidMap = Value::map({{"code", "invalidPath"}});
  const std::vector<Value> unusable = {
      Value(),                                     // no arguments
      Value("/tmp"),                               // not a map
      Value::map({{"other", "/tmp"}}),             // no "path"
      Value::map({{"path", 7}}),                   // not a string
      Value::map({{"path", "/tmp"}, {1, "key"}}),  // a key that is not a string
  };
  const std::vector<std::pair<QString, Value>> expected = {
      {icloud_channel::method::isUploaded.toString(), Value(false)},
      {icloud_channel::method::isDownloaded.toString(), Value(true)},
      {icloud_channel::method::download.toString(), Value("error:invalidPath")},
      {icloud_channel::method::downloadState.toString(), Value("error:invalidPath")},
      {icloud_channel::method::downloadFolderChanges.toString(), Value("error:invalidPath")},
      {icloud_channel::method::downloadStatus.toString(), invalidMap},
      {icloud_channel::method::syncError.toString(), invalidMap},
  };
  // Five argument forms times seven methods give 35 calls. The last form has a good "path" beside
  // an integer key and must still count as unusable.
  for (const Value& args : unusable) {
    for (const auto& [method, answer] : expected) EXPECT_EQ(call(method, args), answer) << method.toStdString();
  }
  // Methods without arguments ignore whatever comes.
  for (const Value& args : unusable) {
    EXPECT_TRUE(call(icloud_channel::method::containerDir.toString(), args).isNull());
    EXPECT_TRUE(call(icloud_channel::method::downloadAll.toString(), args).isNull());
  }
  // Method names are matched with their case, so a capital "C" makes this one unknown.
  EXPECT_EQ(call("ContainerDir"), Value("notImplemented"));
  // The path is usable here, so the refusal can only come from the method name.
  EXPECT_EQ(call("upload", Value::map({{"path", "/tmp"}})), Value("notImplemented"));
}

TEST_F(ICloudFixture, FolderChangesNeedAnAbsolutePathWithoutNul) {
  const QString missing = dir.filePath("no-such-vault");
  struct Case {
    QString path;
    Value answer;
  };
  const std::vector<Case> cases = {
      {missing, Value()},                                                   // absolute: null at once, even when absent
      {dir.path(), Value()},                                                // a folder without "oplog"
      {"vault/oplog", Value("error:invalidPath")},                          // relative
      {"", Value("error:invalidPath")},                                     // empty
      {QString("/tmp/va") + QChar(0) + "ult", Value("error:invalidPath")},  // NUL inside
  };
  // The first two paths differ in whether they exist but share the null answer, since this method
  // checks only the text of the path and never the disk.
  for (const Case& c : cases)
    EXPECT_EQ(call(icloud_channel::method::downloadFolderChanges.toString(), Value::map({{"path", c.path}})), c.answer)
        << c.path.toStdString();
}

TEST_F(ICloudFixture, AnswersAboutLocalFilesAsAMachineWithoutAContainer) {
  const QString local = file("photo.pvf", 10);
  const QString missing = dir.filePath("gone.pvf");
  const auto at = [](const QString& p) { return Value::map({{"path", p}}); };

  EXPECT_TRUE(call(icloud_channel::method::containerDir.toString()).isNull());
  EXPECT_EQ(call(icloud_channel::method::isUploaded.toString(), at(local)), Value(false));
  EXPECT_EQ(call(icloud_channel::method::isDownloaded.toString(), at(local)), Value(true));
  // A path that is given but absent answers false, whereas the same method answers true when there
  // is no usable path at all.
  EXPECT_EQ(call(icloud_channel::method::isDownloaded.toString(), at(missing)), Value(false));
  EXPECT_EQ(call(icloud_channel::method::downloadStatus.toString(), at(local)), Value::map({{"ready", true}}));
  EXPECT_EQ(call(icloud_channel::method::downloadStatus.toString(), at(missing)), Value::map({{"ready", false}}));

  // Nothing can be fetched; the refusal carries the system's error.
  const auto reply = caller->invokeMethod(icloud_channel::method::download.toString(), at(local));
  // The raw reply is used instead of call(), which keeps only the error code and would drop the
  // message and details checked below.
  ASSERT_TRUE(testsupport::waitUntil([&] { return reply.isFinished(); }));
  try {
    // result() rethrows the error held in the reply, so the next line is reached only when the
    // download wrongly succeeds.
    reply.result();
    ADD_FAILURE() << "download did not fail";
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), icloud_channel::code::downloadFailed);
    // Stricter than isEmpty(): the null QString thrown by the handler must arrive as null and not
    // turn into an empty string on the way.
    EXPECT_TRUE(e.message().isNull());
    const Value& errors = e.details()[u"errors"];
    ASSERT_TRUE(errors.isList());
    ASSERT_EQ(errors.toList().size(), 1u);
    EXPECT_EQ(errors.toList()[0][u"domain"], Value("NSCocoaErrorDomain"));
    // Only the type is checked. The handler picks kUbiquitousFileUnavailable for this existing
    // file and would pick kNoSuchFile for an absent one.
    EXPECT_TRUE(errors.toList()[0][u"systemCode"].isInt());
  }
}

TEST_F(ICloudFixture, SyncErrorAsksForTheAccountOnlyWhenRequired) {
  const auto args = [](const QString& p, Value required) { return Value::map({{"path", p}, {"required", required}}); };
  const QString missing = dir.filePath("absent");
  EXPECT_EQ(call(icloud_channel::method::syncError.toString(), args(dir.path(), true)),
            Value::map({{"code", "accountUnavailable"}}));
  // The folder is absent, yet the answer is the same as for the existing one above, because
  // "required" is decided before the folder is looked at.
  EXPECT_EQ(call(icloud_channel::method::syncError.toString(), args(missing, true)),
            Value::map({{"code", "accountUnavailable"}}));
  // Not required (a non-boolean counts as false): the folder is still scanned.
  EXPECT_TRUE(call(icloud_channel::method::syncError.toString(), args(dir.path(), false)).isNull());
  EXPECT_TRUE(call(icloud_channel::method::syncError.toString(), args(dir.path(), "yes")).isNull());
  EXPECT_TRUE(call(icloud_channel::method::syncError.toString(), Value::map({{"path", dir.path()}})).isNull());
  EXPECT_EQ(call(icloud_channel::method::syncError.toString(), args(missing, false)),
            Value::map({{"code", "unavailable"}}));
  // The path exists but is a regular file, so it fails the folder test in listable and is reported
  // like an absent one.
  EXPECT_EQ(call(icloud_channel::method::syncError.toString(), args(file("plain", 1), false)),
            Value::map({{"code", "unavailable"}}));
}

TEST_F(ICloudFixture, DownloadStateCountsTheFolderWithinItsBound) {
  file("a.pvf", 10);
  // Hidden and inside a sub-folder at once, so it is counted only if the walk both includes hidden
  // entries and descends.
  file("sub/.hidden.snap", 20);
  QDir().mkpath(dir.filePath("empty"));
  // Following this link would count a.pvf twice and give ready 3 and bytes 40.
  ASSERT_TRUE(QFile::link(dir.filePath("a.pvf"), dir.filePath("link.pvf")));
  // Two regular files, 10 + 20 = 30 bytes; the link and the two folders add nothing.
  const Value counted = Value::map({{"pending", 0}, {"ready", 2}, {"bytes", 30}});
  EXPECT_EQ(call(icloud_channel::method::downloadState.toString(), Value::map({{"path", dir.path()}})), counted);
  EXPECT_EQ(call(icloud_channel::method::downloadState.toString(), Value::map({{"path", dir.filePath("absent")}})),
            Value::map({{"pending", -1}, {"ready", 0}, {"bytes", 0}}));

  // Five entries: a, link, empty, sub and the hidden file below sub.
  EXPECT_EQ(icloudDownloadState(dir.path(), 5), counted);
  // The fifth entry raises the count to 5, above the limit of 4, and ends the walk. Only pending
  // is compared, because QDirIterator promises no order and the files counted by then can differ.
  EXPECT_EQ(icloudDownloadState(dir.path(), 4)[u"pending"], Value(-1));
}

}  // namespace
}  // namespace orlimar
