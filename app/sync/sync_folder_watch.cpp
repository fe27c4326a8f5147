/*
 * Turns inotify records into VaultFolderEvent callbacks for one vault folder. start() opens the
 * descriptors, then a detached thread sets the watches up and loops: it polls, drains the queue,
 * translates each record and posts the batch to the owner's thread, where deliver() and end() call
 * the callbacks. Worker is shared by the watch and its thread, so either may let go first. The
 * stopped flag and the eventfd carry a cancellation to the thread, while the watch descriptors
 * change as folders come and go.
 */
#include "sync/sync_folder_watch.h"

#include <QFileInfo>
#include <QFile>
#include <QPointer>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orlimar {

namespace {

constexpr std::array<const char*, 4> kWatchedDataFolders = {"objects", "thumbs", "previews", "oplog"};

// Contents only: attribute changes (IN_ATTRIB) are never asked for.
constexpr uint32_t kWatchFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Writes are left out here, so files modified beside the vault folder do not wake the thread.
constexpr uint32_t kWatchParentMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isWatchedDataFolder(const QByteArray& name) {
  for (const char* folder : kWatchedDataFolders)
    if (name == folder) return true;
  return false;
}

// "/a/vault//" becomes "/a/vault", while "/" stays. With a trailing slash QFileInfo::fileName()
// would be empty, and rootName could not match the parent's events.
QString cleanWatchRoot(QString root) {
  while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
  return root;
}

}  // namespace

struct VaultFolderWatch::Worker {
  QByteArray root;
  QByteArray parent;
  QByteArray rootName;
  QPointer<QObject> owner;  // the VaultFolderWatch
  int inotifyFd = -1;
  int stopFd = -1;
  std::atomic<bool> stopped{false};

  // Touched by the worker thread only.
  int parentWd = -1;
  int rootWd = -1;
  std::map<int, QByteArray> dataWds;

  // Runs when the last of the watch and the thread lets go, so neither can find a descriptor
  // closed while it still uses it.
  ~Worker() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  QString path(const QByteArray& bytes) const { return QFile::decodeName(bytes); }

  void watchData(const QByteArray& name) {
    // A missing folder is skipped here and picked up by its later create event. Adding a folder
    // that is already watched returns the same descriptor, so the map entry is rewritten, not
    // doubled.
    const int wd = inotify_add_watch(inotifyFd, (root + '/' + name).constData(), kWatchFolderMask);
    if (wd >= 0) dataWds[wd] = name;
  }

  // Watches the vault folder and whichever data folders it holds; false
  // when it is not there.
  bool watchRoot() {
    if (rootWd >= 0) return true;
    rootWd = inotify_add_watch(inotifyFd, root.constData(), kWatchFolderMask);
    if (rootWd < 0) return false;
    for (const char* folder : kWatchedDataFolders) watchData(folder);
    return true;
  }

  // A watch follows the inode, not the path: after a rename of the vault folder, watches left in
  // place would report changes under the old path. Calling this with nothing watched does nothing.
  void dropRoot() {
    if (rootWd >= 0) inotify_rm_watch(inotifyFd, rootWd);
    for (const auto& [wd, name] : dataWds) inotify_rm_watch(inotifyFd, wd);
    rootWd = -1;
    dataWds.clear();
  }

