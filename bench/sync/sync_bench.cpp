// WebDAV transfers against curl on the same loopback server, all files under
// /dev/shm (deleted afterwards):
//   upload    — putFile of a 1 GiB file (temporary resource, PUT, MOVE) to
//               lighttpd with Digest MD5, against `curl --digest -T`;
//   download  — getToFile of that object (with the segment digests of the
//               resume record), against `curl --digest -o`;
//   resume    — a download cut at 50% by the chunk hook and started again;
//               prints the bytes the second attempt received against the
//               bytes that were missing. lighttpd sends no entity tag, so
//               this runs against `rclone serve webdav`, whose tags are strong.
// Figures are min / median / max over the runs (MB/s, 1 MB = 10^6 bytes).
//
//   build/bin/sync_bench [runs]        (default 3)

#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace orlimar;
using namespace orlimar::sync;

namespace {

constexpr qint64 kSize = qint64(1) << 30;

struct Figures {
  std::vector<double> values;
  void print(const char* label) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %8.1f  median %8.1f  max %8.1f MB/s\n", label, values.front(), values[values.size() / 2],
                values.back());
  }
};

double rate(qint64 bytes, qint64 ms) { return double(bytes) / 1e6 / (double(std::max<qint64>(ms, 1)) / 1000.0); }

bool makeSource(const QString& path) {
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  QByteArray block(8 << 20, Qt::Uninitialized);
  quint64 state = 0x9e3779b97f4a7c15ull;
  for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(block.data() + i, &state, 8);
  }
  for (qint64 written = 0; written < kSize; written += block.size()) {
    block[0] = char(written >> 23);
    if (out.write(block) != block.size()) return false;
  }
  return true;
}

qint64 runCurl(const QStringList& arguments) {
  QElapsedTimer timer;
  timer.start();
  QProcess curl;
  curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + arguments);
  curl.waitForFinished(-1);
  if (curl.exitCode() != 0) std::fprintf(stderr, "curl failed: %d\n", curl.exitCode());
  return timer.elapsed();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const QString shm = QStringLiteral("/dev/shm");
  QTemporaryDir work(shm + QStringLiteral("/orlimar-sync-bench-XXXXXX"));
  const QString source = work.filePath(QStringLiteral("source"));
  if (!makeSource(source)) {
    std::fprintf(stderr, "cannot write the 1 GiB source under /dev/shm\n");
    return 1;
  }

  auto lighttpd = testing::startLighttpd(QStringLiteral("MD5"), shm);
  if (!lighttpd) {
    std::fprintf(stderr, "lighttpd did not start\n");
    return 1;
  }
  const WebDavEndpoint endpoint{lighttpd->url(QStringLiteral("/")), QStringLiteral("alice"),
                                QStringLiteral("s3cret pass"), QStringLiteral("bench")};
  const QString remoteFile = lighttpd->path(QStringLiteral("root/bench/objects/big.pvf"));
  const QString curlUrl = lighttpd->url(QStringLiteral("/bench/curl.bin"));
  const QString user = QStringLiteral("alice:s3cret pass");
  Figures ourUp, curlUp, ourDown, curlDown;
  for (int run = 0; run < runs; ++run) {
    {
      WebDavBackend backend(endpoint);
      testing::runTask(backend.test());
      QElapsedTimer timer;
      timer.start();
      testing::runTask(backend.putFile(QStringLiteral("objects/big.pvf"), source), std::chrono::minutes(10));
      ourUp.values.push_back(rate(kSize, timer.elapsed()));
      if (QFileInfo(remoteFile).size() != kSize) std::fprintf(stderr, "upload incomplete\n");

      const QString copy = work.filePath(QStringLiteral("ours.bin"));
      timer.restart();
      testing::runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), copy, kSize), std::chrono::minutes(10));
      ourDown.values.push_back(rate(kSize, timer.elapsed()));
      if (QFileInfo(copy).size() != kSize) std::fprintf(stderr, "download incomplete\n");
      QFile::remove(copy);
    }
    curlUp.values.push_back(rate(kSize, runCurl({QStringLiteral("--digest"), QStringLiteral("-u"), user,
                                                 QStringLiteral("-T"), source, curlUrl})));
    const QString curlCopy = work.filePath(QStringLiteral("curl.bin"));
    curlDown.values.push_back(rate(kSize, runCurl({QStringLiteral("--digest"), QStringLiteral("-u"), user,
                                                   QStringLiteral("-o"), curlCopy, curlUrl})));
    QFile::remove(curlCopy);
    QFile::remove(lighttpd->path(QStringLiteral("root/bench/curl.bin")));
  }
  lighttpd.reset();
  std::printf("1 GiB over loopback WebDAV (lighttpd, Digest MD5), %d runs\n", runs);
  ourUp.print("upload (putFile)");
  curlUp.print("upload (curl -T)");
  ourDown.print("download (getToFile)");
  curlDown.print("download (curl -o)");

  auto rclone = testing::startRclone(false, shm);
  if (!rclone) {
    std::fprintf(stderr, "rclone did not start\n");
    return 1;
  }
  QDir().mkpath(rclone->path(QStringLiteral("root/bench/objects")));
  QFile::copy(source, rclone->path(QStringLiteral("root/bench/objects/big.pvf")));
  QFile::remove(source);
  for (int run = 0; run < runs; ++run) {
    WebDavBackend backend(WebDavEndpoint{rclone->url(), {}, {}, QStringLiteral("bench")});
    qint64 received = 0;
    bool cut = true;
    backend.setOnTransfer([&](std::int64_t, std::int64_t in) { received += in; });
    backend.setBeforeDownloadChunk([&] {
      if (cut && received >= kSize / 2) {
        return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadInterrupted()));
      }
      return engine::makeReadyFuture();
    });
    const QString copy = work.filePath(QStringLiteral("resumed.bin"));
    try {
      testing::runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), copy, kSize), std::chrono::minutes(10));
    } catch (const UploadInterrupted&) {}
    const qint64 first = received;
    cut = false;
    received = 0;
    QElapsedTimer timer;
    timer.start();
    testing::runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), copy, kSize), std::chrono::minutes(10));
    std::printf("resume run %d: cut after %lld bytes, second attempt received %lld of %lld missing (%s), %lld ms\n",
                run + 1, static_cast<long long>(first), static_cast<long long>(received),
                static_cast<long long>(kSize - first),
                QFileInfo(copy).size() == kSize && received == kSize - first ? "only the rest" : "MORE",
                static_cast<long long>(timer.elapsed()));
    QFile::remove(copy);
  }
  return 0;
}
