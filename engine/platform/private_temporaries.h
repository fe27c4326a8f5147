#pragma once

// Folders of decrypted or pasted copies that live only while this process uses them: the
// copy a drag hands to another application ("drag-…") and the pictures of a paste that
// exist only on the clipboard ("paste-…") and a file opened with the application, staged
// for the import ("open-…"), and the copy of a synced file fetched back to
// be compared with its local file ("check-…") or an object of a sync store read whole
// ("sync-…"). Each is made in the private temporary root
// (mode 0700) and held locked (flock on the folder itself) for as long as it exists, so a
// sweep can tell the folders of a running process, whichever instance it is, from those a
// crash left behind: only folders nobody holds are removed.
//
//   OwnedTempFolder folder(OwnedTempFolder::kDragPrefix);   // throws when it cannot be made
//   write(folder.filePath("photo.jpg"));
//   // folder and everything in it go with the object
//
// Removal never follows links: a link is removed as a link, and what lies in a folder is
// removed entry by entry below the folder's own descriptor.

#include <QString>
#include <QStringList>

namespace orlimar::engine {

class OwnedTempFolder {
 public:
  static constexpr const char kDragPrefix[] = "drag-";
  static constexpr const char kPastePrefix[] = "paste-";
  // A file opened with the application, staged for the import.
  static constexpr const char kOpenPrefix[] = "open-";
  // A copy downloaded from a sync store to be compared with the local file.
  static constexpr const char kCheckPrefix[] = "check-";
  // An object of a sync store read whole.
  static constexpr const char kSyncPrefix[] = "sync-";
  // The prefixes of every folder made this way.
  static QStringList prefixes();

  // A new folder "<prefix>XXXXXX" in the private temporary root, locked by this object.
  explicit OwnedTempFolder(const QString& prefix);
  // As above, in root instead of the private temporary root.
  OwnedTempFolder(const QString& root, const QString& prefix);
  ~OwnedTempFolder();
  OwnedTempFolder(const OwnedTempFolder&) = delete;
  OwnedTempFolder& operator=(const OwnedTempFolder&) = delete;

  const QString& path() const { return path_; }
  QString filePath(const QString& name) const;
  // Removes the folder and all it holds now, before the object goes (once).
  void remove();

 private:
  void make(const QString& root, const QString& prefix);

  QString path_;
  int fd_ = -1;
};

// Removes from root every entry named with one of OwnedTempFolder's prefixes that no
// running process holds: such folders with all they contain, and files or links of those
// names themselves. Errors leave the entry for the next sweep.
void sweepUnheldTempFolders(const QString& root);

// Removes the folder at path and all it holds without following any link; a link at path
// is removed itself. Answers whether nothing is left.
bool removeTreeNoFollow(const QString& path);

}  // namespace orlimar::engine