  // Descriptors are made on the UI thread, so cancel() never races them.
  void open() {
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  // The watches; may block on a hanging file system.
  void setUp() {
    // The parent comes first, so a vault folder created before the next step is either found by
    // watchRoot() or announced by the parent's watch.
    parentWd = inotify_add_watch(inotifyFd, parent.constData(), kWatchParentMask);
    if (parentWd < 0) throw std::system_error(errno, std::generic_category(), "watch of " + parent.toStdString());
    // A vault folder that is missing, or is not a directory, is no failure: the parent's watch
    // reports when one appears.
    if (!watchRoot() && errno != ENOENT && errno != ENOTDIR)
      throw std::system_error(errno, std::generic_category(), "watch of " + root.toStdString());
  }

  void post(std::vector<VaultFolderEvent> events, std::exception_ptr ended) {
    if (stopped.load()) return;
    engine::detail::postToContext(owner, [owner = owner, events = std::move(events), ended]() {
      // On the UI thread: the watch may be cancelled or gone between events.
      for (const VaultFolderEvent& event : events) {
        // Checked before each event, because the callback for the previous one may have destroyed
        // the watch.
        if (!owner) return;
        static_cast<VaultFolderWatch*>(owner.data())->deliver(event);
      }
      if (ended && owner) static_cast<VaultFolderWatch*>(owner.data())->end(ended);
    });
  }

  // Translates one kernel event; true when the watch has ended.
  bool translate(const inotify_event& raw, std::vector<VaultFolderEvent>& out, std::exception_ptr& ended) {
    using Kind = VaultFolderEvent::Kind;
    // Must come first: the overflow record carries descriptor -1, which is also the value of
    // rootWd while the vault folder is not watched.
    if (raw.mask & IN_Q_OVERFLOW) {
      ended = std::make_exception_ptr(VaultFolderWatchOverflow());
      return true;
    }
    // The kernel pads the name with NUL bytes and counts them in len, so the name is read up to
    // its first NUL.
    const QByteArray name = raw.len > 0 ? QByteArray(raw.name) : QByteArray();
    const bool isDir = raw.mask & IN_ISDIR;
    // Merging looks only at the last event of the current batch: three IN_MODIFY and one
    // IN_CLOSE_WRITE for the same file, read together, give one modify event.
    auto add = [&](Kind kind, const QByteArray& at, bool destination = false) {
      VaultFolderEvent event;
      event.kind = kind;
      event.path = path(at);
      if (destination) event.destination = event.path;
      event.isDirectory = isDir;
      // A long write reports many modifications in a row: one is enough.
      if (!out.empty() && out.back().kind == event.kind && out.back().path == event.path &&
          out.back().destination == event.destination)
        return;
      out.push_back(std::move(event));
    };
    auto fileEvent = [&](const QByteArray& at) {
      if (raw.mask & IN_CREATE) add(Kind::create, at);
      if (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE)) add(Kind::modify, at);
      if (raw.mask & IN_DELETE) add(Kind::remove, at);
      // The halves of a rename are not paired: the old name gives a move without a destination,
      // the new name a move whose path and destination are equal.
      if (raw.mask & IN_MOVED_FROM) add(Kind::move, at);
      if (raw.mask & IN_MOVED_TO) add(Kind::move, at, true);
    };

    if (raw.wd == parentWd) {
      if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        ended = std::make_exception_ptr(
            std::system_error(ENOENT, std::generic_category(), "the vault folder's parent went away"));
        return true;
      }
      if (name != rootName) return false;
      if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (isDir) watchRoot();
      } else if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // After this the old descriptor no longer equals rootWd, so a self event of the same
        // removal that arrives later is ignored.
        dropRoot();
      }
      fileEvent(root);
      return false;
    }
    if (raw.wd == rootWd) {
      if (raw.mask & IN_DELETE_SELF) {
        dropRoot();
        add(Kind::remove, root);
      } else if (raw.mask & IN_MOVE_SELF) {
        dropRoot();
        add(Kind::move, root);
      } else if (raw.mask & (IN_IGNORED | IN_UNMOUNT)) {
        dropRoot();
      } else if (!name.isEmpty()) {
        if (isDir && isWatchedDataFolder(name)) {
          if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
            watchData(name);
          } else if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
            // Searched by name, as the map is keyed by descriptor. The loop must stop after
            // erase(), which invalidates the iterator.
            for (auto it = dataWds.begin(); it != dataWds.end(); ++it) {
              if (it->second != name) continue;
              inotify_rm_watch(inotifyFd, it->first);
              dataWds.erase(it);
              break;
            }
          }
        }
        fileEvent(root + '/' + name);
      }
      return false;
    }
    const auto data = dataWds.find(raw.wd);
    if (data == dataWds.end()) return false;  // a watch dropped a moment ago
    if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      // IN_IGNORED means the kernel has already removed the watch. After a move it is still alive
      // and has to be removed here.
      if (!(raw.mask & IN_IGNORED)) inotify_rm_watch(inotifyFd, raw.wd);
      dataWds.erase(data);
      return false;
    }
    if (!name.isEmpty()) fileEvent(root + '/' + data->second + '/' + name);
    return false;
  }

  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (stopped.load()) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        post({}, std::make_exception_ptr(std::system_error(errno, std::generic_category(), "poll")));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) {
          post({}, std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "inotify")));
          return;
        }
        continue;
      }
      std::vector<VaultFolderEvent> events;
      std::exception_ptr ended;
      bool done = false;
      for (;;) {
        // The descriptor is non-blocking, so reading goes on until EAGAIN and everything queued
        // goes out as one batch.
        const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
        if (length < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          ended = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "read of inotify"));
          done = true;
          break;
        }
        for (ssize_t offset = 0; offset < length && !done;) {
          const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
          done = translate(*raw, events, ended);
          // Records vary in length: a 16-byte header with len 16 moves the offset by 32.
          offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
        }
        if (done) break;
      }
      // Events read before a failure or an overflow travel in the same post, so they are delivered
      // before the end is reported.
      post(std::move(events), ended);
      if (done) return;
    }
  }
};

VaultFolderWatch::VaultFolderWatch(QString root) : root_(cleanWatchRoot(std::move(root))) {}

VaultFolderWatch::~VaultFolderWatch() { cancel(); }

engine::Future<void> VaultFolderWatch::start() {
  if (worker_) throw std::logic_error("VaultFolderWatch::start called twice");
  auto worker = std::make_shared<Worker>();
  worker->root = QFile::encodeName(root_);
  const QString parent = QFileInfo(root_).absolutePath();
  worker->parent = QFile::encodeName(parent);
  worker->rootName = QFile::encodeName(QFileInfo(root_).fileName());
  worker->owner = this;
  try {
    worker->open();
  } catch (...) {
    // worker_ is still unset here, so start() may be called again after this failure.
    return engine::makeFailedFuture<void>(std::current_exception());
  }
  worker_ = worker;
  engine::Promise<void> started;
  engine::Future<void> out = started.future();
  std::thread([worker, started]() mutable {
    try {
      worker->setUp();
    } catch (...) {
      // A failed set-up reaches the caller through the future alone; loop() never runs, so onEnded
      // is not called.
      started.setException(std::current_exception());
      return;
    }
    started.setValue();
    worker->loop();
  }).detach();
  return out;
}

// The flag is set before the eventfd is written, so the woken thread finds it. The thread is not
// joined, and so a hanging file system cannot hold up the caller.
void VaultFolderWatch::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  onEvent = nullptr;
  onEnded = nullptr;
  if (!worker_) return;
  worker_->stopped.store(true);
  if (worker_->stopFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(worker_->stopFd, &one, sizeof one);
  }
  worker_.reset();
}

void VaultFolderWatch::deliver(const VaultFolderEvent& event) {
  if (cancelled_ || !onEvent) return;
  const auto callback = onEvent;  // the callback may cancel the watch
  callback(event);
}

// onEnded is copied first because cancel() clears it. The callback comes last, with no member used
// after it, so it may destroy the watch.
void VaultFolderWatch::end(std::exception_ptr error) {
  if (cancelled_) return;
  const auto callback = onEnded;
  cancel();
  if (callback) callback(error);
}

}  // namespace orlimar
