/*
 * Takes files named on the command line or handed over on the session bus and holds them for App.
 * Both ways lead into stage, which has each file linked or copied into a folder of its own on a
 * worker thread and then adds the paths to the pending list. The notice to App carries no paths;
 * App fetches them with drainPending, so files that come before App listens simply wait.
 */
#include "window/open_file_bridge.h"

#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "engine/channels/channel_errors.h"
#include "engine/platform/fd_io.h"
#include "import/private_temporaries.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orlimar {

namespace {

constexpr int kSendTimeoutMs = 10000;

// Stages the regular file at source as target: a hard link to the very file
// that was opened and checked, else a copy of its bytes (mode 0600). Runs on a
// worker thread.
bool stageFile(const QString& source, const QString& target) {
  const QByteArray from = QFile::encodeName(source);
  const QByteArray to = QFile::encodeName(target);
  // Non-blocking, so that a pipe does not hold the open; it is refused below.
  engine::UniqueFd in(::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested here is the one linked or
  // read below even if the name changes meanwhile.
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_SYMLINK_FOLLOW makes linkat go through this /proc entry to the open file itself. Linking
  // fails across file systems, for one, and then the bytes are copied.
  const QByteArray held = "/proc/self/fd/" + QByteArray::number(in.get());
  if (::linkat(AT_FDCWD, held.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0) return true;

  engine::UniqueFd out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return false;
  ::fcntl(in.get(), F_SETFL, 0);
  QByteArray buffer(1 << 20, Qt::Uninitialized);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !engine::writeAll(out.get(), QByteArrayView(buffer.constData(), n)))) {
      ::unlink(to.constData());
      return false;
    }
    if (n == 0) break;
  }
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // this.
  if (out.close() != 0) {
    ::unlink(to.constData());
    return false;
  }
  return true;
}

}  // namespace

// Run in /home/u, the arguments "prog -v a.jpg -- -b.jpg" give /home/u/a.jpg and /home/u/-b.jpg.
// Whether the files exist is left to stage.
QStringList openedFileArguments(const QStringList& arguments) {
  QStringList files;
  bool optionsEnded = false;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument.isEmpty()) continue;
    if (!optionsEnded && argument == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && argument.startsWith(u'-')) continue;
    files << QFileInfo(argument).absoluteFilePath();
  }
  return files;
}

bool sendOpenFiles(QDBusConnection bus, const QStringList& paths, const QString& service) {
  if (!bus.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, QString::fromLatin1(kSessionObjectPath),
                                     QString::fromLatin1(kSessionInterface), QStringLiteral("OpenFiles"));
  call << paths;
  // A reply means that the other instance took the call, not that the files are staged: its slot
  // does not wait for the staging.
  return bus.call(call, QDBus::Block, kSendTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

OpenFileBridge::OpenFileBridge(engine::BinaryMessenger& messenger, QObject* parent)
    : QObject(parent), channel_(open_file_channel::name.toString(), messenger) {
  channel_.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (call.method != open_file_channel::method::drainPending) throw engine::NotImplementedException();
    engine::Value::List drained;
    // Empties the list as it is read, so a staged path is handed out once; with nothing pending
    // App gets an empty list.
    for (const QString& path : std::exchange(pending_, {})) drained.push_back(engine::Value(path));
    co_return engine::Value(std::move(drained));
  });
}

OpenFileBridge::~OpenFileBridge() {
  channel_.setMethodCallHandler({});
  // Set only once publish has succeeded, so it tells whether there is anything to take back.
  if (!service_.isEmpty()) {
    bus_.unregisterService(service_);
    bus_.unregisterObject(QString::fromLatin1(kSessionObjectPath));
  }
}

bool OpenFileBridge::publish(QDBusConnection bus, const QString& service) {
  if (!bus.isConnected() || !service_.isEmpty()) return false;
  const QString path = QString::fromLatin1(kSessionObjectPath);
  // The object comes before the name, so a caller that finds the name finds OpenFiles already
  // served.
  if (!bus.registerObject(path, this, QDBusConnection::ExportScriptableSlots)) return false;
  if (!bus.registerService(service)) {
    bus.unregisterObject(path);
    return false;
  }
  bus_ = bus;
  service_ = service;
  return true;
}

engine::Future<void> OpenFileBridge::openFiles(const QStringList& paths) { return engine::toFuture(stage(paths)); }

void OpenFileBridge::OpenFiles(const QStringList& paths) {
  engine::spawn(this, stage(paths), QStringLiteral("open_file.stage"));
}

QCoro::Task<> OpenFileBridge::stage(QStringList paths) {
  const QPointer<OpenFileBridge> self(this);
  QStringList staged;
  for (const QString& path : paths) {
    // A relative path from another process would be resolved against this one's working folder.
    if (!QDir::isAbsolutePath(path)) continue;
    const QFileInfo info(path);
    if (!info.isFile()) continue;
    // A folder per file keeps the original name and lets /a/x.jpg and /b/x.jpg be staged together.
    std::shared_ptr<OwnedTempFolder> folder;
    try {
      folder = std::make_shared<OwnedTempFolder>(QString::fromLatin1(OwnedTempFolder::kOpenPrefix));
    } catch (...) {
      engine::reportFailure(QStringLiteral("open_file.folder"), std::current_exception());
      continue;
    }
    const QString target = folder->filePath(info.fileName());
    const auto staging =
        engine::runOn(*QThreadPool::globalInstance(), [path, target] { return stageFile(path, target); });
    const bool done = co_await staging;
    // The bridge may have gone during the copy, and the lines below use its members.
    if (!self) co_return;
    if (!done) continue;
    folders_.push_back(std::move(folder));
    staged << target;
  }
  if (staged.isEmpty()) co_return;
  // Added before App is told, so a drain from its handler finds the whole batch.
  pending_ += staged;
  try {
    const auto telling = channel_.invokeMethod(open_file_channel::method::onOpenFiles.toString());
    co_await telling;
  } catch (...) {
    // App has no handler yet: it drains when its library starts.
  }
}

}  // namespace orlimar
