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
// S3 against our S3 test server (testkit/s3_server.py, objects in memory,
// every signature checked with botocore), with a 256 MiB file:
//   upload    — putFile (8 MiB parts, one after the other), against
//               `aws s3 cp` (Debian's AWS CLI) to the same server;
//   download  — getToFile, against `aws s3 cp` back;
//   resume    — a multipart upload cut at 50% by the chunk hook and started
//               again; prints the bytes the second attempt sent against the
//               bytes the server was missing.
// Figures are min / median / max over the runs (MB/s, 1 MB = 10^6 bytes).
//
//   build/bin/sync_bench [runs] [webdav|s3]   (default 3 runs, both)

#include "sync_transport/s3_backend.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "testkit/s3_test_server.h"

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

// 1073741824 bytes, or 128 of the 8 MiB blocks that makeSource writes. Sizes here have to be
// multiples of that block, because makeSource writes whole blocks and the later checks compare
// exact sizes.
constexpr qint64 kSize = qint64(1) << 30;

// Collects one rate per run. print sorts the values in place, so run order is lost, and it needs
// at least one value, which main ensures by raising the run count to 1. With an even count the
// median is the upper of the two middle values: of 4 values it takes index 2, the third smallest.
struct Figures {
  std::vector<double> values;
  void print(const char* label) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %8.1f  median %8.1f  max %8.1f MB/s\n", label, values.front(), values[values.size() / 2],
                values.back());
  }
};

// Decimal megabytes per second. An elapsed time of 0 ms counts as 1 ms, so the division never
// meets zero. Example: 268435456 bytes in 500 ms give 268.4 / 0.5 = 536.9 MB/s.
double rate(qint64 bytes, qint64 ms) { return double(bytes) / 1e6 / (double(std::max<qint64>(ms, 1)) / 1000.0); }

// Fills one 8 MiB block with pseudo-random numbers and writes it repeatedly, which costs far less
// than generating the whole file. The seed is fixed, so the content is the same each time. Returns
// false when the file cannot be opened or a block is not written in full.
bool makeSource(const QString& path, qint64 size = kSize) {
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  QByteArray block(8 << 20, Qt::Uninitialized);
  // The xorshift steps below need a state other than zero, as zero would stay zero and fill the
  // block with null bytes.
  quint64 state = 0x9e3779b97f4a7c15ull;
  for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(block.data() + i, &state, 8);
  }
  for (qint64 written = 0; written < size; written += block.size()) {
    // The shift by 23 divides by 8 MiB, so the first byte of each block is its index: 0 to 127 for
    // 1 GiB, 0 to 31 for 256 MiB. No two blocks are then equal, and a block in the wrong place
    // shows up in a comparison. Beyond 256 blocks the index would repeat.
    block[0] = char(written >> 23);
    if (out.write(block) != block.size()) return false;
  }
  return true;
}

// Runs a command line tool to its end, without a time limit, and returns the wall time in
// milliseconds. The clock starts before the process does, so the tool's own start-up is part of
// its figure. A non-zero exit code is reported on stderr with the tool's error output.
qint64 runTool(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QElapsedTimer timer;
  timer.start();
  QProcess tool;
  tool.setProcessEnvironment(environment);
  tool.start(program, arguments);
  tool.waitForFinished(-1);
  if (tool.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %d %s\n", qPrintable(program), tool.exitCode(),
                 tool.readAllStandardError().constData());
  }
  return timer.elapsed();
}

qint64 runCurl(const QStringList& arguments) {
  // -f makes curl exit with an error on an HTTP error status, which runTool then reports; without
  // it an error page would pass as a finished transfer.
  return runTool(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + arguments);
}

constexpr qint64 kS3Size = qint64(256) << 20;

