// The runner's media channels over real files: thumbnails ("orlimar/thumb"),
// video facts ("orlimar/video_meta", from a file and from a loopback range
// server) and metadata removal ("orlimar/redact"), whose results exiftool and
// ffprobe read.

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QSize>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QtEndian>

#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "services/photo_optimizer_service.h"
#include "services/redact_service.h"
#include "services/thumb_bridge.h"
#include "services/video_meta_service.h"
#include "support/wait_until.h"
#include "vault/media/jpeg_segments.h"
#include "vault/media/testkit/jpeg_test_files.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/media/thumb_native.h"
#include "video/video_fake_proxy.h"

namespace orlimar {
namespace {

using engine::Value;
using namespace testing;

// A channel name of this test's own beside the runner's `name`, for a service
// called directly rather than through App's client.
QString ownName(QStringView name) { return name.toString() + QStringLiteral(".service"); }

// One runner channel served from the platform end and called from App's end.
class Served {
 public:
  // Both ends take the same channel name and differ in the messenger: service_ is bound to the
  // platform's one, caller_ to the default one. What the handler captures by reference has to
  // outlive this object, since a call can reach the handler for as long as service_ exists.
  Served(const QString& name, engine::MethodChannel::Handler handler)
      : service_(name, engine::BinaryMessenger::platform()), caller_(name) {
    service_.setMethodCallHandler(std::move(handler));
  }
  // Sends the call from App's end and keeps waiting until the reply has finished, for 60 seconds
  // at most, so that the handler can do its work meanwhile. An exception thrown by the handler
  // comes out of result() here, in the calling test; error() and the EXPECT_THROW checks depend on
  // that.
  Value call(const char* method, Value arguments = {}) const {
    const auto reply = caller_.invokeMethod(QString::fromLatin1(method), std::move(arguments));
    EXPECT_TRUE(testsupport::waitUntil([&] { return reply.isFinished(); }, std::chrono::seconds(60)));
    return reply.result();
  }
  // The error code and message of a call that must fail.
  std::pair<QString, QString> error(const char* method, Value arguments = {}) const {
    // Only what can be caught as a PlatformException becomes a pair. Any other exception passes
    // through to the test, so a call that fails in another way is not mistaken for the expected
    // error.
    try {
      call(method, std::move(arguments));
    } catch (const engine::PlatformException& e) {
      return {e.code(), e.message()};
    }
    // ADD_FAILURE marks the test as failed without leaving the method, so a pair is still needed
    // for the caller. The empty one also differs from each expected code and message in these
    // tests.
    ADD_FAILURE() << method << " did not fail";
    return {};
  }

