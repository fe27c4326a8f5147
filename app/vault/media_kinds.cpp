/*
 * Sorts file names into images, videos, text, HTML and password items by looking at the name
 * alone. The extension is cut out and lower-cased once, then compared with fixed lists; the HTML
 * and secret checks compare the end of the name instead.
 */
#include "vault/media_kinds.h"

#include <QLatin1StringView>

#include <algorithm>
#include <initializer_list>

namespace orlimar {

namespace {

// Compares exactly, so ext must already be lower case, as fileNameExtension returns it.
bool listed(const QString& ext, std::initializer_list<QLatin1StringView> table) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

}  // namespace

bool isHtmlFileName(const QString& name) {
  return name.endsWith(QLatin1String(".html"), Qt::CaseInsensitive) ||
         name.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive);
}

bool isSecretName(const QString& name) { return name.endsWith(QStringView(kSecretSuffix), Qt::CaseInsensitive); }

// The folder match is case-sensitive and the file match is not: a folder called "x.pvsecret" or a
// file called ".passwords" gives false.
bool isPasswordArtifact(const QString& name, bool isFolder) {
  return isFolder ? name == QStringView(kPasswordFolderName) : isSecretName(name);
}

QString fileNameExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // For "clip.MoV" the dot is at 4 and mid(5) gives "MoV", then "mov".
  return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

MediaFileKind mediaFileKind(const QString& name) {
  using namespace Qt::Literals::StringLiterals;
  const QString ext = fileNameExtension(name);
  if (ext.isEmpty()) return MediaFileKind::none;
  if (listed(ext, {"png"_L1, "jpg"_L1, "jpeg"_L1, "gif"_L1, "webp"_L1, "heic"_L1, "heif"_L1}))
    return MediaFileKind::image;
  if (listed(ext, {"mp4"_L1, "mov"_L1, "m4v"_L1, "mkv"_L1, "webm"_L1, "avi"_L1})) return MediaFileKind::video;
  return MediaFileKind::none;
}

bool isImageFileName(const QString& name) { return mediaFileKind(name) == MediaFileKind::image; }

bool isVideoFileName(const QString& name) { return mediaFileKind(name) == MediaFileKind::video; }

bool isTextFileName(const QString& name) {
  using namespace Qt::Literals::StringLiterals;
  const QString ext = fileNameExtension(name);
  return !ext.isEmpty() && listed(ext, {"txt"_L1, "text"_L1, "md"_L1, "markdown"_L1, "log"_L1, "json"_L1, "csv"_L1,
                                        "yaml"_L1, "yml"_L1, "xml"_L1, "ini"_L1, "conf"_L1, "html"_L1, "htm"_L1});
}

}  // namespace orlimar
