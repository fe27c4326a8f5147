#pragma once

// Small pieces the benchmarks share: percentiles and the large vault that
// nla_vault_bench generates.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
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

}  // namespace orlimar::bench
