// A whole vault of about 500 MB pushed to lighttpd (WebDAV) on loopback, all
// files under /dev/shm (deleted afterwards):
//   A — one remote mirror round into an empty store (Digest MD5, the files
//       uploaded one after the other as the mirror does);
//   B — `rclone copy` of the same vault folder to the same server (rclone's
//       defaults: four transfers at once; Basic authentication, as rclone
//       has no Digest).
// The runs alternate A B A B …; each pair gives the ratio A time / B time,
// printed as min / median / max (target: at most 1.5). Then the CPU time of
// every thread of this process over all A runs, of rclone over all B runs
// and of lighttpd in each.
//
//   build/bin/vault_push_bench [pairs]   (default 3)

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
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace orlimar;
using bench::await;
using bench::importFiles;
using bench::pullApplied;

namespace {

// User and system CPU time of a process or thread in seconds, from its
// /proc stat line.
double cpuSeconds(const QString& statPath) {
  QFile file(statPath);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = file.readAll();
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return 0;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  // After the name: state is field 3, utime field 14, stime field 15.
  if (fields.size() < 13) return 0;
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every thread of this process, by thread id, with its name.
std::map<QString, std::pair<QString, double>> threadCpu() {
  std::map<QString, std::pair<QString, double>> out;
  for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    comm.open(QIODevice::ReadOnly);
    out[tid] = {QString::fromUtf8(comm.readAll().trimmed()),
                cpuSeconds(QStringLiteral("/proc/self/task/%1/stat").arg(tid))};
  }
  return out;
}

double childrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 folderBytes(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) total += QFileInfo(it.next()).size();
  return total;
}

