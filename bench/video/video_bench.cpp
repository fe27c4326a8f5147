// Video compression time and size: the whole job (plan, transcode, remux,
// verification) on a 60 s 1080p H.264 + AAC clip, beside `ffmpeg` encoding
// the same clip with the same encoder settings into fragmented MP4 in memory
// (/dev/shm). Both run pinned to the same cores; min, median and max of each.
//
//   video_bench [rounds=3] [cores=1,2]
// The clip is made once with ffmpeg and kept in /dev/shm/orlimar_video_bench.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "video/video_job.h"

using namespace orlimar::video;

namespace {

const QString kDir = QStringLiteral("/dev/shm/orlimar_video_bench");
constexpr int kQuality = 1;  // balanced

bool runFfmpeg(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool pin(const QString& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const QString& c : cores.split(QLatin1Char(','), Qt::SkipEmptyParts)) CPU_SET(c.toInt(), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// User plus system seconds of this process (all threads) or of its waited-for children.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const QString cores = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("1,2");
  if (!pin(cores)) {
    std::fprintf(stderr, "cannot pin to cores %s\n", qPrintable(cores));
    return 1;
  }
  QDir().mkpath(kDir);
  const QString source = kDir + "/source.mp4";
  if (!QFileInfo::exists(source)) {
    std::printf("making the 60 s 1080p clip (once)...\n");
    std::fflush(stdout);
    const QString partial = kDir + "/partial.mp4";
    if (!runFfmpeg({"-f",      "lavfi",    "-i",   "testsrc2=size=1920x1080:rate=30:duration=60",
                    "-f",      "lavfi",    "-i",   "sine=frequency=330:sample_rate=48000:duration=60",
                    "-ac",     "2",        "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "16M",
                    "-c:a",    "aac",      "-b:a", "256k",
                    partial}) ||
        !QFile::rename(partial, source)) {
      std::fprintf(stderr, "could not make the clip\n");
      return 1;
    }
  }
  const int64_t sourceBytes = QFileInfo(source).size();

  std::vector<double> ours, theirs, oursCpu, theirsCpu;
  qint64 ourSize = 0, theirSize = 0;
  VideoCompressionOutcome last;
  for (int r = 0; r < rounds; ++r) {
    QElapsedTimer t;
    t.start();
    double cpu = cpuSeconds(RUSAGE_SELF);
    auto job = std::make_shared<VideoCompressionOperation>();
    last = job->run(FileByteSource::open(source), sourceBytes, kQuality);
    ours.push_back(t.elapsed() / 1000.0);
    oursCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpu);
    if (last.reason != VideoCompressionReason::optimized) {
      std::fprintf(stderr, "job ended %s (%s)\n", qPrintable(reasonName(last.reason)),
                   qPrintable(last.check.value_or(QString())));
      return 1;
    }
    ourSize = last.bytes->size();

    // The same encoder settings the plan gives for this clip at this quality.
    const QString out = kDir + "/ffmpeg.mp4";
    t.restart();
    cpu = cpuSeconds(RUSAGE_CHILDREN);
    if (!runFfmpeg({"-i",         source,
                    "-c:v",       "libx264",
                    "-preset",    "veryfast",
                    "-profile:v", "main",
                    "-bf",        "0",
                    "-b:v",       "6220800",
                    "-g",         "30",
                    "-pix_fmt",   "yuv420p",
                    "-c:a",       "aac",
                    "-b:a",       "160000",
                    "-movflags",  "frag_keyframe+empty_moov+default_base_moof",
                    out})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    theirs.push_back(t.elapsed() / 1000.0);
    theirsCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - cpu);
    theirSize = QFileInfo(out).size();
    QFile::remove(out);
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("source: %lld bytes, 60 s 1920x1080 30 fps; result %dx%d; cores %s; %d rounds\n",
              static_cast<long long>(sourceBytes), last.width, last.height, qPrintable(cores), rounds);
  std::printf("job (plan, encode, remux, verify)  min %.2f s  median %.2f s  max %.2f s  size %lld bytes\n", a.min,
              a.median, a.max, static_cast<long long>(ourSize));
  std::printf("ffmpeg command line (encode only)  min %.2f s  median %.2f s  max %.2f s  size %lld bytes\n", b.min,
              b.median, b.max, static_cast<long long>(theirSize));
  const Stats ca = stats(oursCpu), cb = stats(theirsCpu);
  std::printf("CPU seconds: job min %.1f median %.1f max %.1f; ffmpeg min %.1f median %.1f max %.1f\n", ca.min,
              ca.median, ca.max, cb.min, cb.median, cb.max);
  std::printf("time ratio (median) %.3f  (min) %.3f  CPU ratio (median) %.3f  size ratio %.4f\n", a.median / b.median,
              a.min / b.min, ca.median / cb.median, double(ourSize) / double(theirSize));
  return 0;
}
