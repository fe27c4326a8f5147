// The remote mirror against lighttpd (WebDAV, Digest MD5) on loopback, with a
// real vault, all files under /dev/shm (deleted afterwards):
//   idle round   — a round over a vault of 10,000 imported items that are
//                  all on the server already: nothing to move (target 1 s);
//   upload round — a round that uploads 1,000 new photos of 256 KiB, in
//                  items per second, against putFile of the same files one
//                  after the other straight through the transport.
// Figures are min / median / max over the runs. With "idle" after the run
// count only the idle rounds run (for profiling them alone).
//
//   build/bin/mirror_bench [runs] [idle]   (default 3)

#include "../support/paired.h"
#include "mirror_bench_support.h"
#include "sync/remote_mirror.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

#include "engine/channels/value.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace orlimar;
using bench::await;
using bench::importFiles;
using bench::pullApplied;

namespace {

struct Figures {
  std::vector<double> values;
  void print(const char* label, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s min %9.2f  median %9.2f  max %9.2f %s\n", label, values.front(), values[values.size() / 2],
                values.back(), unit);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const bool idleOnly = argc > 2 && std::strcmp(argv[2], "idle") == 0;
  QTemporaryDir work(QStringLiteral("/dev/shm/orlimar-mirror-bench-XXXXXX"));
  // Every upload opens connections that lighttpd keeps half-closed for a
  // while; thousands of uploads in a few seconds pass its default limit.
  auto server = sync::testing::startLighttpd(
      QStringLiteral("MD5"), work.path(),
      QStringLiteral("server.max-fds = 16384\nserver.max-connections = 15000\nserver.max-keep-alive-requests = 0\n"));
  if (!server) {
    std::fprintf(stderr, "lighttpd did not start\n");
    return 1;
  }
  await(NativeLib::instance().init());
  const QString root = work.filePath(QStringLiteral("vault"));
  QDir().mkpath(work.filePath(QStringLiteral("state")));
  auto vault = await(AppVault::open(root, QStringLiteral("bench"), 21, work.filePath(QStringLiteral("state")), 1u));
  const QString ns = await(vault->syncNamespace(QStringLiteral("webdav")));

  SyncNetwork network;
  bench::allowEveryRound(network);
  const sync::WebDavEndpoint endpoint{server->url(), QStringLiteral("alice"), QStringLiteral("s3cret pass"),
                                      QStringLiteral("bench")};
  const auto makeMirror = [&] {
    return std::make_shared<RemoteMirror>(
        root, std::make_shared<sync::NamespacedSyncBackend>(std::make_shared<sync::WebDavBackend>(endpoint), ns),
        [] { return engine::makeReadyFuture(true); }, network, [vault] { return engine::toFuture(pullApplied(vault)); },
        vault);
  };
  const auto check = [](RemoteMirror& mirror) {
    if (const std::exception_ptr error = mirror.lastError().value()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        const SyncWorkProgress p = mirror.progress().value();
        std::fprintf(stderr, "round failed in %s at %d/%d: %s\n", qPrintable(syncStageText(p.stage())), p.done(),
                     p.total(), e.what());
      }
      std::exit(1);
    }
  };

  // 10,000 items, already on the server: their files are copied into the
  // server's folder (lighttpd keeps a half-closed connection for a while
  // after every upload, and tens of thousands of uploads would pass its
  // limit before the measurement starts).
  importFiles(*vault, work.filePath(QStringLiteral("source")), 10'000, 1024, 0);
  const QString served = server->path(QStringLiteral("root/bench/")) + ns;
  int copied = 0;
  for (const QString& folder : {QStringLiteral("objects"), QStringLiteral("thumbs"), QStringLiteral("previews"),
                                QStringLiteral("oplog"), QString()}) {
    QDir().mkpath(served + "/" + folder);
    for (const QString& name : QDir(root + "/" + folder).entryList(QDir::Files)) {
      const QString relative = folder.isEmpty() ? name : folder + "/" + name;
      if (isSyncRelativePath(relative) && QFile::copy(root + "/" + relative, served + "/" + relative)) ++copied;
    }
  }
  auto mirror = makeMirror();
  QElapsedTimer timer;
  timer.start();
  await(mirror->reconcile());
  check(*mirror);
  std::printf("10,000 items: %d files on the server; first round %.2f s\n", copied, double(timer.elapsed()) / 1000.0);

  Figures idle;
  for (int run = 0; run < runs; ++run) {
    timer.restart();
    await(mirror->reconcile());
    idle.values.push_back(double(timer.elapsed()) / 1000.0);
    check(*mirror);
  }
  idle.print("idle round, 10,000 items", "s");
  bench::printAbsoluteResult("sync: round with nothing to do, 10,000 items", idle.values, 1000);
  if (idleOnly) {
    mirror->dispose();
    await(vault->close());
    vault->dispose();
    return 0;
  }

  // 1,000 new photos per run: through a mirror round, then the same number
  // straight through the transport.
  Figures mirrored;
  Figures raw;
  for (int run = 0; run < runs; ++run) {
    const QStringList before = QDir(root + "/objects").entryList(QDir::Files);
    importFiles(*vault, work.filePath(QStringLiteral("source")), 1'000, 256 << 10, run + 1);
    timer.restart();
    await(mirror->reconcile());
    mirrored.values.push_back(1000.0 / (double(std::max<qint64>(timer.elapsed(), 1)) / 1000.0));
    check(*mirror);

    auto plain = std::make_shared<sync::WebDavBackend>(endpoint);
    QStringList files;
    for (const QString& name : QDir(root + "/objects").entryList(QDir::Files))
      if (!before.contains(name)) files << root + "/objects/" + name;
    timer.restart();
    for (int i = 0; i < files.size(); ++i)
      await(engine::toFuture(plain->putFile(QStringLiteral("raw/%1/%2.pvf").arg(run).arg(i), files[i])));
    raw.values.push_back(double(files.size()) / (double(std::max<qint64>(timer.elapsed(), 1)) / 1000.0));
    plain->close();
  }
  mirrored.print("upload round, 1,000 photos", "items/s");
  raw.print("transport putFile, same count", "items/s");

  mirror->dispose();
  await(vault->close());
  vault->dispose();
  return 0;
}
