#pragma once

// Real servers on loopback for the sync transport tests (test code only):
// lighttpd with mod_webdav and Digest, `rclone serve webdav`, and the hostile
// fake in testdata/. Each picks a free port, is stopped by its destructor and
// leaves nothing behind.

#include "engine/async/future.h"
#include "support/wait_until.h"

#include <QCoro/QCoroTask>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace orlimar::sync::testing {

// Runs the event loop until done() holds or the time is up; done()'s answer.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testsupport::waitUntil(done, timeout);
}

// Runs a coroutine to its end on the event loop; its value or its failure.
template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  const engine::Future<T> future = engine::toFuture(std::move(task));
  if (!pumpUntil([&] { return future.isFinished(); }, timeout)) {
    throw std::runtime_error("task did not finish");
  }
  return future.result();
}

// The text of the failure of a coroutine ("" when it succeeded).
template<typename T>
std::string failureOf(QCoro::Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

inline int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

inline bool portAnswers(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(port));
  return socket.waitForConnected(200);
}

class ServerProcess {
 public:
  // The server's files live in a new folder under parent (the system's
  // temporary folder when empty).
  explicit ServerProcess(const QString& parent = QString())
      : dir_((parent.isEmpty() ? QDir::tempPath() : parent) + QStringLiteral("/orlimar-sync-XXXXXX")) {}
  ~ServerProcess() { stop(); }

  bool start(const QString& program, const QStringList& arguments, int port) {
    port_ = port;
    process_.setProgram(program);
    process_.setArguments(arguments);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start();
    if (!process_.waitForStarted(5000)) return false;
    return pumpUntil([&] { return portAnswers(port_) || process_.state() == QProcess::NotRunning; },
                     std::chrono::seconds(30)) &&
           process_.state() == QProcess::Running;
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  QString url(const QString& path = QString()) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  int port() const { return port_; }
  QProcess& process() { return process_; }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

// lighttpd serving <dir>/root over WebDAV with Digest authentication for
// alice / "s3cret pass" in realm "orlimar". extraConfig lines are appended to
// its configuration.
inline std::unique_ptr<ServerProcess> startLighttpd(const QString& algorithm, const QString& parent = QString(),
                                                    const QString& extraConfig = QString()) {
  auto server = std::make_unique<ServerProcess>(parent);
  const int port = freePort();
  QDir().mkpath(server->path(QStringLiteral("root")));
  QDir().mkpath(server->path(QStringLiteral("upload")));
  QFile users(server->path(QStringLiteral("users")));
  users.open(QIODevice::WriteOnly);
  users.write("alice:s3cret pass\n");
  users.close();
  QFile conf(server->path(QStringLiteral("lighttpd.conf")));
  conf.open(QIODevice::WriteOnly);
  conf.write(QStringLiteral("server.document-root = \"%1\"\n"
                            "server.port = %2\n"
                            "server.bind = \"127.0.0.1\"\n"
                            "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\")\n"
                            "server.errorlog = \"%3\"\n"
                            "server.upload-dirs = (\"%4\")\n"
                            "webdav.activate = \"enable\"\n"
                            "webdav.is-readonly = \"disable\"\n"
                            "auth.backend = \"plain\"\n"
                            "auth.backend.plain.userfile = \"%5\"\n"
                            "auth.require = ( \"\" => ( \"method\" => \"digest\", \"realm\" => \"orlimar\", "
                            "\"require\" => \"valid-user\", \"algorithm\" => \"%6\" ) )\n")
                 .arg(server->path(QStringLiteral("root")))
                 .arg(port)
                 .arg(server->path(QStringLiteral("error.log")), server->path(QStringLiteral("upload")),
                      server->path(QStringLiteral("users")), algorithm)
                 .toUtf8());
  conf.write(extraConfig.toUtf8());
  conf.close();
  if (!server->start(QStringLiteral("/usr/sbin/lighttpd"),
                     {QStringLiteral("-D"), QStringLiteral("-f"), server->path(QStringLiteral("lighttpd.conf"))},
                     port)) {
    return nullptr;
  }
  return server;
}

// rclone serving <dir>/root over WebDAV; with a user it asks for Basic.
inline std::unique_ptr<ServerProcess> startRclone(bool withBasicUser, const QString& parent = QString()) {
  auto server = std::make_unique<ServerProcess>(parent);
  const int port = freePort();
  QDir().mkpath(server->path(QStringLiteral("root")));
  QStringList arguments{QStringLiteral("serve"),
                        QStringLiteral("webdav"),
                        server->path(QStringLiteral("root")),
                        QStringLiteral("--addr"),
                        QStringLiteral("127.0.0.1:%1").arg(port),
                        QStringLiteral("--dir-cache-time"),
                        QStringLiteral("0s"),
                        QStringLiteral("--config"),
                        server->path(QStringLiteral("rclone.conf"))};
  if (withBasicUser)
    arguments << QStringLiteral("--user") << QStringLiteral("bob") << QStringLiteral("--pass") << QStringLiteral("pw");
  if (!server->start(QStringLiteral("rclone"), arguments, port)) return nullptr;
  return server;
}

#ifdef SYNC_TRANSPORT_TESTDATA
// The hostile fake of testdata/hostile_webdav.py; requests go to its folder.
inline std::unique_ptr<ServerProcess> startHostile() {
  auto server = std::make_unique<ServerProcess>();
  const int port = freePort();
  const QString script = QStringLiteral(SYNC_TRANSPORT_TESTDATA "/hostile_webdav.py");
  if (!server->start(QStringLiteral("python3"),
                     {script, QString::number(port), server->path(QStringLiteral("requests.log"))}, port)) {
    return nullptr;
  }
  return server;
}
#endif

}  // namespace orlimar::sync::testing