void printFigures(const char* label, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-34s min %8.2f  median %8.2f  max %8.2f %s\n", label, values.front(), values[values.size() / 2],
              values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  QTemporaryDir work(QStringLiteral("/dev/shm/orlimar-push-bench-XXXXXX"));
  // rclone authenticates with Basic; the mirror keeps Digest.
  auto server = sync::testing::startLighttpd(
      QStringLiteral("MD5"), work.path(),
      QStringLiteral("server.max-fds = 16384\nserver.max-connections = 15000\n"
                     "$HTTP[\"url\"] =~ \"^/rclone/\" {\n"
                     "  auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"orlimar\", "
                     "\"require\" => \"valid-user\" ) )\n}\n"));
  if (!server) {
    std::fprintf(stderr, "lighttpd did not start\n");
    return 1;
  }
  const QString serverStat = QStringLiteral("/proc/%1/stat").arg(server->process().processId());
  await(NativeLib::instance().init());
  const QString root = work.filePath(QStringLiteral("vault"));
  QDir().mkpath(work.filePath(QStringLiteral("state")));
  auto vault = await(AppVault::open(root, QStringLiteral("bench"), 21, work.filePath(QStringLiteral("state")), 1u));
  const QString ns = await(vault->syncNamespace(QStringLiteral("webdav")));

  // A library: 100 photos of 4 MiB and 400 of 256 KiB.
  importFiles(*vault, work.filePath(QStringLiteral("source")), 100, 4 << 20, 1);
  importFiles(*vault, work.filePath(QStringLiteral("source")), 400, 256 << 10, 2);
  await(vault->close());
  vault->dispose();
  vault =
      await(AppVault::open(root, QStringLiteral("bench"), 21, work.filePath(QStringLiteral("state")), std::nullopt));
  const qint64 bytes = folderBytes(root);
  std::printf("vault: %.1f MB in %lld files\n", double(bytes) / 1e6,
              qlonglong(QDir(root).entryList(QDir::Files).size() +
                        QDir(root + QStringLiteral("/objects")).entryList(QDir::Files).size() +
                        QDir(root + QStringLiteral("/thumbs")).entryList(QDir::Files).size() +
                        QDir(root + QStringLiteral("/previews")).entryList(QDir::Files).size() +
                        QDir(root + QStringLiteral("/oplog")).entryList(QDir::Files).size()));

  SyncNetwork network;
  bench::allowEveryRound(network);
  const sync::WebDavEndpoint endpoint{server->url(), QStringLiteral("alice"), QStringLiteral("s3cret pass"),
                                      QStringLiteral("bench")};

  QProcess obscure;
  obscure.start(QStringLiteral("rclone"), {QStringLiteral("obscure"), QStringLiteral("s3cret pass")});
  obscure.waitForFinished(-1);
  QProcessEnvironment rcloneEnv = QProcessEnvironment::systemEnvironment();
  rcloneEnv.insert(QStringLiteral("RCLONE_CONFIG"), work.filePath(QStringLiteral("rclone.conf")));
  rcloneEnv.insert(QStringLiteral("RCLONE_WEBDAV_URL"), server->url(QStringLiteral("/rclone")));
  rcloneEnv.insert(QStringLiteral("RCLONE_WEBDAV_VENDOR"), QStringLiteral("other"));
  rcloneEnv.insert(QStringLiteral("RCLONE_WEBDAV_USER"), QStringLiteral("alice"));
  rcloneEnv.insert(QStringLiteral("RCLONE_WEBDAV_PASS"), QString::fromUtf8(obscure.readAllStandardOutput().trimmed()));
  QDir().mkpath(server->path(QStringLiteral("root/rclone")));

  std::vector<double> ratios, mirrorMBs, rcloneMBs;
  std::map<QString, double> mirrorThreads;  // thread name -> CPU seconds over all A runs
  double rcloneCpu = 0, serverCpuA = 0, serverCpuB = 0;
  QElapsedTimer timer;
  for (int pair = 0; pair < pairs; ++pair) {
    // A: a new mirror, an empty store.
    QDir(server->path(QStringLiteral("root/bench"))).removeRecursively();
    auto mirror = std::make_shared<RemoteMirror>(
        root, std::make_shared<sync::NamespacedSyncBackend>(std::make_shared<sync::WebDavBackend>(endpoint), ns),
        [] { return engine::makeReadyFuture(true); }, network, [vault] { return engine::toFuture(pullApplied(vault)); },
        vault);
    const auto threadsBefore = threadCpu();
    double serverBefore = cpuSeconds(serverStat);
    timer.start();
    await(mirror->reconcile());
    const double mirrorSeconds = double(timer.nsecsElapsed()) / 1e9;
    serverCpuA += cpuSeconds(serverStat) - serverBefore;
    for (const auto& [tid, entry] : threadCpu()) {
      const auto before = threadsBefore.find(tid);
      mirrorThreads[entry.first] += entry.second - (before == threadsBefore.end() ? 0.0 : before->second.second);
    }
    if (const std::exception_ptr error = mirror->lastError().value()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "mirror round failed: %s\n", e.what());
      }
      return 1;
    }
    mirror->dispose();
    const qint64 pushed = folderBytes(server->path(QStringLiteral("root/bench/")) + ns);

    // B: rclone copy of the same folder into an empty place.
    const QString target = QStringLiteral(":webdav:run%1").arg(pair);
    QProcess rclone;
    rclone.setProcessEnvironment(rcloneEnv);
    rclone.setProcessChannelMode(QProcess::ForwardedChannels);
    const double childrenBefore = childrenCpu();
    serverBefore = cpuSeconds(serverStat);
    timer.restart();
    rclone.start(QStringLiteral("rclone"), {QStringLiteral("copy"), root, target});
    if (!rclone.waitForFinished(-1) || rclone.exitCode() != 0) {
      std::fprintf(stderr, "rclone copy failed\n");
      return 1;
    }
    const double rcloneSeconds = double(timer.nsecsElapsed()) / 1e9;
    serverCpuB += cpuSeconds(serverStat) - serverBefore;
    rcloneCpu += childrenCpu() - childrenBefore;
    const qint64 copied = folderBytes(server->path(QStringLiteral("root/rclone/run%1").arg(pair)));
    QDir(server->path(QStringLiteral("root/rclone/run%1").arg(pair))).removeRecursively();

    std::printf("pair %d: mirror %.2f s (%.1f MB on the server), rclone %.2f s (%.1f MB), ratio %.2f\n", pair + 1,
                mirrorSeconds, double(pushed) / 1e6, rcloneSeconds, double(copied) / 1e6,
                mirrorSeconds / rcloneSeconds);
    ratios.push_back(mirrorSeconds / rcloneSeconds);
    mirrorMBs.push_back(double(bytes) / 1e6 / mirrorSeconds);
    rcloneMBs.push_back(double(bytes) / 1e6 / rcloneSeconds);
  }
  printFigures("mirror round / rclone copy", ratios, "x (target <= 1.5)");
  printFigures("mirror round", mirrorMBs, "MB/s");
  printFigures("rclone copy", rcloneMBs, "MB/s");
  orlimar::bench::printResult("sync: vault pushed by the mirror vs rclone copy",
                              orlimar::bench::format("%.1f MB/s", orlimar::bench::spread(mirrorMBs).median),
                              orlimar::bench::format("%.1f MB/s", orlimar::bench::spread(rcloneMBs).median), ratios,
                              1.5);
  std::printf("CPU over %d runs each (s):\n", pairs);
  for (const auto& [name, seconds] : mirrorThreads)
    if (seconds > 0.005) std::printf("  mirror thread %-20s %8.2f\n", qPrintable(name), seconds);
  std::printf("  rclone (all threads)        %8.2f\n", rcloneCpu);
  std::printf("  lighttpd during mirror      %8.2f\n", serverCpuA);
  std::printf("  lighttpd during rclone      %8.2f\n", serverCpuB);

  await(vault->close());
  vault->dispose();
  return 0;
}
