#pragma once

// What a file is shown and opened as, decided from its name alone (never
// from its contents): one table of extensions for the whole application, so
// import, the library, the viewer and sharing agree on what is a photo, a
// video or a text document.
//
//   if (isImageFileName(item.name)) ...
//   switch (mediaFileKind(name)) { case MediaFileKind::video: ... }
//
// The extension is the text after the last "." of the whole string,
// lower-cased and compared exactly: "backup.tar.gz" has the extension "gz",
// "notes." has an empty one, and "a.b/c" has "b/c" (callers that hold a path
// pass its last segment). Pure functions; any thread.

#include <QString>

namespace orlimar {

enum class MediaFileKind { image, video, none };

// png jpg jpeg gif webp heic heif → image; mp4 mov m4v mkv webm avi →
// video; anything else → none.
MediaFileKind mediaFileKind(const QString& name);
bool isImageFileName(const QString& name);
bool isVideoFileName(const QString& name);
// txt text md markdown log json csv yaml yml xml ini conf html htm. No
// image or video extension is text.
bool isTextFileName(const QString& name);
// Ends in .html or .htm, in any letter case.
bool isHtmlFileName(const QString& name);

// The lower-cased text after the last "." of name; empty without a dot.
QString fileNameExtension(const QString& name);

// The password manager's own items: its entries end in ".pvsecret" and live in
// the root folder ".passwords". Screens that show or move files leave them out.
inline constexpr char16_t kSecretSuffix[] = u".pvsecret";
inline constexpr char16_t kPasswordFolderName[] = u".passwords";
// True when the name ends with ".pvsecret" in any letter case.
bool isSecretName(const QString& name);
// A folder named exactly ".passwords", or a file whose name is a secret's.
bool isPasswordArtifact(const QString& name, bool isFolder);

}  // namespace orlimar