// Measures whole transfers first, then resumed uploads, all with one source file and one server.
// Returns 1 when the source or the server cannot be set up.
int benchS3(int runs, const QString& shm) {
  // Declared first, so it is destroyed last: the folder is removed only after the server and the
  // keychain override are gone.
  QTemporaryDir work(shm + QStringLiteral("/orlimar-s3-bench-XXXXXX"));
  const QString source = work.filePath(QStringLiteral("source"));
  if (!makeSource(source, kS3Size)) {
    std::fprintf(stderr, "cannot write the source under /dev/shm\n");
    return 1;
  }
  // The upload checkpoints stay in memory, out of the desktop's keychain.
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> keychain(engine::platformHooks().keychain,
                                                                     std::make_shared<engine::MemoryKeychain>());
  const QString access = QStringLiteral("AKIDBENCH");
  const QString secret = QStringLiteral("bench/secret");
  const QString region = QStringLiteral("eu-west-3");
  sync_testing::S3TestServer server(QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER),
                                    access, secret, region);
  if (server.port() == 0) {
    std::fprintf(stderr, "the S3 test server did not start\n");
    return 1;
  }
  const S3Config config{
      QStringLiteral("127.0.0.1"), QStringLiteral("vault"), access, secret, region, {}, false, server.port()};
  // Path-style addressing puts the bucket into the URL path, so no host name per bucket has to
  // resolve on loopback.
  QFile awsConfig(work.filePath(QStringLiteral("aws-config")));
  awsConfig.open(QIODevice::WriteOnly);
  awsConfig.write("[default]\ns3 =\n  addressing_style = path\n");
  awsConfig.close();
  // Gives the AWS tool its credentials, config file and home folder from this run alone, so the
  // user's own AWS settings do not affect the figures. With the metadata service disabled it does
  // not look for an EC2 instance either.
  QProcessEnvironment aws = QProcessEnvironment::systemEnvironment();
  aws.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), access);
  aws.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), secret);
  aws.insert(QStringLiteral("AWS_DEFAULT_REGION"), region);
  aws.insert(QStringLiteral("AWS_CONFIG_FILE"), awsConfig.fileName());
  aws.insert(QStringLiteral("AWS_SHARED_CREDENTIALS_FILE"), QStringLiteral("/dev/null"));
  aws.insert(QStringLiteral("AWS_EC2_METADATA_DISABLED"), QStringLiteral("true"));
  aws.insert(QStringLiteral("HOME"), work.path());
  const QString endpoint = server.url(QString()).toString();
  // Shared by both directions: cp uploads or downloads depending on the order of the two operands
  // added to it.
  const QStringList awsBase{QStringLiteral("--endpoint-url"), endpoint, QStringLiteral("s3"), QStringLiteral("cp"),
                            QStringLiteral("--only-show-errors")};

  Figures ourUp, awsUp, ourDown, awsDown;
  for (int run = 0; run < runs; ++run) {
    S3Backend backend(config);
    QElapsedTimer timer;
    timer.start();
    testing::runTask(backend.putFile(QStringLiteral("bench/big.pvf"), source), std::chrono::minutes(10));
    ourUp.values.push_back(rate(kS3Size, timer.elapsed()));
    const QString copy = work.filePath(QStringLiteral("ours.bin"));
    timer.restart();
    testing::runTask(backend.getToFile(QStringLiteral("bench/big.pvf"), copy, kS3Size), std::chrono::minutes(10));
    ourDown.values.push_back(rate(kS3Size, timer.elapsed()));
    if (QFileInfo(copy).size() != kS3Size) std::fprintf(stderr, "download incomplete\n");
    QFile::remove(copy);
    // The server holds its objects in memory, so this one is dropped before the AWS tool uploads
    // its own.
    testing::runTask(backend.remove(QStringLiteral("bench/big.pvf")));

    awsUp.values.push_back(rate(
        kS3Size, runTool(QStringLiteral("/usr/bin/aws"), awsBase + QStringList{source, "s3://vault/aws.bin"}, aws)));
    const QString awsCopy = work.filePath(QStringLiteral("aws.bin"));
    awsDown.values.push_back(rate(
        kS3Size, runTool(QStringLiteral("/usr/bin/aws"), awsBase + QStringList{"s3://vault/aws.bin", awsCopy}, aws)));
    if (QFileInfo(awsCopy).size() != kS3Size) std::fprintf(stderr, "aws download incomplete\n");
    QFile::remove(awsCopy);
    runTool(QStringLiteral("/usr/bin/aws"),
            {QStringLiteral("--endpoint-url"), endpoint, QStringLiteral("s3"), QStringLiteral("rm"),
             QStringLiteral("s3://vault/aws.bin")},
            aws);
  }
  std::printf("256 MiB over loopback S3 (our test server), %d runs\n", runs);
  ourUp.print("upload (putFile)");
  awsUp.print("upload (aws s3 cp)");
  ourDown.print("download (getToFile)");
  awsDown.print("download (aws s3 cp)");

  for (int run = 0; run < runs; ++run) {
    S3Backend backend(config);
    qint64 sent = 0;
    bool cut = true;
    // The hook adds up the outgoing bytes of each report. sent and cut are captured by reference,
    // so both attempts of this run share them.
    backend.setOnTransfer([&](std::int64_t out, std::int64_t) { sent += out; });
    backend.setBeforeUploadChunk([&] {
      // Asked before a chunk goes out, so what was already sent stays counted. The limit is
      // 134217728 bytes; a cut exactly there leaves 134217728 missing. The interruption travels as
      // a failed future, which runTask turns into the exception caught below.
      if (cut && sent >= kS3Size / 2)
        return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadInterrupted()));
      return engine::makeReadyFuture();
    });
    // A name for each run, so that no run meets the unfinished upload of another.
    const QString rel = QStringLiteral("bench/resumed-%1.pvf").arg(run);
    try {
      testing::runTask(backend.putFile(rel, source), std::chrono::minutes(10));
    } catch (const UploadInterrupted&) {}
    // The count of the first attempt is saved before the reset, and cut is cleared so that the
    // same hook lets the second attempt through to the end.
    const qint64 first = sent;
    cut = false;
    sent = 0;
    QElapsedTimer timer;
    timer.start();
    testing::runTask(backend.putFile(rel, source), std::chrono::minutes(10));
    // Taken before the check download, which is not part of the resumed upload.
    const qint64 ms = timer.elapsed();
    const QString copy = work.filePath(QStringLiteral("check.bin"));
    testing::runTask(backend.getToFile(rel, copy, kS3Size), std::chrono::minutes(10));
    // Compares the content in 8 MiB pieces, 32 for this file. The size alone would not reveal
    // parts joined in the wrong order.
    QFile a(copy), b(source);
    a.open(QIODevice::ReadOnly);
    b.open(QIODevice::ReadOnly);
    bool same = a.size() == b.size();
    while (same && !a.atEnd()) same = a.read(8 << 20) == b.read(8 << 20);
    QFile::remove(copy);
    testing::runTask(backend.remove(rel));
    // The good verdict needs equal content and an exact byte count. If one 8 MiB part were sent
    // twice, sent would exceed the missing bytes by 8388608 and the other text would be printed.
    std::printf(
        "S3 resume run %d: cut after %lld bytes, second attempt sent %lld of %lld missing (%s), %lld ms\n", run + 1,
        static_cast<long long>(first), static_cast<long long>(sent), static_cast<long long>(kS3Size - first),
        same && sent == kS3Size - first ? "only the missing parts" : "MORE OR WRONG", static_cast<long long>(ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // atoi gives 0 for text that is not a number, which becomes one run. The run count has to be
  // given before a mode can be.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Any value other than s3 or webdav runs both parts, as an empty one does.
  const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const QString shm = QStringLiteral("/dev/shm");
  if (only == u"s3") return benchS3(runs, shm);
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
  // The last field is the folder the backend works in: its object objects/big.pvf lies at
  // root/bench/objects/big.pvf on the server's disk.
  const WebDavEndpoint endpoint{lighttpd->url(QStringLiteral("/")), QStringLiteral("alice"),
                                QStringLiteral("s3cret pass"), QStringLiteral("bench")};
  const QString remoteFile = lighttpd->path(QStringLiteral("root/bench/objects/big.pvf"));
  const QString curlUrl = lighttpd->url(QStringLiteral("/bench/curl.bin"));
  const QString user = QStringLiteral("alice:s3cret pass");
  Figures ourUp, curlUp, ourDown, curlDown;
  for (int run = 0; run < runs; ++run) {
    {
      WebDavBackend backend(endpoint);
      // Done before the timer starts, so its cost stays out of the upload figure.
      testing::runTask(backend.test());
      QElapsedTimer timer;
      timer.start();
      testing::runTask(backend.putFile(QStringLiteral("objects/big.pvf"), source), std::chrono::minutes(10));
      ourUp.values.push_back(rate(kSize, timer.elapsed()));
      // Looks at the stored file directly on the server's disk, independent of what the backend
      // reports.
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
    // Fetches the object that the curl upload above has just stored, so the order of the two
    // matters. At this point the source, both stored objects and this copy exist together, and
    // /dev/shm needs room for at least 4 GiB.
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
  // The object is placed straight into the served folder, so this part involves no upload through
  // the backend. The source can go afterwards, which frees 1 GiB: the checks below use sizes only,
  // and benchS3 makes its own source.
  QFile::copy(source, rclone->path(QStringLiteral("root/bench/objects/big.pvf")));
  QFile::remove(source);
  for (int run = 0; run < runs; ++run) {
    WebDavBackend backend(WebDavEndpoint{rclone->url(), {}, {}, QStringLiteral("bench")});
    qint64 received = 0;
    bool cut = true;
    backend.setOnTransfer([&](std::int64_t, std::int64_t in) { received += in; });
    backend.setBeforeDownloadChunk([&] {
      // The limit is 536870912 received bytes. The exception is the same type as in the upload
      // case, and the catch below lets any other error through.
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
    // Names the same object, target and size as the first attempt, on the same backend, so that it
    // can continue from what that one left.
    testing::runTask(backend.getToFile(QStringLiteral("objects/big.pvf"), copy, kSize), std::chrono::minutes(10));
    std::printf("resume run %d: cut after %lld bytes, second attempt received %lld of %lld missing (%s), %lld ms\n",
                run + 1, static_cast<long long>(first), static_cast<long long>(received),
                static_cast<long long>(kSize - first),
                QFileInfo(copy).size() == kSize && received == kSize - first ? "only the rest" : "MORE",
                static_cast<long long>(timer.elapsed()));
    QFile::remove(copy);
  }
  if (only == u"webdav") return 0;
  // Runs when no mode or an unknown one was given; its result becomes the exit code.
  return benchS3(runs, shm);
}
