// The clipboard channel over the application's real clipboard (offscreen platform).

#include "services/clipboard_service.h"

#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

namespace orlimar {
namespace {

// Runs the handler behind a real channel: channel receives, caller sends, and the messages meet
// because both are built with the same name. Each test gets a fresh folder with two one-byte files
// and a subfolder.
class ClipboardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel.setMethodCallHandler(&handleClipboardCall);
    for (const char* name : {"one.jpg", "two.mov"}) {
      QFile f(folder.filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("x");
    }
    QDir(folder.path()).mkdir(QStringLiteral("sub"));
  }
  // The clipboard belongs to the application and not to the fixture, so its contents would
  // otherwise reach the next test.
  void TearDown() override { QGuiApplication::clipboard()->clear(); }

  // Puts mime on the system clipboard and asks the channel as the application does.
  engine::Value ask(QMimeData* mime, const char* method) {
    // The clipboard takes ownership of mime and drops the previous object, so every call needs a
    // newly made one.
    QGuiApplication::clipboard()->setMimeData(mime);
    const auto reply = caller.invokeMethod(QString::fromLatin1(method));
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(testsupport::waitUntil([&] { return reply.isFinished(); }));
    return reply.result();
  }
  QUrl url(const char* name) { return QUrl::fromLocalFile(folder.filePath(QString::fromLatin1(name))); }

  QTemporaryDir folder;
  engine::MethodChannel channel{clipboard_channel::name.toString() + QStringLiteral(".service"),
                                engine::BinaryMessenger::platform()};
  engine::MethodChannel caller{clipboard_channel::name.toString() + QStringLiteral(".service")};
};

TEST_F(ClipboardServiceTest, FilesComeAsPathsInClipboardOrderWithoutFoldersOrTheirPictures) {
  auto files = [&] {
    auto* mime = new QMimeData;
    // Of the five URLs two may come back: "sub" is a folder, "gone.png" was never created and the
    // last is not a local file.
    mime->setUrls({url("two.mov"), url("sub"), url("gone.png"), url("one.jpg"),
                   QUrl(QStringLiteral("https://example.org/a.jpg"))});
    // A picture next to files must not add an entry of its own.
    mime->setImageData(QImage(4, 4, QImage::Format_RGB32));
    return mime;
  };
  EXPECT_EQ(ask(files(), "hasMedia"), engine::Value(true));
  const engine::Value reply = ask(files(), "readFiles");
  ASSERT_TRUE(reply.isList());
  ASSERT_EQ(reply.toList().size(), 2u);
  // This is the order of the URLs, which differs from both the alphabetical order and the order in
  // which SetUp creates the files.
  const struct { const char* name; } expected[] = {{"two.mov"}, {"one.jpg"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const engine::Value& entry = reply.toList()[i];
    EXPECT_EQ(entry["name"].toString(), QString::fromLatin1(expected[i].name));
    EXPECT_EQ(entry["path"].toString(), folder.filePath(QString::fromLatin1(expected[i].name)));
    EXPECT_FALSE(entry.contains("bytes"));
  }
}

TEST_F(ClipboardServiceTest, APictureAloneComesAsPngAndTextAloneIsNothing) {
  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");

  // make is called once per question, since the clipboard owns what it returned before. check
  // returns void, so a failed ASSERT inside it leaves only that check.
  struct Case {
    const char* what;
    std::function<QMimeData*()> make;
    bool hasMedia;
    std::function<void(const engine::Value::List&)> check;
  };
  const std::vector<Case> cases = {
      {"png data unchanged",
       [&] {
         auto* mime = new QMimeData;
         // Bytes set under the PNG type must come back identical, without being decoded and
         // encoded again.
         mime->setData(QStringLiteral("image/png"), png);
         return mime;
       },
       true,
       [&](const engine::Value::List& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0]["name"].toString(), QStringLiteral("clipboard-image.png"));
         EXPECT_EQ(list[0]["bytes"].toBytes(), png);
       }},
      {"other picture data encoded as png",
       [&] {
         auto* mime = new QMimeData;
         // Only image data is set here, so the service has to encode it. The check compares the
         // decoded size, 3 by 2, and not the bytes.
         mime->setImageData(image);
         return mime;
       },
       true,
       [&](const engine::Value::List& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(QImage::fromData(list[0]["bytes"].toBytes(), "PNG").size(), QSize(3, 2));
       }},
      {"a web link and text",
       [&] {
         auto* mime = new QMimeData;
         // A URL alone does not count as media: it has to be a local file.
         mime->setUrls({QUrl(QStringLiteral("https://example.org/"))});
         mime->setText(QStringLiteral("hello"));
         return mime;
       },
       false, [](const engine::Value::List& list) { EXPECT_TRUE(list.empty()); }},
      {"only a folder",
       [&] {
         auto* mime = new QMimeData;
         // The two answers differ on purpose here: hasMedia looks only for a local URL, while
         // readFiles also requires a regular file.
         mime->setUrls({url("sub")});
         return mime;
       },
       true, [](const engine::Value::List& list) { EXPECT_TRUE(list.empty()); }},
  };
  for (const Case& c : cases) {
    // Names the case in the message of a failure inside the loop.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.make(), "hasMedia"), engine::Value(c.hasMedia));
    const engine::Value reply = ask(c.make(), "readFiles");
    ASSERT_TRUE(reply.isList());
    c.check(reply.toList());
  }
}

TEST_F(ClipboardServiceTest, OtherMethodsAreNotImplemented) {
  const auto reply = caller.invokeMethod(QStringLiteral("readText"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return reply.isFinished(); }));
  // The exception thrown in the handler comes out when the result is taken, not when the call is
  // made.
  EXPECT_THROW(reply.result(), engine::NotImplementedException);
}

}  // namespace
}  // namespace orlimar
