#pragma once

// Small pieces the benchmarks share: percentiles, the large vault that
// nla_vault_bench generates and the camera photos of a sample kit.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QString>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace orlimar::bench {

// The value at fraction p (0 … 1) of the sorted values; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::size_t(std::clamp(p, 0.0, 1.0) * double(values.size() - 1))];
}

// Generates nla_vault_bench's large vault in root/vault by running the given
// benchmark of it, with the generator's settings (an empty value removes the
// variable). The generator's errors go to our standard error.
inline bool buildBenchVault(const QString& binDir, const QString& root,
                            const std::vector<std::pair<QString, QString>>& settings, const QString& benchmark) {
  QDir().mkpath(root);
  QProcess build;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("NLA_BENCH_LARGE"), root);
  for (const auto& [name, value] : settings) {
    if (value.isEmpty())
      env.remove(name);
    else
      env.insert(name, value);
  }
  build.setProcessEnvironment(env);
  build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  build.start(binDir + QStringLiteral("/nla_vault_bench"),
              {QStringLiteral("--benchmark_filter=") + benchmark, QStringLiteral("--benchmark_min_time=0.01")});
  return build.waitForFinished(-1) && build.exitCode() == 0 &&
         QFileInfo::exists(root + QStringLiteral("/vault/vault.pvlt"));
}

// The camera photos of a sample kit (the sample-media tool's folder): every
// JPEG under dir of at most 12.6 megapixels (not the kit's one 48-megapixel
// photo), sorted by path.
inline QStringList cameraPhotosIn(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QSize size = QImageReader(path).size();
    if (size.isValid() && qint64(size.width()) * size.height() <= 12'600'000) out.append(path);
  }
  out.sort();
  return out;
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("unknown");
  return QString::fromLatin1(file.readLine()).section(u' ', 0, 2);
}

// This process's resident size in MiB (VmRSS); 0 when unknown.
inline double residentMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.simplified().split(' ').value(1).toDouble() / 1024.0;
  return 0;
}

// Runs a tool (looked up on PATH) to its end, its output dropped and its
// errors sent to ours; true when it exits with 0.
inline bool runTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, args);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs the event loop until done() holds (true) or ms have passed (false),
// resting a little between turns so the waiting does not take a core from
// the work it waits for.
inline bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

}  // namespace orlimar::bench
