// Video compression time and size: the whole job (plan, transcode, remux,
// verification) on a 60 s 1080p H.264 + AAC clip, beside `ffmpeg` encoding
// the same clip with the same encoder settings into fragmented MP4 in memory
// (/dev/shm). Both run pinned to the same cores, paired run by run (job,
// ffmpeg, job, ffmpeg …); prints the result lines of bench/support/paired.h
// with the job's CPU over every thread and ffmpeg's from its own rusage.
//
//   video_bench [pairs=3] [cores=1,2]
// The clip is made once with ffmpeg and kept in /dev/shm/orlimar_video_bench.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "../support/paired.h"
#include "video/video_job.h"

using namespace orlimar::video;

namespace {

// Holds source.mp4, partial.mp4 and ffmpeg.mp4; after a complete run only source.mp4 is left,
// ready for the next one.
const QString kDir = QStringLiteral("/dev/shm/orlimar_video_bench");
constexpr int kQuality = 1;  // balanced

// Blocks without a time limit and returns true only for a normal exit with code 0, so a failed
// start or a crash counts as failure. The -y flag lets ffmpeg overwrite a leftover output instead
// of asking.
bool runFfmpeg(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Restricts the calling thread to the listed cores: "1,2" sets bits 1 and 2 of the mask. Threads
// and child processes started afterwards inherit the mask, so this has to run before the job and
// ffmpeg start. An empty list gives an empty mask, which the kernel refuses, and the result is
// false.
bool pin(const QString& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const QString& c : cores.split(QLatin1Char(','), Qt::SkipEmptyParts)) CPU_SET(c.toInt(), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // atoi gives 0 for text that is not a number, and max raises that to one pair.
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
    // The clip gets its final name only after ffmpeg has succeeded, so an interrupted run cannot
    // leave half a file that the exists check above would accept.
    const QString partial = kDir + "/partial.mp4";
    // Both inputs are generated by ffmpeg, so no media file is needed. The video bit rate asked
    // for, 16 Mbit/s, is well above the 6.2 Mbit/s of the comparison encode below, which leaves
    // the job something to save.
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

  // Overwritten in every round, so the sizes printed at the end are those of the last one.
  qint64 ourSize = 0, theirSize = 0;
  VideoCompressionOutcome last;
  bool failed = false;
  const orlimar::bench::Pairs pairs = orlimar::bench::paired(
      rounds,
      [&] {
        // Opening the source and creating the job count towards the time; checking the outcome
        // happens after the clock has stopped.
        const orlimar::bench::Sample s = orlimar::bench::timed([&] {
          auto job = std::make_shared<VideoCompressionOperation>();
          last = job->run(FileByteSource::open(source), sourceBytes, kQuality);
        });
        // Any other outcome ends the whole process, since its time would not be that of a finished
        // compression.
        if (last.reason != VideoCompressionReason::optimized) {
          std::fprintf(stderr, "job ended %s (%s)\n", qPrintable(reasonName(last.reason)),
                       qPrintable(last.check.value_or(QString())));
          std::exit(1);
        }
        // The bytes are dereferenced only once the reason is known to be optimized.
        ourSize = last.bytes->size();
        return s;
      },
      [&] {
        // The same encoder settings the plan gives for this clip at this quality.
        const QString out = kDir + "/ffmpeg.mp4";
        // These values are written out by hand, so a change to the job's encoder plan or to
        // kQuality must be repeated here or the comparison stops being like for like. The bit rate
        // equals 1920 × 1080 × 30 × 0.1 = 6,220,800, and -g 30 means a keyframe at least once a
        // second at 30 fps.
        const auto s = orlimar::bench::runChild({"ffmpeg",
                                                 "-hide_banner",
                                                 "-loglevel",
                                                 "error",
                                                 "-y",
                                                 "-i",
                                                 source.toStdString(),
                                                 "-c:v",
                                                 "libx264",
                                                 "-preset",
                                                 "veryfast",
                                                 "-profile:v",
                                                 "main",
                                                 "-bf",
                                                 "0",
                                                 "-b:v",
                                                 "6220800",
                                                 "-g",
                                                 "30",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-c:a",
                                                 "aac",
                                                 "-b:a",
                                                 "160000",
                                                 "-movflags",
                                                 "frag_keyframe+empty_moov+default_base_moof",
                                                 out.toStdString()});
        // A failure is only noted here; the empty sample returned below fills this side of the
        // pair, and main gives up once all rounds are over.
        if (!s) failed = true;
        // Read the size before the file is removed. Removal also frees the memory that /dev/shm
        // files occupy.
        theirSize = QFileInfo(out).size();
        QFile::remove(out);
        return s.value_or(orlimar::bench::Sample{});
      });
  // Must come before any result is printed: a failed round contributes a zero sample, and its
  // output size may be zero, which the ratio below divides by.
  if (failed) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  std::printf(
      "source: %lld bytes, 60 s 1920x1080 30 fps; result %dx%d; cores %s; %d pairs; size %lld bytes, "
      "ffmpeg's %lld bytes (ratio %.4f)\n",
      static_cast<long long>(sourceBytes), last.width, last.height, qPrintable(cores), rounds,
      static_cast<long long>(ourSize), static_cast<long long>(theirSize), double(ourSize) / double(theirSize));
  // The last argument is the target ratio: at 1.1, a job of 11 s against ffmpeg's 10 s is right at
  // the limit. The CPU line passes 0 because it has no target.
  orlimar::bench::printWallResult("video compression 60 s 1080p vs ffmpeg same settings", pairs, 1.1);
  orlimar::bench::printCpuResult("video compression CPU vs ffmpeg same settings", pairs, 0);
  return 0;
}
