#pragma once

// The runner's end of "orlimar/open_file": files opened with the application,
// from its command line or from a later launch that hands them over on the
// session bus, staged for App.
//
//   drainPending  the staged paths since the last call (list of strings)
//   onOpenFiles   called on App when new files are pending
//
// Each opened file is staged as a copy (a hard link where the file system
// allows it) in a folder "open-XXXXXX" of its own in the private temporary
// root; once drained, App imports it and removes that folder. Folders App
// never took go when the bridge does, and a crash's leftovers at the next
// start-up sweep.
//
// On the session bus the first instance owns kServiceName and serves
// OpenFiles(as paths) at kObjectPath; a launch with files while it runs calls
// that method and ends. Only absolute paths of existing regular files are
// taken, and nothing else follows from the call than staging them.
//
//   OpenFileBridge bridge(messenger);
//   if (!bridge.publish(QDBusConnection::sessionBus()) && sendOpenFiles(bus, files)) return 0;
//   bridge.openFiles(files);
//
// UI thread only; copies are made on the thread pool.

#include "engine/async/future.h"
#include "engine/channels/method_channel.h"
#include "import/outside_files_channels.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

namespace orlimar {

namespace engine {
class OwnedTempFolder;
}
using engine::OwnedTempFolder;

inline constexpr char kSessionServiceName[] = "app.orlimar.Orlimar";
inline constexpr char kSessionObjectPath[] = "/app/orlimar/Orlimar";
inline constexpr char kSessionInterface[] = "app.orlimar.Orlimar";

// The files named on a command line (arguments as QCoreApplication::arguments
// gives them): every argument after the program that is not an option, or
// every one after "--", made absolute against the working folder.
QStringList openedFileArguments(const QStringList& arguments);

// Hands paths to the instance that owns service on bus; false when none
// answers.
bool sendOpenFiles(QDBusConnection bus, const QStringList& paths, const QString& service = kSessionServiceName);

class OpenFileBridge : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "app.orlimar.Orlimar")

 public:
  explicit OpenFileBridge(engine::BinaryMessenger& messenger, QObject* parent = nullptr);
  ~OpenFileBridge() override;

  // Serves OpenFiles on bus and takes service; false when the bus is missing
  // or another process owns the name (nothing stays registered then).
  bool publish(QDBusConnection bus, const QString& service = kSessionServiceName);

  // Stages the absolute paths of existing regular files among paths and
  // tells App; anything else is skipped. Completes once they are pending.
  engine::Future<void> openFiles(const QStringList& paths);

 public slots:
  // The session bus method; the same as openFiles.
  Q_SCRIPTABLE void OpenFiles(const QStringList& paths);

 private:
  QCoro::Task<> stage(QStringList paths);

  engine::MethodChannel channel_;
  QStringList pending_;
  // Every staged folder, held until the bridge goes.
  std::vector<std::shared_ptr<OwnedTempFolder>> folders_;
  QDBusConnection bus_{QString()};
  QString service_;
};

}  // namespace orlimar
