#pragma once

#include <QString>

#include <stdexcept>

namespace orlimar::engine {

class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's standard folders. The default instance follows the XDG
// base directories of the user; an instance made with an explicit root puts
// every folder below that root, so tests never touch the user's files.
class Paths {
 public:
  Paths();
  explicit Paths(const QString& root);

  QString applicationSupportDir() const;  // ~/.local/share/Orlimar
  QString cachesDir() const;              // ~/.cache/Orlimar
  QString configDir() const;              // ~/.config/Orlimar
  QString temporaryDir() const;           // the system's temporary folder
  QString documentsDir() const;           // ~/Documents

  // A folder only this user can enter (mode 0700), for decrypted
  // temporaries: "orlimar-private" under $XDG_RUNTIME_DIR, or under the cache
  // folder when there is no runtime folder. Created when missing. Throws
  // PathError when it cannot be made, or when what is there is a symbolic
  // link, not a folder, owned by another user, or open to others.
  QString privateTempDir() const;

  // The process-wide folders: platformHooks().paths, the user's folders
  // unless a test replaced them.
  static Paths current();

 private:
  QString appSupport_;
  QString caches_;
  QString config_;
  QString temporary_;
  QString documents_;
  QString runtime_;  // empty: no runtime folder, the cache folder is used
};

// Makes sure the folder at path exists for this application's own files:
// missing folders, parents included, are made with mode 0700, and an existing
// folder of this user that others may enter is tightened to 0700. A symbolic
// link is never followed for the mode change; one that leads to a folder is
// used as it is. Returns false when there is no folder at path afterwards.
bool makePrivateFolder(const QString& path);

}  // namespace orlimar::engine