 private:
  engine::MethodChannel service_;
  engine::MethodChannel caller_;
};

// A file that cannot be opened and an empty file both answer empty bytes. Callers for which this
// matters assert that the result is not empty, or compare it with known content.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// WriteOnly truncates, so a shorter result written over a longer one leaves no old tail behind;
// the redaction tests reuse one output path and rely on this. The file is closed when f goes out
// of scope, before the caller starts a tool that reads it.
bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Edits the file in place and leaves no backup copy beside it. The path goes last, after the tag
// arguments. A start that fails, a run over 60 seconds and an exit code other than 0 all answer
// false.
bool exiftool(const QString& path, const QStringList& tags) {
  QProcess p;
  p.start(QStringLiteral("exiftool"), QStringList{"-q", "-overwrite_original"} + tags + QStringList{path});
  return p.waitForFinished(60000) && p.exitCode() == 0;
}

// ---- thumbnails

TEST(ThumbService, AnswersBitmapsOfBytesAndFilesAndNullForEverythingElse) {
  const Served thumbs(ownName(thumb_channel::name), &ThumbBridge::handle);
  QTemporaryDir dir;
  // The picture is twice as wide as high, so the expected sizes follow from the bound on the
  // longer side: 800 x 400 at 256 gives 256 x 128, and at 100 gives 100 x 50. The 120 x 80 picture
  // below lies under the default bound and must come back in its own size, not enlarged.
  const QByteArray jpeg = encode(noisyImage(800, 400, QColor(200, 60, 40)), "jpeg");
  const QString path = dir.filePath(QStringLiteral("p.jpg"));
  ASSERT_TRUE(writeAll(path, jpeg));
  // This picture and the black one are valid files that decode without error. Their null reply
  // therefore has to come from a look at the decoded pixels, unlike the 5000 bytes of x, which
  // fail at decoding.
  QImage clear(64, 64, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  QImage black(300, 200, QImage::Format_RGB32);
  black.fill(Qt::black);
  QImage p3(120, 80, QImage::Format_RGB32);
  p3.fill(QColor(10, 200, 30));
  p3.setColorSpace(QColorSpace::DisplayP3);

  // A case written with {} for its size gets a default QSize, which is -1 x -1 and counts as
  // empty. The loop reads that as "the reply must be null" and skips the checks on the map.
  struct Case {
    const char* what;
    const char* method;
    Value arguments;
    QSize size;  // empty: a null reply
    bool icc = false;
  } cases[] = {
      {"bytes at the default bound", "fromBytes", Value::map({{"bytes", jpeg}}), {256, 128}},
      {"a file at 100", "fromPath", Value::map({{"path", path}, {"maxPixel", 100}}), {100, 50}},
      {"wide gamut keeps the profile",
       "fromBytes",
       Value::map({{"bytes", encode(p3, "png")}, {"wideGamut", true}}),
       {120, 80},
       true},
      {"no wide gamut, no profile", "fromBytes", Value::map({{"bytes", encode(p3, "png")}}), {120, 80}},
      {"bytes of another type", "fromBytes", Value::map({{"bytes", "text"}}), {}},
      {"no bytes", "fromBytes", Value::map({{"maxPixel", 64}}), {}},
      {"no map", "fromBytes", Value(jpeg), {}},
      {"a path of another type", "fromPath", Value::map({{"path", 3}}), {}},
      {"a missing file", "fromPath", Value::map({{"path", dir.filePath(QStringLiteral("gone.jpg"))}}), {}},
      {"bytes that are no image", "fromBytes", Value::map({{"bytes", QByteArray(5000, 'x')}}), {}},
      {"a picture with nothing visible", "fromBytes", Value::map({{"bytes", encode(clear, "png")}}), {}},
      {"a picture black everywhere", "fromBytes", Value::map({{"bytes", encode(black, "jpeg")}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value reply = thumbs.call(c.method, c.arguments);
    if (c.size.isEmpty()) {
      EXPECT_TRUE(reply.isNull());
      continue;
    }
    ASSERT_TRUE(reply.isMap());
    EXPECT_EQ(QSize(int(reply[u"width"].toInt()), int(reply[u"height"].toInt())), c.size);
    // Four bytes per pixel with no padding at the row ends: the 256 x 128 case must hold exactly
    // 131,072 bytes. A decoder whose rows are padded would have to pack them before answering.
    EXPECT_EQ(reply[u"rgba"].toBytes().size(), qsizetype(c.size.width()) * c.size.height() * 4);
    EXPECT_EQ(reply.contains(u"icc"), c.icc);
  }
  // The arguments are good ones for fromBytes, so the unknown method name alone causes the
  // exception. Bad arguments to a known method answer null instead, as the cases above show.
  EXPECT_THROW(thumbs.call("fromUrl", Value::map({{"bytes", jpeg}})), engine::NotImplementedException);
}

TEST(ThumbService, BlackDecodesAreRetriedAfterPausesAndAThirdIsDropped) {
  // Two pixels in a row, given with an explicit length because the bytes contain zeros. The colour
  // channels of the black one reach at most 2, with alpha 255 in one pixel and 0 in the other, and
  // still count as black. The other sample has a single channel at 3, in its second pixel, and
  // that is enough to count as shown.
  const ThumbPixels black{QByteArray("\x02\x01\x00\xFF\x00\x02\x02\x00", 8), 2, 1, {}};
  const ThumbPixels shown{QByteArray("\x02\x01\x00\xFF\x03\x00\x00\xFF", 8), 2, 1, {}};
  struct Case {
    const char* what;
    std::vector<std::optional<ThumbPixels>> decodes;
    std::optional<ThumbPixels> expected;
    std::vector<int> pauses;
  } cases[] = {
      {"shown at once", {shown}, shown, {}},
      {"nothing at once", {std::nullopt}, std::nullopt, {}},
      {"black, then shown", {black, shown}, shown, {30}},
      {"black, black, then nothing", {black, black, std::nullopt}, std::nullopt, {30, 90}},
      {"black three times", {black, black, black}, std::nullopt, {30, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t next = 0;
    std::vector<int> pauses;
    // Both the decoder and the pause are passed in, so the test scripts the decodes and records
    // the pauses without sleeping. Asking for more decodes than scripted makes at() throw, and the
    // check on next below catches asking for fewer. Three black decodes thus mean pauses of 30 and
    // 90 and then no result, with no pause after the last.
    const std::optional<ThumbPixels> out =
        ThumbBridge::decodeRetrying([&] { return c.decodes.at(next++); }, [&](int ms) { pauses.push_back(ms); });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(next, c.decodes.size());
  }
  // Three bytes hold no whole pixel, and without a pixel the answer is false, not true by default.
  // The six bytes of the next check are one black pixel and half of another.
  EXPECT_FALSE(ThumbBridge::looksUniformBlack(QByteArray("\0\0\0", 3)));
  EXPECT_TRUE(ThumbBridge::looksUniformBlack(QByteArray("\0\0\0\xFF\0\0", 6)));  // a part pixel is not looked at
}

TEST(ThumbService, AppsClientGetsTheServicesPixels) {
  // This test serves the channel under its real name, without the suffix of ownName, because
  // ThumbNative calls that name itself and would not reach a service under another.
  const Served thumbs(thumb_channel::name.toString(), &ThumbBridge::handle);
  const QByteArray jpeg = withExifOrientation(encode(noisyImage(600, 300, QColor(40, 90, 200)), "jpeg"), 6);
  const std::optional<ThumbPixels> pixels = settle(ThumbNative::fromBytes(jpeg, 512));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels, decodeThumbPixels(jpeg, 512, false));
  // Orientation 6 is a quarter turn, so the 600 x 300 picture is shown as 300 x 600. Bounded to
  // 512 on its longer side it becomes 256 x 512; a size of 512 x 256 would mean that the
  // orientation was ignored.
  EXPECT_EQ(QSize(pixels->width, pixels->height), QSize(256, 512));
  EXPECT_TRUE(ThumbNative::supported());
}

TEST(ThumbService, AppsClientTakesOnlyWholeBitmaps) {
  // Sixteen bytes are exactly what 2 x 2 pixels need, so the case with 12 bytes is one pixel
  // short. In the zero width case the empty bytes do match 0 x 2 x 4, so a comparison of lengths
  // alone would let it through; the client has to refuse the size itself.
  const QByteArray four(2 * 2 * 4, '\x7F');
  struct Case {
    const char* what;
    Value reply;
    bool fails = false;
    std::optional<ThumbPixels> expected;
  } cases[] = {
      {"pixels with a profile", Value::map({{"rgba", four}, {"width", 2}, {"height", 2}, {"icc", QByteArray("P3")}}),
       false, ThumbPixels{four, 2, 2, QByteArray("P3")}},
      {"a profile that is no bytes", Value::map({{"rgba", four}, {"width", 2}, {"height", 2}, {"icc", "P3"}}), false,
       ThumbPixels{four, 2, 2, {}}},
      {"null", Value(), false, std::nullopt},
      {"fewer bytes than the size", Value::map({{"rgba", four.left(12)}, {"width", 2}, {"height", 2}}), false,
       std::nullopt},
      {"a zero width", Value::map({{"rgba", QByteArray()}, {"width", 0}, {"height", 2}}), false, std::nullopt},
      {"a width that is no integer", Value::map({{"rgba", four}, {"width", 2.0}, {"height", 2}}), false, std::nullopt},
      {"an error", Value(), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda is a coroutine and holds c by reference. This works because the case outlives
    // fake, and fake with its handler lives until settle has returned. The throw happens inside
    // the coroutine, so it travels to the client as a failed call and not out of this loop.
    const Served fake(thumb_channel::name.toString(), [&c](engine::MethodCall) -> QCoro::Task<Value> {
      if (c.fails) throw engine::PlatformException(QStringLiteral("error"), QStringLiteral("failed"));
      co_return c.reply;
    });
    // An error from the channel and an unusable map both end as no thumbnail; no exception reaches
    // the caller of fromBytes.
    EXPECT_EQ(settle(ThumbNative::fromBytes(QByteArray("x"), 64)), c.expected);
    // Checked after each reply, the failed one included: one error must not make the client treat
    // the channel as missing from then on.
    EXPECT_TRUE(ThumbNative::supported());
  }
}

// ---- video facts

// A one-second clip by ffmpeg (with more inputs and output options when
// given), then its first track's transform set to (a, b, -b, a).
QByteArray clipTurned(const QTemporaryDir& dir, const QString& name, int a, int b, const QStringList& inputs = {},
                      const QStringList& options = {}) {
  QByteArray clip = runFfmpeg(dir, name,
                              QStringList{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1"} + inputs +
                                  QStringList{"-c:v", "libx264", "-pix_fmt", "yuv420p"} + options);
  // The search finds the type field of the first track header box, and the box itself starts four
  // bytes earlier, at its size field. The check below 4 covers both a missing box, where indexOf
  // answers -1, and a match too early to have a size in front of it.
  const qsizetype tkhd = clip.indexOf("tkhd");
  if (tkhd < 4) return {};
  // Counted from the start of the box: 8 bytes of size and type and 40 bytes of fields make 48. A
  // version 1 header has wider time fields, and this offset would then land in front of the
  // matrix.
  const qsizetype matrix = tkhd - 4 + 48;  // version 0: the matrix follows 40 bytes of fields
  const auto put = [&](qsizetype at, qint32 v) { qToBigEndian(v, clip.data() + matrix + at); };
  // The entries are 16.16 fixed point numbers, so 1 is stored as 0x10000. Only the four entries of
  // the turn, at 0, 4, 12 and 16, are overwritten; the others keep ffmpeg's values. For a = 0 and
  // b = 1 they become 0, 1, -1 and 0, a quarter turn. The bytes are changed in place, so no box
  // size needs an update.
  put(0, a * 0x10000);
  put(4, b * 0x10000);
  put(12, -b * 0x10000);
  put(16, a * 0x10000);
  // The changed clip is written back because the tests hand the service a path, while the returned
  // bytes feed the proxy; both must hold the same movie. Empty bytes tell the caller that a step
  // failed.
  return writeAll(dir.filePath(name), clip) ? clip : QByteArray();
}

TEST(VideoMetaService, ReadsRotationFromFilesAndTheProxy) {
  const Served meta(ownName(video_meta_channel::name), &handleVideoMetaCall);
  QTemporaryDir dir;
  struct Case {
    // The angle is that of the point (a, b): (0, 1) lies at 90 degrees and (0, -1) at -90, which
    // is reported as 270. The results stay within 0, 90, 180 and 270.
    int a, b, rotation;
  } cases[] = {{1, 0, 0}, {0, 1, 90}, {-1, 0, 180}, {0, -1, 270}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    const QString name = QStringLiteral("r%1.mov").arg(c.rotation);
    const QByteArray clip = clipTurned(dir, name, c.a, c.b);
    ASSERT_FALSE(clip.isEmpty());
    const QString file = QUrl::fromLocalFile(dir.filePath(name)).toString();
    EXPECT_EQ(meta.call("rotation", Value::map({{"url", file}})), Value(c.rotation));
    // The same clip is read again over HTTP. The check on ranges() shows that the proxy was really
    // asked for parts of it, so the second answer cannot come from the local file.
    video::test::FakeProxy proxy(clip);
    EXPECT_EQ(meta.call("rotation", Value::map({{"url", proxy.url()}})), Value(c.rotation));
    EXPECT_FALSE(proxy.ranges().isEmpty());
  }
  // Only right angles count; the rounding keeps -90 as 270.
  const struct {
    // Small errors of floating point entries are forgiven: (6.1e-17, -1) is still 270, and (-1,
    // -1e-9), just past -180 degrees, is 180 and not -180. A turn of 45 degrees, as in the first
    // row, is no right angle and answers 0 instead of the nearest one.
    double a, b;
    int rotation;
  } angles[] = {{0.7071, 0.7071, 0}, {6.1e-17, -1, 270}, {-1, -1e-9, 180}, {0.9999, 0.0001, 0}};
  for (const auto& t : angles) EXPECT_EQ(videoRotationDegrees(t.a, t.b), t.rotation) << t.a << " " << t.b;
}

TEST(VideoMetaService, MetadataMapsWhatTheMovieTells) {
  const Served meta(ownName(video_meta_channel::name), &handleVideoMetaCall);
  QTemporaryDir dir;
  ASSERT_FALSE(
      clipTurned(dir, QStringLiteral("m.mov"), 0, 1, {},
                 {"-metadata", "com.apple.quicktime.make=Acme", "-metadata", "com.apple.quicktime.model=Seer 9",
                  "-metadata", "com.apple.quicktime.camera.identifier=Back", "-movflags", "use_metadata_tags"})
          .isEmpty());
  // The expected facts follow from clipTurned: ten frames per second for one second give 10.0 and
  // 1000 ms, and (0, 1) gives the 90 degrees. The make, model and camera are readable under their
  // full QuickTime keys because use_metadata_tags makes ffmpeg write them as they stand.
  const Value facts = meta.call(
      "metadata", Value::map({{"url", QUrl::fromLocalFile(dir.filePath(QStringLiteral("m.mov"))).toString()}}));
  ASSERT_TRUE(facts.isMap());
  EXPECT_EQ(facts[u"rotation"], Value(90));
  EXPECT_DOUBLE_EQ(facts[u"fps"].toDouble(), 10.0);
  EXPECT_EQ(facts[u"make"], Value("Acme"));
  EXPECT_EQ(facts[u"model"], Value("Seer 9"));
  EXPECT_EQ(facts[u"camera"], Value("Back"));
  EXPECT_EQ(facts[u"codec"], Value("H.264"));
  EXPECT_EQ(facts[u"durationMs"], Value(1000));
  // The clip has no lens tag, and the map then lacks the key altogether. Callers have to test for
  // presence and not for a null value.
  EXPECT_FALSE(facts.contains(u"lens"));

  const QString sound = dir.filePath(QStringLiteral("a.m4a"));
  ASSERT_FALSE(runFfmpeg(dir, QStringLiteral("a.m4a"), {"-f", "lavfi", "-i", "sine=duration=1"}).isEmpty());
  // The cases separate two kinds of failure. A well formed URL that yields no video facts answers
  // null, whether it names a sound file, a missing file or another host. Arguments that are no
  // map, or whose url is no usable string, count as a call the service does not implement.
  const struct {
    const char* what;
    Value arguments;
    bool implemented;
  } calls[] = {
      {"audio only", Value::map({{"url", QUrl::fromLocalFile(sound).toString()}}), true},
      {"a missing file", Value::map({{"url", QUrl::fromLocalFile(dir.filePath(QStringLiteral("x.mov"))).toString()}}),
       true},
      {"a host elsewhere", Value::map({{"url", "http://example.org/m.mov"}}), true},
      {"a number", Value::map({{"url", 3}}), false},
      {"no map", Value("file:///m.mov"), false},
      {"not a URL", Value::map({{"url", "::not a url"}}), false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    for (const char* method : {"rotation", "metadata"}) {
      if (c.implemented)
        EXPECT_TRUE(meta.call(method, c.arguments).isNull());
      else
        EXPECT_THROW(meta.call(method, c.arguments), engine::NotImplementedException);
    }
  }
  EXPECT_THROW(meta.call("frames", Value::map({{"url", "file:///m.mov"}})), engine::NotImplementedException);

  // The first four codes have a readable name; the last two have none in the table and come back
  // as their own four characters. The literals are read as big-endian numbers, the order in which
  // a movie stores them, so "hvc1" becomes 0x68766331.
  const struct {
    const char* fourcc;
    const char* name;
  } codecs[] = {{"hvc1", "HEVC"},       {"avc1", "H.264"}, {"ap4h", "ProRes 4444"},
                {"apcn", "ProRes 422"}, {"hev1", "hev1"},  {"apch", "apch"}};
  for (const auto& c : codecs)
    EXPECT_EQ(videoCodecName(qFromBigEndian<quint32>(c.fourcc)), QString::fromLatin1(c.name));
}

// ---- metadata removal

TEST(RedactService, SharedPhotoKeepsNoPlaceTimeOrDeviceAnywhere) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  QTemporaryDir dir;
  const QString tagged = dir.filePath(QStringLiteral("tagged.jpg"));
  ASSERT_TRUE(writeAll(tagged, encode(noisyImage(160, 120, QColor(120, 180, 60)), "jpeg")));
  ASSERT_TRUE(exiftool(
      tagged,
      {"-GPSLatitude=48.856667", "-GPSLatitudeRef=N", "-GPSLongitude=2.352222", "-GPSLongitudeRef=E",
       "-GPSDateStamp=2021:05:04", "-XMP-exif:GPSLatitude=48.856667N", "-XMP-exif:GPSLongitude=2.352222E",
       "-XMP-xmp:CreateDate=2021:05:04 10:20:30", "-Make=Acme", "-Model=Seer 9", "-SerialNumber=SN123",
       "-LensModel=Wide", "-Software=Shot 2", "-DateTimeOriginal=2021:05:04 10:20:30", "-OffsetTimeOriginal=+02:00",
       "-ModifyDate=2021:05:04 10:20:30", "-IPTC:City=Paris", "-Orientation#=6"}));
  const QByteArray primary = readAll(tagged);
  // The secondary image is a copy of the tagged photo, so each tag occurs twice in the file. A
  // removal that cleans only the first image would still leave the position and the serial number
  // in the second.
  const QByteArray source = multiPictureFile(primary, {primary});
  ASSERT_TRUE(writeAll(tagged, source));
  // Shows that the tags really arrived. Without this the later check for no findings would also
  // pass on a photo that exiftool had failed to tag.
  ASSERT_GE(exiftoolFindings(tagged).size(), 10);

  // No flags are sent, and everything goes: a missing flag means removal. To keep a group the
  // caller has to send false for it, as the next call does for all five.
  const Value reply = redact.call("image", Value::map({{"bytes", source}}));
  ASSERT_TRUE(reply.isBytes());
  const QString shared = dir.filePath(QStringLiteral("shared.jpg"));
  ASSERT_TRUE(writeAll(shared, reply.toBytes()));
  EXPECT_EQ(exiftoolFindings(shared), QStringList());
  // The decoded pictures are compared exactly. The metadata must therefore go without encoding the
  // picture anew, as a second lossy pass would change pixels.
  EXPECT_EQ(decodeBytes(reply.toBytes()), decodeBytes(primary));

  // Nothing removed: every group is still there, the secondary image too.
  const Value kept = redact.call("image", Value::map({{"bytes", source},
                                                      {"gps", false},
                                                      {"device", false},
                                                      {"time", false},
                                                      {"software", false},
                                                      {"maker", false}}));
  ASSERT_TRUE(writeAll(shared, kept.toBytes()));
  // This compares with the tagged source as a list, so with all flags off even the tags of the
  // secondary image must read the same as before.
  EXPECT_EQ(exiftoolFindings(shared), exiftoolFindings(tagged));

  // Time alone still takes IPTC and XMP, and leaves the position in EXIF.
  const Value timeOnly = redact.call(
      "image",
      Value::map({{"bytes", source}, {"gps", false}, {"device", false}, {"software", false}, {"maker", false}}));
  ASSERT_TRUE(writeAll(shared, timeOnly.toBytes()));
  // The time scope cuts across directories. GPSDateStamp sits among the GPS tags but tells a time,
  // so it has to go while GPSLatitude beside it stays. Keys that start with Doc belong to the
  // embedded second image, which must not survive either.
  const QStringList left = exiftoolFindings(shared);
  EXPECT_TRUE(left.contains(QStringLiteral("GPS:GPSLatitude")));
  EXPECT_TRUE(left.contains(QStringLiteral("IFD0:Make")));
  for (const QString& key : left) {
    EXPECT_FALSE(key.contains(u"XMP") || key.contains(u"IPTC") || key.startsWith(u"Doc")) << key.toStdString();
    EXPECT_FALSE(key.contains(u"DateTimeOriginal") || key.contains(u"GPSDateStamp")) << key.toStdString();
  }
}

TEST(RedactService, OtherFormatsKeepTheirFormatOrAreRefused) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("p.png"));
  ASSERT_TRUE(writeAll(png, encode(noisyImage(80, 60, QColor(30, 30, 200)), "png")));
  ASSERT_TRUE(exiftool(png, {"-GPSLatitude=48.85", "-GPSLatitudeRef=N", "-EXIF:Make=Acme", "-PNG:Model=Seer 9",
                             "-PNG:CreationTime=2021:05:04 10:20:30", "-XMP-dc:Title=Holiday"}));
  // The PNG has to carry findings before the call, or the empty list after it would prove nothing.
  // The tags are spread over Exif, PNG text and XMP, so cleaning one of these alone is not enough.
  ASSERT_GE(exiftoolFindings(png).size(), 4);
  const Value reply = redact.call("image", Value::map({{"bytes", readAll(png)}}));
  ASSERT_TRUE(reply.isBytes());
  EXPECT_TRUE(reply.toBytes().startsWith("\x89PNG"));
  ASSERT_TRUE(writeAll(png, reply.toBytes()));
  EXPECT_EQ(exiftoolFindings(png), QStringList());

  const QByteArray gif =
      runFfmpeg(dir, QStringLiteral("a.gif"), {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=5:duration=1"});
  // The first check makes sure that ffmpeg produced a GIF at all. The reply is then tested for the
  // same signature, since an answer in another image format would no longer fit the name the file
  // is shared under.
  ASSERT_TRUE(gif.startsWith("GIF8"));
  EXPECT_TRUE(redact.call("image", Value::map({{"bytes", gif}})).toBytes().startsWith("GIF8"));
}

TEST(RedactService, ArgumentsAreCheckedBeforeAnyWork) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  const auto args = [](const char* message) { return std::pair{QStringLiteral("args"), QString::fromLatin1(message)}; };
  EXPECT_EQ(redact.error("image", Value("bytes")), args("bad args"));
  // The order of the checks shows here: an unknown method with arguments that are no map answers
  // "bad args", so the map is looked at before the method name. With an empty map, as in the last
  // line of this test, the unknown name decides. A map whose key is a number counts as bad
  // arguments too.
  EXPECT_EQ(redact.error("other", Value(3)), args("bad args"));
  EXPECT_EQ(redact.error("image", Value(Value::Map{{Value(1), Value(QByteArray("x"))}})), args("bad args"));
  EXPECT_EQ(redact.error("image", Value::map({{"bytes", "text"}})), args("no bytes"));
  EXPECT_EQ(redact.error("video", Value::map({{"srcPath", "/tmp/a.mov"}})), args("no path"));
  EXPECT_EQ(redact.error("video", Value::map({{"srcPath", 1}, {"dstPath", "/tmp/b.mov"}})), args("no path"));
  EXPECT_THROW(redact.call("audio", Value::map({})), engine::NotImplementedException);
}

TEST(RedactService, SharedVideoKeepsPicturesSoundAndTurnButNoPlaceTimeOrDevice) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  const Served meta(ownName(video_meta_channel::name), &handleVideoMetaCall);
  QTemporaryDir dir;
  const QStringList sound{"-f", "lavfi", "-i", "sine=duration=1"};
  const QStringList tags{"-c:a",      "aac",
                         "-timecode", "01:00:00:00",
                         "-metadata", "com.apple.quicktime.location.ISO6709=+48.8567+002.3522/",
                         "-metadata", "com.apple.quicktime.make=Acme",
                         "-metadata", "com.apple.quicktime.model=Seer 9",
                         "-metadata", "creation_time=2020-01-02T03:04:05Z",
                         "-metadata", "location=+48.8567+002.3522/",
                         "-movflags", "use_metadata_tags"};
  // The sound is a second input, so the copy has more than one track to carry over, and (0, 1)
  // turns the picture by 90 degrees, which the copy has to keep. The upper case extension also
  // checks that the source's type is found regardless of case.
  ASSERT_FALSE(clipTurned(dir, QStringLiteral("CLIP.MOV"), 0, 1, sound, tags).isEmpty());
  const QString source = dir.filePath(QStringLiteral("CLIP.MOV"));
  ASSERT_FALSE(ffprobeFindings(source).isEmpty());

  // The second source is a plain copy of the first under another name, so both hold the same
  // bytes. The different brands expected for the results can therefore follow only from the file
  // names, not from the content.
  struct Case {
    QString src, dst;
    QByteArray brand;
  } cases[] = {
      {source, dir.filePath(QStringLiteral("shared.mp4")), "qt  "},
      {dir.filePath(QStringLiteral("clip.m4v")), dir.filePath(QStringLiteral("shared.m4v")), "isom"},
  };
  ASSERT_TRUE(QFile::copy(source, cases[1].src));
  // A file already at the destination must be replaced whole. If the service refused to overwrite
  // or wrote only over its start, the checks on the brand and the findings below would show it.
  ASSERT_TRUE(writeAll(cases[0].dst, "an older copy"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst.toStdString());
    // gps is sent as false, yet the findings below must be empty: for a movie the flags do not
    // narrow what is removed. The reply of a successful call is the destination path itself.
    EXPECT_EQ(redact.call("video", Value::map({{"srcPath", c.src}, {"dstPath", c.dst}, {"gps", false}})), Value(c.dst));
    // A movie starts with the file type box: four bytes of size, four of type, then the major
    // brand. Bytes 8 to 11 are therefore the brand.
    EXPECT_EQ(readAll(c.dst).mid(8, 4), c.brand);
    EXPECT_EQ(ffprobeFindings(c.dst), QStringList());
    EXPECT_EQ(exiftoolFindings(c.dst), QStringList());
    const Value facts = meta.call("metadata", Value::map({{"url", QUrl::fromLocalFile(c.dst).toString()}}));
    EXPECT_EQ(facts[u"rotation"], Value(90));
    EXPECT_GE(facts[u"durationMs"].toInt(), 1000);
  }

  // Nothing to copy, or the source itself as the destination: the destination is left alone.
  const QString kept = cases[0].dst;
  // The bytes are taken before the two failing calls and compared after them. This catches a
  // service that opens or truncates the destination before it knows whether there is anything to
  // copy. When source and destination are one file, that would destroy the only copy.
  const QByteArray before = readAll(kept);
  const std::pair<QString, QString> none{QStringLiteral("redact"), QStringLiteral("no export session")};
  EXPECT_EQ(
      redact.error("video", Value::map({{"srcPath", dir.filePath(QStringLiteral("gone.mov"))}, {"dstPath", kept}})),
      none);
  EXPECT_EQ(redact.error("video", Value::map({{"srcPath", kept}, {"dstPath", kept}})), none);
  EXPECT_EQ(readAll(kept), before);
}

// ---- metadata removal, scope by scope and format by format

// Big-endian TIFF data whose Exif directory holds an Apple maker note with
// the Live Photo pairing tag (17).
QByteArray livePhotoExif() {
  const auto u16 = [](quint16 v) { return be16(v); };
  const auto u32 = [](quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
  };
  // One directory entry of 12 bytes. The value field has to be exactly four bytes, either the
  // value itself or an offset to it; the caller sees to that, and a longer one would shift all the
  // offsets below.
  const auto entry = [&](quint16 tag, quint16 type, quint32 count, const QByteArray& value) {
    return u16(tag) + u16(type) + u32(count) + value;
  };
  // The note is a small directory of its own behind a 14-byte header, 32 bytes in all. Its one
  // value, "abc" with the closing zero, is four bytes long and so fits into the entry, which
  // spares the note an offset.
  QByteArray note = QByteArray("Apple iOS\0\0\1MM", 14) + u16(1) + entry(17, 2, 4, QByteArray("abc\0", 4)) + u32(0);
  // The offsets written as constants follow from the sizes. The header takes 8 bytes, and each
  // directory with one entry takes 2 + 12 + 4 = 18, so the second starts at 26 and the maker note
  // at 44. Another entry in either directory would move them.
  QByteArray tiff = QByteArray("MM") + u16(42) + u32(8);
  tiff += u16(1) + entry(0x8769, 4, 1, u32(26)) + u32(0);                     // IFD0 at 8
  tiff += u16(1) + entry(0x927C, 7, quint32(note.size()), u32(44)) + u32(0);  // Exif directory at 26
  return tiff + note;                                                         // the maker note at 44
}

// The flags of a scope as the application sends them, after the call's own arguments.
Value redactArguments(int bits, std::initializer_list<std::pair<const char*, Value>> own) {
  // All five flags are sent each time, the unwanted ones as an explicit false, because a missing
  // flag means removal. The bit moves up by one with each name, so the order of the names must
  // match the values 1, 2, 4, 8 and 16. Scope 5, for example, sends gps and time as true and the
  // rest as false.
  Value::Map arguments;
  for (const auto& [key, value] : own) arguments.emplace_back(Value(key), value);
  int bit = 1;
  for (const char* flag : {"gps", "device", "time", "software", "maker"}) {
    arguments.emplace_back(Value(flag), Value(bool(bits & bit)));
    bit <<= 1;
  }
  return Value(std::move(arguments));
}

// The scopes (gps 1, device 2, time 4, software 8, maker 16) that name what
// an exiftool "group:tag" tells, by the tag's meaning; 0 for what describes
// the picture alone (sizes, colour, orientation, exposure), -1 for what this
// judge does not know. Free text (titles, descriptions, keywords,
// comments) can say where, when, whose and with what program, and so can an
// embedded preview show the picture as it was.
int namedBy(const QString& key) {
  // The patterns match anywhere in the tag unless they are anchored, and a tag can match more than
  // one. GPSDateStamp matches the place pattern by GPS and the time pattern by Date, so it is
  // named by 1 + 4 = 5 and has to go with either scope.
  static const QRegularExpression place(
      QStringLiteral("GPS|City|Sub-?location|Province|State$|Country|Location|Pressure|WaterDepth"));
  static const QRegularExpression when(
      QStringLiteral("Date|SubSec|OffsetTime|TimeCreated|TimeStamp|CreationTime|When|TimeZone|^ModifyTime$"));
  static const QRegularExpression device(QStringLiteral(
      "^Make$|^Model$|Serial|^Lens|Owner|^Artist$|^Copyright|UniqueID|^Creator$|^Rights$|By-line|Credit|Author|"
      "HostComputer|DocumentID|InstanceID|CameraLabel|^Device(Manufacturer|Model|MfgDesc|ModelDesc)$"));
  static const QRegularExpression software(QStringLiteral("Software|CreatorTool|Toolkit|Encoder|Writer"));
  static const QRegularExpression freeText(QStringLiteral(
      "Comment|Description|Title|Keywords|Subject|Caption|Headline|DocumentName|PageName|ObjectName|Instructions|"
      "Label$|Thumbnail|Preview|History|^Text$|^Datecreate$|^Datemodify$"));
  static const QRegularExpression picture(QStringLiteral(
      "^(Image|Exif)(Width|Height|Size)$|^BitDepth$|^BitsPerSample$|^ColorType$|^Compression$|^Filter$|^Interlace$|"
      "^Orientation$|^[XY]Resolution$|^ResolutionUnit$|^YCbCr|^PixelsPerUnit|^PixelUnits$|^White|^(Red|Green|Blue)[XY]$"
      "|"
      "^BackgroundColor$|^Gamma$|^SRGBRendering$|^ExifVersion$|^FlashpixVersion$|^ColorSpace$|^ComponentsConfiguration$"
      "|"
      "^Exposure|^FNumber$|^ISO$|^Flash$|^FocalLength|^Interop|^VP8|^WebP_Flags$|^(Horizontal|Vertical)Scale$|"
      "^AlphaPreprocessing|^GIFVersion$|^HasColorMap$|^ColorResolutionDepth$|^BitsPerPixel$|^AnimationIterations$|"
      "^FrameCount$|^Duration$|^PixelAspectRatio$|^Background|^JFIFVersion$|^EncodingProcess$|^ColorComponents$|"
      "^Rotation$|^HEVC|^AV1|^Primary|^HandlerType$|^MajorBrand$|^MinorVersion$|^CompatibleBrands$|^MetaImageSize$|"
      "^ColorProfiles$|^ColorPrimaries$|^TransferCharacteristics$|^MatrixCoefficients$|^VideoFullRangeFlag$|"
      "^ChromaFormat$|^(Luma|Chroma)BitDepth|^ImageSpatialExtent$|^ImagePixelDepth$|^AverageFrameRate$|"
      "^ConstantFrameRate$|^NumTemporalLayers$|^TemporalIDNested$|^ParallelismType$|^MinSpatialSegmentation$|"
      "^(General|Min|Max)|^ProfileDescription$|^ProfileName$|^TransparentColor$|^HandlerDescription$|"
      "^Preview(Duration|Time)$|^(Poster|Selection)(Time|Duration)$|^PhotometricInterpretation$|^ReferenceBlackWhite$|^"
      "RowsPerStrip$|"
      "^SamplesPerPixel$|^Strip(ByteCounts|Offsets)$|^(New)?SubfileType$|^PlanarConfiguration$|^Predictor$|"
      "^SampleFormat$|^ExtraSamples$|^PageNumber$|^FillOrder$|^Tile(Width|Length|Offsets|ByteCounts)$|^"
      "ConformanceWindow|^NumberOfFrames$|^AuxiliaryImage|^Aux"));
  // The last part after a colon is the tag and all before it the group, so
  // "ExifIFD:DateTimeOriginal" splits into ExifIFD and DateTimeOriginal. The patterns look at the
  // tag alone; the group decides the cases in which a whole block goes.
  const QString tag = key.section(u':', -1);
  const QString group = key.section(u':', 0, -2);
  // XMP, IPTC and Photoshop's resources go whole with any scope, and so do maker notes with theirs.
  if (group.startsWith(u"XMP") || group.startsWith(u"IPTC") || group == u"Photoshop") return 31;
  if (group == u"Apple" || group.startsWith(u"MakerNote")) return 16;
  // This has to come before the other patterns, which would claim some of these tags by a part of
  // their names. ProfileDescription contains Description and PreviewDuration contains Preview, and
  // both would count as free text and be reported as left behind.
  if (picture.match(tag).hasMatch()) return 0;
  int bits = 0;
  if (place.match(tag).hasMatch()) bits |= 1;
  if (device.match(tag).hasMatch()) bits |= 2;
  if (when.match(tag).hasMatch()) bits |= 4;
  if (software.match(tag).hasMatch()) bits |= 8;
  // 15 is the sum of the first four scopes. The maker scope is left out, so a description must go
  // when place, device, time or software goes, and must stay when only the maker note does.
  if (freeText.match(tag).hasMatch()) bits |= 15;
  // -1 has all bits set, so it meets each scope in the caller's test and makes it fail with the
  // tag's name. A new tag thus has to be sorted into one of the patterns by hand. In the QuickTime
  // and track groups unmatched tags answer 0 instead, and do not fail the test.
  if (!bits && group != u"QuickTime" && !group.startsWith(u"Track")) return -1;
  return bits;
}

// The fields of a colour profile that name something: the profile, and the device it was made for.
const QStringList kIccNames{"ICC_Profile:ProfileDescription", "ICC-header:DeviceManufacturer", "ICC-header:DeviceModel",
                            "ICC_Profile:DeviceMfgDesc", "ICC_Profile:DeviceModelDesc"};

// Every "group:tag" exiftool reads in the file, the file system's and
// exiftool's own facts, empty fields, the colour profile's colours and
// zero dates (a copy's movie header) aside.
QStringList exiftoolTags(const QString& path) {
  // -a keeps duplicate tags, -G1 puts the precise group in front of each name and -ee also reads
  // embedded data, so that a tag hidden in a second copy is listed too.
  QProcess p;
  p.start(QStringLiteral("exiftool"), {"-j", "-a", "-G1", "-ee", "-api", "RequestAll=3", path});
  // A timeout answers one entry and not an empty list, which would look like a file without tags.
  // namedBy does not know this text and answers -1, so the test fails and prints it.
  if (!p.waitForFinished(60000)) return {QStringLiteral("exiftool did not finish")};
  const QJsonObject tags = QJsonDocument::fromJson(p.readAllStandardOutput()).array().at(0).toObject();
  QStringList found;
  for (const QString& key : tags.keys()) {
    // The File group is dropped as the file's own facts, except for the comment, which holds free
    // text in a JPEG. Of the colour profile only the fields in kIccNames stay, as its curves and
    // colours say nothing about the owner or device.
    const QString group = key.section(u':', 0, -2);
    if (key == u"SourceFile" || group == u"System" || group == u"ExifTool" || group == u"Composite" ||
        (group.startsWith(u"ICC") && !kIccNames.contains(key)) || (group == u"File" && key != u"File:Comment") ||
        tags[key].toString().startsWith(u"0000:00:00") || tags[key] == QJsonValue(QString()))
      continue;
    found << key;
  }
  return found;
}

// The values planted in every fixture, each with the scopes that remove it.
const std::pair<QByteArray, int> kPlanted[] = {{"Paris", 1},      {"Rue X", 1},  {"Jane Private", 2},
                                               {"SN-ORL-77", 2},  {"LSN-77", 2}, {"Seer 9", 2},
                                               {"2021:05:04", 4}, {"Shot 2", 8}, {"Harbour", 15}};

// exiftool's writable place, device, person, time and free-text tags of
// every family, where the format holds them.
const QStringList kTaggedFields{"-GPSLatitude=48.856667",
                                "-GPSLatitudeRef=N",
                                "-GPSLongitude=2.352222",
                                "-GPSLongitudeRef=E",
                                "-GPSAltitude=35",
                                "-GPSDateStamp=2021:05:04",
                                "-GPSTimeStamp=10:20:30",
                                "-GPSAreaInformation=Rue X Paris",
                                "-Make=Acme",
                                "-Model=Seer 9",
                                "-SerialNumber=SN-ORL-77",
                                "-LensMake=Acme",
                                "-LensModel=Wide 24",
                                "-LensSerialNumber=LSN-77",
                                "-OwnerName=Jane Private",
                                "-Artist=Jane Private",
                                "-Copyright=Jane Private",
                                "-HostComputer=Jane Private desk",
                                "-ImageUniqueID=0123456789abcdef0123456789abcdef",
                                "-Software=Shot 2",
                                "-ProcessingSoftware=Shot 2",
                                "-DateTimeOriginal=2021:05:04 10:20:30",
                                "-CreateDate=2021:05:04 10:20:30",
                                "-ModifyDate=2021:05:04 10:20:30",
                                "-OffsetTimeOriginal=+02:00",
                                "-SubSecTimeOriginal=123",
                                "-EXIF:ImageDescription=Home: 12 Rue X, Paris 48.8566N",
                                "-XPTitle=Harbour of Paris",
                                "-XPSubject=Rue X",
                                "-XPKeywords=Paris",
                                "-XPAuthor=Jane Private",
                                "-XPComment=Seen in Paris",
                                "-DocumentName=Rue X Paris",
                                "-UserComment=Seen in Paris",
                                "-XMP-exif:GPSLatitude=48.856667N",
                                "-XMP-photoshop:City=Paris",
                                "-XMP-iptcCore:Location=Rue X",
                                "-XMP-dc:Creator=Jane Private",
                                "-XMP-dc:Rights=Jane Private",
                                "-XMP-xmp:CreateDate=2021:05:04 10:20:30",
                                "-XMP-xmp:CreatorTool=Shot 2",
                                "-XMP-dc:Title=Harbour",
                                "-XMP-dc:Description=Seen in Paris",
                                "-XMP-xmpMM:HistoryWhen=2021:05:04 10:20:30",
                                "-XMP-xmpMM:HistorySoftwareAgent=Shot 2",
                                "-XMP-xmpMM:HistoryAction=saved",
                                "-XMP-aux:SerialNumber=SN-ORL-77",
                                "-IPTC:City=Paris",
                                "-IPTC:Sub-location=Rue X",
                                "-IPTC:Country-PrimaryLocationName=France",
                                "-IPTC:By-line=Jane Private",
                                "-IPTC:DateCreated=2021:05:04",
                                "-IPTC:CopyrightNotice=Jane Private",
                                "-IPTC:Caption-Abstract=Seen in Paris",
                                "-IPTC:Keywords=Harbour",
                                "-Comment=Seen in Paris",
                                "-PNG:Author=Jane Private",
                                "-PNG:Description=Seen in Paris",
                                "-PNG:CreationTime=2021:05:04 10:20:30",
                                "-PNG:Software=Shot 2",
                                "-PNG:Title=Harbour",
                                "-Orientation#=6",
                                "-ExposureTime=0.01"};

// An sRGB profile made for a device: its maker and model in the header and
// as device descriptions.
QByteArray deviceIcc() {
  // Works on the bytes of the profile as laid out: a header of 128 bytes, the number of tags, then
  // a table of 12 bytes per tag with its name, offset and size, then the tags' data. Adding two
  // tags means a longer table, shifted offsets and a new total size.
  const QByteArray icc = QColorSpace(QColorSpace::SRgb).iccProfile();
  const auto be32 = [](quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
  };
  const auto mluc = [&](const QString& text) {
    // A text tag with a single record. Its fixed part is seven fields of four bytes, so the text
    // starts at 28, the offset in the last field. The length counts bytes of UTF-16, two per
    // character here, without the padding: "Seer 9 sensor" has 13 characters and states 26, while
    // the whole tag is padded from 54 to 56 bytes.
    QByteArray tag = "mluc" + be32(0) + be32(1) + be32(12) + "enUS" + be32(quint32(text.size() * 2)) + be32(28);
    for (const QChar c : text) tag += be16(c.unicode());
    while (tag.size() % 4) tag += '\0';
    return tag;
  };
  const quint32 count = qFromBigEndian<quint32>(icc.constData() + 128);
  QByteArray table = icc.mid(132, qsizetype(12 * count));
  // Two more entries move every tag's data by 24 bytes.
  for (quint32 i = 0; i < count; ++i)
    qToBigEndian(qFromBigEndian<quint32>(table.constData() + 12 * i + 4) + 24, table.data() + 12 * i + 4);
  // The old data is padded to a multiple of four before base is worked out, so that the two new
  // tags start on such a boundary. Padding it later would make both of their offsets wrong.
  QByteArray data = icc.mid(132 + qsizetype(12 * count));
  while (data.size() % 4) data += '\0';
  const QByteArray maker = mluc(QStringLiteral("Acme Imaging")), model = mluc(QStringLiteral("Seer 9 sensor"));
  // The place of the first new tag: the header and count, the table with its two extra entries,
  // then all the old data. It has to agree with the order in which out is put together below, and
  // the second tag follows right after the first.
  const quint32 base = 132 + 12 * (count + 2) + quint32(data.size());
  table += "dmnd" + be32(base) + be32(quint32(maker.size()));
  table += "dmdd" + be32(base + quint32(maker.size())) + be32(quint32(model.size()));
  QByteArray out = icc.left(128) + be32(count + 2) + table + data + maker + model;
  // Bytes 48 to 55 of the header are the device manufacturer and the device model, four characters
  // each. The replacement has the same length, so nothing behind it moves.
  out.replace(48, 8, "ACMESR09");
  // The first four bytes of a profile state its total length. They are set last, when the final
  // size is known; the value copied from the source profile would be too small.
  qToBigEndian(quint32(out.size()), out.data());
  return out;
}

// A photo of the format (or a movie), 64 x 48, carrying kTaggedFields,
// a maker note, a colour profile made for the device and, in a JPEG, an
// Exif thumbnail. A
// "magick" fixture is ImageMagick's conversion of the tagged JPEG, with the
// raw profiles and the eXIf chunk ImageMagick writes; AVIF is heif-enc's.
QByteArray taggedPhoto(const QTemporaryDir& dir, const QString& fixture) {
  const QString ext = fixture.section(u'-', -1);
  // "magick-png" becomes fixture-magick.png and "jpg" becomes fixture-jpg.jpg, so a fixture and
  // its conversion do not overwrite each other. The scope test builds the same name to find the
  // file, so both places have to change together.
  const QString name = QStringLiteral("fixture-%1.%2").arg(fixture.section(u'-', 0, 0), ext);
  const QString path = dir.filePath(name);
  if (fixture.startsWith(u"magick-")) {
    // The call makes the tagged JPEG in the same directory, where convert then picks it up by its
    // path. The returned bytes only serve to tell whether that worked.
    const QByteArray jpeg = taggedPhoto(dir, QStringLiteral("jpg"));
    QProcess convert;
    convert.start(QStringLiteral("convert"), {dir.filePath(QStringLiteral("fixture-jpg.jpg")), path});
    return !jpeg.isEmpty() && convert.waitForFinished(60000) && convert.exitCode() == 0 ? readAll(path) : QByteArray();
  }
  if (ext == u"mp4" || ext == u"mov") {
    const QByteArray clip =
        runFfmpeg(dir, name, {"-f",        "lavfi",
                              "-i",        "testsrc2=s=64x48:r=10:d=1",
                              "-f",        "lavfi",
                              "-i",        "sine=duration=1",
                              "-c:a",      "aac",
                              "-metadata", "com.apple.quicktime.location.ISO6709=+48.8567+002.3522/",
                              "-metadata", "location=+48.8567+002.3522/",
                              "-metadata", "com.apple.quicktime.make=Acme",
                              "-metadata", "com.apple.quicktime.model=Seer 9",
                              "-metadata", "artist=Jane Private",
                              "-metadata", "comment=Seen in Paris",
                              "-metadata", "creation_time=2021-05-04T10:20:30Z",
                              "-metadata", "com.apple.quicktime.software=Shot 2",
                              "-metadata", "title=Harbour",
                              "-movflags", "use_metadata_tags"});
    // ffmpeg's tags land in one kind of metadata box; exiftool adds the other places a movie can
    // keep them: user data, the item list, the keys and XMP. This branch returns here, so movies
    // get neither kTaggedFields nor the profile and maker note.
    return !clip.isEmpty() &&
                   exiftool(path, {"-UserData:Make=Acme", "-UserData:Model=Seer 9",
                                   "-UserData:GPSCoordinates=48.8567, 2.3522", "-UserData:Artist=Jane Private",
                                   "-UserData:Description=Seen in Paris", "-ItemList:Author=Jane Private",
                                   "-Keys:Title=Harbour", "-XMP-photoshop:City=Paris"})
               ? readAll(path)
               : QByteArray();
  }
  if (ext == u"heic" || ext == u"avif") {
    const QString png = dir.filePath(QStringLiteral("fixture-source.png"));
    if (runFfmpeg(dir, QStringLiteral("fixture-source.png"),
                  {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"})
            .isEmpty())
      return {};
    QProcess heifEnc;
    QStringList args{"-q", "90", "-o", path, png};
    // -A makes heif-enc write AV1 instead of its default HEVC. It is put in front because the list
    // already ends with the output and input paths.
    if (ext == u"avif") args.prepend(QStringLiteral("-A"));
    heifEnc.start(QStringLiteral("heif-enc"), args);
    if (!heifEnc.waitForFinished(60000) || heifEnc.exitCode() != 0) return {};
  } else {
    // The GIF gets five frames, one second at five a second, and the still formats get one. Since
    // the scope test compares the number of decoded frames, a removal that kept only the first
    // frame of an animation would be noticed.
    QStringList args{"-f", "lavfi", "-i", ext == u"gif" ? "testsrc2=s=64x48:r=5:d=1" : "testsrc2=s=64x48"};
    if (ext == u"gif")
      args << "-loop"
           << "0";
    else
      args << "-frames:v"
           << "1";
    if (ext == u"webp")
      args << "-c:v"
           << "libwebp";
    if (runFfmpeg(dir, name, args).isEmpty()) return {};
  }
  const QString note = dir.filePath(QStringLiteral("maker-note.exif"));
  const QString icc = dir.filePath(QStringLiteral("srgb.icc"));
  const QString thumb = dir.filePath(QStringLiteral("thumb.jpg"));
  if (!writeAll(note, livePhotoExif()) || !writeAll(icc, deviceIcc()) ||
      !writeAll(thumb, encode(noisyImage(16, 12, QColor(250, 10, 10)), "jpeg")))
    return {};
  // With <= exiftool takes a tag's value from the named file instead of from the text. This is how
  // the binary profile and the thumbnail get in.
  QStringList extra{"-ICC_Profile<=" + icc};
  if (ext == u"jpg") extra << "-ThumbnailImage<=" + thumb;
  // The maker note is copied as a block from the small Exif file. The arguments after
  // -tagsfromfile name what is copied from there, so the fields set by value have to stand before
  // it.
  return exiftool(path, kTaggedFields + extra + QStringList{"-tagsfromfile", note, "-makernotes"}) ? readAll(path)
                                                                                                   : QByteArray();
}

// The frames a decoder finds in the file (ffmpeg; libheif for HEIF and AVIF); 0 when it fails.
int decodedFrames(const QString& path, const QByteArray& bytes) {
  if (path.endsWith(u".heic") || path.endsWith(u".avif")) {
    // For HEIF the answer is 1 or 0: whether the primary image decodes, not a count. The context
    // reads the caller's bytes without copying them, so they have to live until it is freed. The
    // chain stops at the first failure and leaves the later pointers null, hence the checks before
    // each release.
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    const bool ok =
        heif_context_read_from_memory_without_copy(context, bytes.constData(), size_t(bytes.size()), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
            heif_error_Ok;
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    return ok ? 1 : 0;
  }
  // -count_frames makes ffprobe decode the whole stream instead of trusting the container's
  // figure, so a picture damaged by the rewrite lowers the count. Output that is no number reads
  // as 0, which counts as a failure.
  QProcess p;
  p.start(QStringLiteral("ffprobe"), {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                      "stream=nb_read_frames", "-of", "csv=p=0", path});
  return p.waitForFinished(60000) && p.exitCode() == 0 ? p.readAllStandardOutput().trimmed().toInt() : 0;
}

TEST(RedactService, EachScopeRemovesWhatItNamesFromEveryFormatAndKeepsThePicture) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  QTemporaryDir dir;
  // Tags that stay unless their own scope goes, where the format holds Exif.
  const std::pair<const char*, int> anchors[] = {{"GPS:GPSLatitude", 1},
                                                 {"IFD0:Make", 2},
                                                 {"ExifIFD:DateTimeOriginal", 4},
                                                 {"IFD0:Software", 8},
                                                 {"Apple:MediaGroupUUID", 16},
                                                 {"IFD0:ImageDescription", 15},
                                                 {"IFD0:Orientation", 0},
                                                 {"ExifIFD:ExposureTime", 0},
                                                 {"ICC_Profile:ProfileDescription", 0},
                                                 {"ICC-header:DeviceModel", 2},
                                                 {"ICC_Profile:DeviceModelDesc", 2}};
  // First everything at once, then each scope alone. The single scopes show that removing one
  // group leaves the others in place; 31 shows that nothing is left when all go.
  const int scopes[] = {31, 1, 2, 4, 8, 16};
  for (const QString fixture : {"jpg", "tif", "magick-tif", "png", "magick-png", "webp", "magick-webp", "gif",
                                "magick-gif", "heic", "avif", "mp4", "mov"}) {
    SCOPED_TRACE(fixture.toStdString());
    const QByteArray source = taggedPhoto(dir, fixture);
    ASSERT_FALSE(source.isEmpty());
    const QString ext = fixture.section(u'-', -1);
    const QString sourcePath = dir.filePath(QStringLiteral("fixture-%1.%2").arg(fixture.section(u'-', 0, 0), ext));
    const QStringList before = exiftoolTags(sourcePath);
    // A source with few tags, or one that does not decode, would let the checks below pass for the
    // wrong reason, so each fixture has to prove itself before the scopes are tried.
    ASSERT_GE(before.size(), 10) << before.join(u' ').toStdString();
    const int frames = decodedFrames(sourcePath, source);
    ASSERT_GE(frames, 1);
    for (const int scope : scopes) {
      SCOPED_TRACE(scope);
      const QString shared = dir.filePath(QStringLiteral("shared.") + ext);
      if (ext == u"mp4" || ext == u"mov") {
        // (A movie loses all its metadata whatever the scope.)
        ASSERT_EQ(redact.call("video", redactArguments(scope, {{"srcPath", sourcePath}, {"dstPath", shared}})),
                  Value(shared));
      } else {
        const Value reply = redact.call("image", redactArguments(scope, {{"bytes", source}}));
        ASSERT_TRUE(reply.isBytes());
        ASSERT_TRUE(writeAll(shared, reply.toBytes()));
      }
      const QByteArray out = readAll(shared);
      // Equal frame counts show that the picture still decodes after the rewrite and that an
      // animation or movie lost no frames.
      EXPECT_EQ(decodedFrames(shared, out), frames);
      const QStringList after = exiftoolTags(shared);
      // Nothing of the scope's meaning, and nothing the judge cannot place, is left.
      for (const QString& key : after) EXPECT_FALSE(namedBy(key) & scope) << key.toStdString();
      // An anchor is checked only when the source had it and the scope does not name it. With
      // scope 1, IFD0:Make has to remain, while ImageDescription, named by 15, is skipped because
      // it may go. With scope 16 the description has to remain as well. The anchors with 0 have to
      // outlast all scopes.
      for (const auto& [key, named] : anchors) {
        if (before.contains(QLatin1String(key)) && !(named & scope))
          EXPECT_TRUE(after.contains(QLatin1String(key))) << key;
      }
      // Not even as stray bytes.
      for (const auto& [value, named] : kPlanted) {
        // A tag can vanish from exiftool's view while its text still lies in an unused part of the
        // file, so the raw bytes are searched too. No planted value carries the maker bit, so for
        // scope 16 this check has nothing to look for.
        if (named & scope) EXPECT_FALSE(out.contains(value)) << value.constData();
      }
    }
  }
}

TEST(RedactService, CopiesThatCannotBeCleanedAreRefused) {
  const Served redact(ownName(redact_channel::name), &handleRedactCall);
  QTemporaryDir dir;
  const QByteArray heic = taggedPhoto(dir, QStringLiteral("heic"));
  const QByteArray gif = taggedPhoto(dir, QStringLiteral("gif"));
  ASSERT_FALSE(heic.isEmpty());
  ASSERT_FALSE(gif.isEmpty());
  const QByteArray xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>Paris</x:xmpmeta>";
  // A box of 8 + 16 bytes and the XMP text: size, type "uuid", a 16-byte identifier, then the
  // content. The size field covers the whole box, itself included, so the box is well formed and
  // the refusal is due to its kind, not to broken lengths.
  QByteArray userBox(8, '\0');
  qToBigEndian(quint32(8 + 16 + xmp.size()), userBox.data());
  userBox.replace(4, 4, "uuid");
  userBox += QByteArray(16, '\x42') + xmp;
  const struct {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"a HEIF box this cannot rewrite", heic + userBox},
      {"a cut HEIF", heic.left(heic.size() - 40)},
      {"a GIF without its end", gif.left(gif.size() - 1)},
      {"no picture", QByteArray("not an image at all")},
  };
  // The different reasons all lead to one code and message, so the caller learns only that there
  // is no copy to share. No partly cleaned bytes come back in any of these cases.
  const std::pair<QString, QString> refused{QStringLiteral("redact"), QStringLiteral("image redact failed")};
  for (const auto& c : cases) EXPECT_EQ(redact.error("image", Value::map({{"bytes", c.bytes}})), refused) << c.what;

  // A HEIF's colour profile is one of its pictures' properties, which are
  // not rewritten: one made for the device is refused when the device is
  // to go, and shared when it is not.
  const QString png = dir.filePath(QStringLiteral("profiled.png"));
  const QString profiled = dir.filePath(QStringLiteral("profiled.heic"));
  const QString icc = dir.filePath(QStringLiteral("device.icc"));
  ASSERT_FALSE(
      runFfmpeg(dir, QStringLiteral("profiled.png"), {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1"})
          .isEmpty());
  ASSERT_TRUE(writeAll(icc, deviceIcc()));
  // The profile goes into the PNG first, because heif-enc carries it from there into the
  // properties of the HEIC picture, which is the place this check needs it in.
  ASSERT_TRUE(exiftool(png, {"-ICC_Profile<=" + icc}));
  QProcess heifEnc;
  heifEnc.start(QStringLiteral("heif-enc"), {"-q", "90", "-o", profiled, png});
  ASSERT_TRUE(heifEnc.waitForFinished(60000) && heifEnc.exitCode() == 0);
  const QByteArray withProfile = readAll(profiled);
  EXPECT_EQ(redact.error("image", redactArguments(2, {{"bytes", withProfile}})), refused);
  EXPECT_TRUE(redact.call("image", redactArguments(1, {{"bytes", withProfile}})).isBytes());
}

// ---- photo optimizer

// exiftool's view of a photo's metadata: every tag outside the file's own
// facts (sizes, encoding), by group and name.
QJsonObject photoMetadata(const QString& path) {
  // -n prints raw numbers instead of words, so the orientation reads as 6 and can be compared as
  // an integer. The result is an object, so two photos compare equal only with the same tags and
  // the same values.
  QProcess p;
  p.start(QStringLiteral("exiftool"), {"-j", "-a", "-G1", "-n", path});
  if (!p.waitForFinished(60000)) return {};
  QJsonObject tags = QJsonDocument::fromJson(p.readAllStandardOutput()).array().at(0).toObject();
  // keys() answers a list of its own, so removing entries from tags while looping over it is
  // allowed. Names, dates and sizes of the file differ between source and result and would spoil
  // the comparison.
  for (const QString& key : tags.keys()) {
    if (key == u"SourceFile" || key.startsWith(u"System:") || key.startsWith(u"File:") ||
        key.startsWith(u"ExifTool:") || key.startsWith(u"Composite:"))
      tags.remove(key);
  }
  return tags;
}

// True when ffmpeg decodes the whole picture without a complaint.
bool decodesCleanly(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "null", "-"});
  // The exit code alone is not enough, because ffmpeg can report damaged data and still end with
  // 0. With -v error a sound picture prints nothing, so any text on the error stream counts as a
  // failure.
  return p.waitForFinished(60000) && p.exitCode() == 0 && p.readAllStandardError().isEmpty();
}

// A camera-like photo: a noisy test picture at high quality with Exif
// (turned by its orientation), GPS, XMP, IPTC and an ICC profile.
QByteArray cameraPhoto(const QTemporaryDir& dir, const char* size = "1600x1200", const char* quality = "1") {
  // -qmin 1 is needed along with -q:v 1, as ffmpeg's default lower limit of 2 would otherwise hold
  // the quality back. The noise keeps the file large, so that it passes the optimizer's minimum
  // size and has something to save.
  const QByteArray made =
      runFfmpeg(dir, QStringLiteral("camera.jpg"),
                {"-f", "lavfi", "-i", QStringLiteral("testsrc2=s=%1:d=1,noise=alls=4:allf=t").arg(QLatin1String(size)),
                 "-frames:v", "1", "-qmin", "1", "-q:v", QLatin1String(quality)});
  // Each call writes the same camera.jpg, so a later call replaces the earlier photo on disk. A
  // test that makes several has to keep the returned bytes, and can read tags by path only for the
  // latest one.
  const QString path = dir.filePath(QStringLiteral("camera.jpg"));
  const QString icc = dir.filePath(QStringLiteral("srgb.icc"));
  if (made.isEmpty() || !writeAll(icc, QColorSpace(QColorSpace::SRgb).iccProfile())) return {};
  // (ffmpeg names itself in a comment, which a camera does not write.)
  if (!exiftool(path, {"-Comment=", "-Orientation#=6", "-Make=Acme", "-Model=Seer 9", "-GPSLatitude=48.856667",
                       "-GPSLatitudeRef=N", "-XMP-dc:Title=Harbour", "-IPTC:City=Paris", "-ICC_Profile<=" + icc}))
    return {};
  return readAll(path);
}

// A noisy HEIC written by libheif, shown turned by orientation (its own
// rotation box), with an alpha channel when asked and an Exif item of the
// given TIFF data.
QByteArray noisyHeic(int width, int height, int orientation, bool alpha = false, const QByteArray& exif = {}) {
  // In RGBA8888 the bytes lie in the order R, G, B, A on each platform. The copy below can
  // therefore take all four bytes of a pixel, or just the first three when no alpha is wanted.
  const QImage noisy = noisyImage(width, height, QColor(150, 110, 80), 4).convertToFormat(QImage::Format_RGBA8888);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 98);
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  // libheif may pad its rows, so the place of a row is worked out from the stride it reports and
  // not from the width. Assuming width times channels would slant the picture wherever the two
  // differ.
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::copy_n(noisy.constScanLine(y) + x * 4, channels, plane + y * stride + x * channels);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // The pixels stay as they are and the turn is recorded beside them: with orientation 6 an 800 x
  // 600 picture is stored so and shown as 600 x 800. The value has to be set before encoding,
  // where the options are read.
  options->image_orientation = heif_orientation(orientation);
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(context, image, encoder, options, &handle);
  // The Exif item is attached to the encoded picture, so it needs the handle from the encoding
  // step and has to be added before the context is written out.
  if (!exif.isEmpty()) heif_context_add_exif_metadata(context, handle, exif.constData(), int(exif.size()));
  QByteArray out;
  // libheif hands the finished file to this function, and userdata is the pointer passed to
  // heif_context_write below, here out. The lambda captures nothing, which it must not do to serve
  // as a C function pointer.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                       static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(context, &writer, &out);
  heif_image_handle_release(handle);
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out;
}

// Width and height of a HEIC as shown, by libheif.
QSize heicShownSize(const QByteArray& bytes) {
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  QSize size;
  if (heif_context_read_from_memory_without_copy(context, bytes.constData(), size_t(bytes.size()), nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    // The handle's width and height already include the turn recorded in the file, so the picture
    // need not be decoded. When the file cannot be read, size stays at its default of -1 x -1,
    // which matches no expected size.
    size = QSize(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  return size;
}

Value optimizeArgs(const QByteArray& bytes, Value quality = 1) {
  return Value::map({{"bytes", bytes}, {"quality", std::move(quality)}, {"allowCameraExtras", false}});
}

TEST(PhotoOptimizerService, AnswersASmallerValidJpegThatKeepsMetadataAndOrientation) {
  const Served optimizer(ownName(photo_optimizer_channel::name), &handlePhotoOptimizerCall);
  QTemporaryDir dir;
  const QByteArray source = cameraPhoto(dir);
  // Below this size the optimizer would answer "limits" and the test would say nothing about the
  // optimizing itself.
  ASSERT_GE(source.size(), kPhotoOptimizerMinBytes);
  EXPECT_EQ(optimizer.call("available"), Value(true));
  const QString sourcePath = dir.filePath(QStringLiteral("camera.jpg"));
  const QJsonObject sourceTags = photoMetadata(sourcePath);
  ASSERT_EQ(sourceTags[u"IFD0:Orientation"].toInt(), 6);
  ASSERT_TRUE(sourceTags.contains(u"ICC_Profile:ProfileDescription"));

  // (Quality 0 keeps so much that a photo this fine rarely shrinks enough.)
  for (const int quality : {1, 2}) {
    SCOPED_TRACE(quality);
    const Value reply = optimizer.call("optimize", optimizeArgs(source, quality));
    ASSERT_EQ(reply[u"reason"].toString().toStdString(), "optimized");
    const QByteArray result = reply[u"bytes"].toBytes();
    // The result has to save at least a twentieth: from 1,000,000 bytes it may keep at most
    // 950,000. A smaller gain has to be answered with "noSavings" and not with a result.
    EXPECT_LE(result.size(), source.size() - source.size() / 20);
    EXPECT_EQ(reply[u"sourceHash"],
              Value(QString::fromLatin1(QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex())));
    // Both hashes are lower case hexadecimal SHA-256, one of the bytes sent and one of the bytes
    // returned. They are worked out again here, so mixing up the two or hashing an earlier stage
    // of the result would show.
    EXPECT_EQ(reply[u"resultHash"],
              Value(QString::fromLatin1(QCryptographicHash::hash(result, QCryptographicHash::Sha256).toHex())));

    const QString out = dir.filePath(QStringLiteral("optimized.jpg"));
    ASSERT_TRUE(writeAll(out, result));
    EXPECT_TRUE(decodesCleanly(out));
    // The same metadata, orientation and profile included, and the same stored pixels' size.
    EXPECT_EQ(photoMetadata(out), sourceTags);
    EXPECT_EQ(decodeBytes(result).size(), decodeBytes(source).size());
    // The compact step writes a progressive JPEG.
    QProcess process;
    // With -n exiftool prints the process as a number: 0 is baseline and 2 progressive. Quality 1
    // has to stay baseline, and only quality 2 may change the kind of file.
    process.start(QStringLiteral("exiftool"), {"-s3", "-n", "-EncodingProcess", out});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.readAllStandardOutput().trimmed(), quality == 2 ? "2" : "0");
    // The source's segments come first, byte for byte.
    const auto sourceSegments = readJpegPayloads(source, false);
    const auto resultSegments = readJpegPayloads(result, false);
    ASSERT_TRUE(sourceSegments && resultSegments);
    EXPECT_EQ(comparableSegments(*resultSegments), comparableSegments(*sourceSegments));
  }
}

TEST(PhotoOptimizerService, RefusesWhatItCannotCarryOverOrCheck) {
  const Served optimizer(ownName(photo_optimizer_channel::name), &handlePhotoOptimizerCall);
  QTemporaryDir dir;
  const QByteArray photo = cameraPhoto(dir);
  ASSERT_FALSE(photo.isEmpty());
  // The photo without its two-byte start marker. The cases below put one segment between that
  // marker and the rest, so they differ from a good photo by just this segment, and the reason
  // answered must be due to it.
  const QByteArray afterSoi = photo.mid(2);
  const QByteArray soi = photo.left(2);
  ASSERT_FALSE(runFfmpeg(dir, QStringLiteral("grey.jpg"),
                         {"-f", "lavfi", "-i", "testsrc2=s=1600x1200:d=1,noise=alls=4:allf=t", "-frames:v", "1",
                          "-pix_fmt", "gray", "-qmin", "1", "-q:v", "1"})
                   .isEmpty());
  // ffmpeg's own comment has to go, since a comment is answered with "unknownResources", as a case
  // below shows, and the grey photo is meant to be optimized.
  ASSERT_TRUE(exiftool(dir.filePath(QStringLiteral("grey.jpg")), {"-Comment="}));
  const QByteArray grey = readAll(dir.filePath(QStringLiteral("grey.jpg")));
  // Already compressed harder than any quality step would.
  const QByteArray coarse = cameraPhoto(dir, "3200x2400", "12");
  ASSERT_GE(coarse.size(), kPhotoOptimizerMinBytes);

  struct Case {
    const char* name;
    QByteArray bytes;
    Value quality;
    const char* reason;
  };
  // Sides that are no multiple of the chroma blocks.
  const QByteArray odd = cameraPhoto(dir, "1601x1203");
  // The limits are tested on both sides. 10,000 x 5,000 is 50,000,000 pixels and passes, then
  // fails because the data does not match the changed header; 10,001 x 5,000 is over and answers
  // "limits" first. The cut photo comes again with an end marker added, so that looking for the
  // marker alone cannot accept it.
  const std::vector<Case> cases = {
      {"grey photo", grey, 1, "optimized"},
      {"odd size", odd, 1, "optimized"},
      {"one byte below the floor", QByteArray(kPhotoOptimizerMinBytes - 1, 'x'), 1, "limits"},
      {"at the floor", QByteArray(kPhotoOptimizerMinBytes, 'x'), 1, "unsupported"},
      {"at the ceiling", QByteArray(kPhotoOptimizerMaxBytes, 'x'), 1, "unsupported"},
      {"one byte above the ceiling", QByteArray(kPhotoOptimizerMaxBytes + 1, 'x'), 1, "limits"},
      {"10,000 x 5,000 by its header: within the pixel limit", withJpegDimensions(photo, 10000, 5000), 1,
       "unsupported"},
      {"10,001 x 5,000 by its header", withJpegDimensions(photo, 10001, 5000), 1, "limits"},
      {"quality 3", photo, 3, "limits"},
      {"quality -1", photo, -1, "limits"},
      {"PNG", encode(noisyImage(800, 600, QColor(90, 140, 200)), "png"), 1, "unsupported"},
      {"comment", soi + jpegSegment(0xFE, "made by hand") + afterSoi, 1, "unknownResources"},
      {"extended XMP", soi + jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xmp/extension/\0x", 36)) + afterSoi, 1,
       "unknownResources"},
      {"bytes after the image", photo + "trailing", 1, "unknownResources"},
      {"secondary image without a gain map", multiPictureFile(photo, {photo}), 1, "unknownResources"},
      {"gain map", soi + jpegSegment(0xE2, QByteArray("urn:iso:std:iso:ts:21496:-1\0\0\0", 30)) + afterSoi, 1,
       "unsupported"},
      {"cut short", photo.left(photo.size() * 2 / 3), 1, "unsupported"},
      {"cut short, end marker added", photo.left(photo.size() * 2 / 3) + "\xFF\xD9", 1, "unsupported"},
      {"no savings", coarse, 0, "noSavings"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optimizer.call("optimize", optimizeArgs(c.bytes, c.quality))[u"reason"].toString().toStdString(),
              c.reason)
        << c.name;
  }
}

TEST(PhotoOptimizerService, HeicKeepsItsTurnAndMetadataOrIsRefused) {
  // Without an HEVC encoder the HEIC cases could not be answered as expected, so the test stops
  // here with a clear cause.
  ASSERT_TRUE(heicEncoderAvailable());
  const Served optimizer(ownName(photo_optimizer_channel::name), &handlePhotoOptimizerCall);
  QTemporaryDir dir;
  const QString sourcePath = dir.filePath(QStringLiteral("photo.heic"));
  // The file's own rotation and the Exif orientation set below both say 6, as the optimizer wants
  // them to agree. The last case of this test leaves the rotation out and is refused.
  ASSERT_TRUE(writeAll(sourcePath, noisyHeic(800, 600, 6)));
  ASSERT_TRUE(exiftool(sourcePath, {"-Orientation#=6", "-Make=Acme", "-GPSLatitude=48.856667", "-GPSLatitudeRef=N",
                                    "-XMP-dc:Title=Harbour"}));
  const QByteArray source = readAll(sourcePath);
  ASSERT_GE(source.size(), kPhotoOptimizerMinBytes);
  const QJsonObject sourceTags = photoMetadata(sourcePath);
  ASSERT_EQ(sourceTags[u"IFD0:Orientation"].toInt(), 6);
  ASSERT_EQ(heicShownSize(source), QSize(600, 800));

  const Value reply = optimizer.call("optimize", optimizeArgs(source, 2));
  ASSERT_EQ(reply[u"reason"].toString().toStdString(), "optimized");
  const QByteArray result = reply[u"bytes"].toBytes();
  EXPECT_LE(result.size(), source.size() - source.size() / 20);
  // The result has to be shown upright just once. Dropping the turn would give 800 x 600, and so
  // would turning the pixels while also keeping the rotation.
  EXPECT_EQ(heicShownSize(result), QSize(600, 800));
  const QString out = dir.filePath(QStringLiteral("optimized.heic"));
  ASSERT_TRUE(writeAll(out, result));
  QJsonObject resultTags = photoMetadata(out);
  for (const QString& key : sourceTags.keys()) {
    // Only the Exif, GPS and XMP tags: the container's own boxes are the encoder's.
    if (key.startsWith(u"IFD0:") || key.startsWith(u"GPS:") || key.startsWith(u"XMP-"))
      EXPECT_EQ(resultTags[key], sourceTags[key]) << key.toStdString();
  }

  struct Case {
    const char* name;
    QByteArray bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"alpha channel", noisyHeic(800, 600, 1, true), "pixelFormat"},
      {"Live Photo still", noisyHeic(800, 600, 1, false, livePhotoExif()), "livePhoto"},
      // Its Exif turns it while the file itself does not: refused on the comparison as shown.
      {"Exif orientation without a rotation box",
       [&] {
         const QString path = dir.filePath(QStringLiteral("unturned.heic"));
         writeAll(path, noisyHeic(800, 600, 1));
         exiftool(path, {"-Orientation#=6"});
         return readAll(path);
       }(),
       "metadata"},
  };
  for (const Case& c : cases) {
    // A picture that compressed below the minimum would be answered with "limits", which would
    // hide the reason that the case is about.
    ASSERT_GE(c.bytes.size(), kPhotoOptimizerMinBytes) << c.name;
    EXPECT_EQ(optimizer.call("optimize", optimizeArgs(c.bytes, 2))[u"reason"].toString().toStdString(), c.reason)
        << c.name;
  }
}

TEST(PhotoOptimizerService, MalformedCallsAreNotImplemented) {
  const Served optimizer(ownName(photo_optimizer_channel::name), &handlePhotoOptimizerCall);
  const QByteArray bytes(kPhotoOptimizerMinBytes, 'x');
  // These calls have the wrong shape: no map, a missing key, or a value of the wrong type, where
  // the number 1.0 does not pass for the integer 1. They throw, whereas an integer quality outside
  // the range, such as 3, gets an ordinary reply with the reason "limits".
  const std::vector<Value> malformed = {
      Value(),
      Value(bytes),
      Value::map({{"quality", 1}, {"allowCameraExtras", false}}),
      Value::map({{"bytes", bytes}, {"quality", "1"}, {"allowCameraExtras", false}}),
      Value::map({{"bytes", bytes}, {"quality", 1.0}, {"allowCameraExtras", false}}),
      Value::map({{"bytes", bytes}, {"quality", 1}}),
      Value::map({{"bytes", "text"}, {"quality", 1}, {"allowCameraExtras", true}}),
  };
  for (const Value& args : malformed) EXPECT_THROW(optimizer.call("optimize", args), engine::NotImplementedException);
  EXPECT_THROW(optimizer.call("compress", optimizeArgs(bytes)), engine::NotImplementedException);
  // The same bytes in a well formed call get a normal reply. This shows that the shape of the
  // arguments caused the exceptions above, and not the content of the bytes.
  EXPECT_EQ(optimizer.call("optimize", optimizeArgs(bytes))[u"reason"], Value("unsupported"));
}

}  // namespace
}  // namespace orlimar
