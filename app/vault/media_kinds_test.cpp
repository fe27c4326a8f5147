/*
 * Checks the name rules with tricky names first, then runs through the listed extensions, so that
 * a change to a table or to the way the extension is cut out shows up.
 */
#include "vault/media_kinds.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

TEST(MediaKinds, DecidedByTheLowerCasedTextAfterTheLastDot) {
  // kind and text are separate expectations because text documents have the media kind none.
  struct Case {
    const char* name;
    MediaFileKind kind;
    bool text;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", MediaFileKind::image, false},
      {"clip.MoV", MediaFileKind::video, false},
      {".png", MediaFileKind::image, false},  // only an extension
      {"photo.heif", MediaFileKind::image, false},
      {"a.jpeg.webm", MediaFileKind::video, false},  // the last dot decides
      {"report.HTML", MediaFileKind::none, true},
      {"data.Yml", MediaFileKind::none, true},
      {"notes.md", MediaFileKind::none, true},
      {"README", MediaFileKind::none, false},
      {"txt", MediaFileKind::none, false},  // no dot: no extension
      {"notes.", MediaFileKind::none, false},
      {"backup.tar.gz", MediaFileKind::none, false},
      {"a.b/c", MediaFileKind::none, false},       // the extension "b/c" holds a slash
      {"photo.jpg ", MediaFileKind::none, false},  // nothing is trimmed
      {"movie.mp4.part", MediaFileKind::none, false},
      {"", MediaFileKind::none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromUtf8(c.name);
    EXPECT_EQ(mediaFileKind(name), c.kind);
    // The two shortcuts must agree with mediaFileKind for each name, including the names of kind
    // none.
    EXPECT_EQ(isImageFileName(name), c.kind == MediaFileKind::image);
    EXPECT_EQ(isVideoFileName(name), c.kind == MediaFileKind::video);
    EXPECT_EQ(isTextFileName(name), c.text);
  }
}

// The lists are repeated here on purpose of comparison: an extension dropped from the tables, or
// added to both a media table and the text table, fails with its name printed.
TEST(MediaKinds, EveryListedExtensionHasExactlyOneKind) {
  const char* images[] = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif"};
  const char* videos[] = {"mp4", "mov", "m4v", "mkv", "webm", "avi"};
  const char* texts[] = {"txt",  "text", "md",  "markdown", "log",  "json", "csv",
                         "yaml", "yml",  "xml", "ini",      "conf", "html", "htm"};
  // Upper-cases the extension, as in "x.PNG", so each entry also proves that letter case is
  // ignored.
  const auto name = [](const char* ext) { return QStringLiteral("x.") + QString::fromLatin1(ext).toUpper(); };
  for (const char* ext : images) {
    EXPECT_EQ(mediaFileKind(name(ext)), MediaFileKind::image) << ext;
    EXPECT_FALSE(isTextFileName(name(ext))) << ext;
  }
  for (const char* ext : videos) {
    EXPECT_EQ(mediaFileKind(name(ext)), MediaFileKind::video) << ext;
    EXPECT_FALSE(isTextFileName(name(ext))) << ext;
  }
  for (const char* ext : texts) {
    EXPECT_EQ(mediaFileKind(name(ext)), MediaFileKind::none) << ext;
    EXPECT_TRUE(isTextFileName(name(ext))) << ext;
  }
}

}  // namespace
}  // namespace orlimar
