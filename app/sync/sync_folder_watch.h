#pragma once

// The file events of a vault folder, from inotify:
//
//   auto watch = std::make_shared<VaultFolderWatch>(root);
//   watch->onEvent = [](const VaultFolderEvent& e) { ... };
//   watch->onEnded = [](std::exception_ptr error) { ... };   // re-arm later
//   co_await watch->start();                                  // fails when it cannot watch
//
// Watched: the vault folder, its four folders "objects", "thumbs",
// "previews" and "oplog" (each one level deep), and the vault folder's
// parent for the vault folder itself being created, deleted or moved.
// Files are reported when created, written, deleted or moved; changes of
// attributes only are not reported. A data folder created later is watched
// as soon as it appears, and so is the vault folder when it comes back.
//
// All system calls (setting the watches up included) run on a thread of the
// watch's own, so a folder on a hanging file system never blocks the UI
// thread; events are handed to the UI thread in the order they happened.
// The watch ends (onEnded) when the parent folder goes away, the kernel's
// queue overflowed (events were lost) or reading fails.

#include "engine/async/future.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

struct VaultFolderEvent {
  enum class Kind { create, modify, remove, move };
  Kind kind = Kind::modify;
  QString path;                        // absolute
  std::optional<QString> destination;  // a move's new path, when it stayed in sight
  bool isDirectory = false;
};

class VaultFolderWatch final : public QObject {
  Q_OBJECT

 public:
  explicit VaultFolderWatch(QString root);
  ~VaultFolderWatch() override;  // cancels

  VaultFolderWatch(const VaultFolderWatch&) = delete;
  VaultFolderWatch& operator=(const VaultFolderWatch&) = delete;

  // Sets the watches up; fails (std::system_error) when the parent folder
  // cannot be watched. Call once.
  engine::Future<void> start();
  // Stops the thread; no callback runs afterwards. Repeatable.
  void cancel();

  const QString& root() const { return root_; }

  // Called on the UI thread; set them before start().
  std::function<void(const VaultFolderEvent&)> onEvent;
  std::function<void(std::exception_ptr error)> onEnded;

  struct Worker;

 private:
  void deliver(const VaultFolderEvent& event);
  void end(std::exception_ptr error);

  QString root_;
  std::shared_ptr<Worker> worker_;
  bool cancelled_ = false;
};

// The watch's queue overflowed: events were lost.
class VaultFolderWatchOverflow : public std::runtime_error {
 public:
  VaultFolderWatchOverflow() : std::runtime_error("file event queue overflowed") {}
};

}  // namespace orlimar
