#pragma once

// Tiny models with the tensor names and shapes of visual search's models, written once per test
// program by testdata/make_models.py (Debian's python3-onnx), and the fixed weights they hold.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <memory>
#include <vector>

namespace orlimar::vsearchtest {

inline const QString& modelFolder() {
  static std::unique_ptr<QTemporaryDir> dir;
  if (!dir) {
    dir = std::make_unique<QTemporaryDir>();
    QProcess python;
    python.start(QStringLiteral(VSEARCH_PYTHON), {QStringLiteral(VSEARCH_MODEL_SCRIPT), dir->path()});
    python.waitForFinished(120000);
    if (python.exitCode() != 0) qFatal("model script failed: %s", python.readAllStandardError().constData());
  }
  static const QString path = dir->path();
  return path;
}

inline QString modelPath(const char* name) { return modelFolder() + QLatin1Char('/') + QLatin1String(name); }

inline QByteArray modelBytes(const char* name) {
  QFile file(modelPath(name));
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The vision model's answer before normalising: channel means of the planar input times w, with
// w[c][k] = sin(c·768 + k + 1).
inline std::vector<float> visionRaw(double r, double g, double b) {
  std::vector<float> out(768);
  const double mean[3] = {r, g, b};
  for (int k = 0; k < 768; ++k) {
    double s = 0;
    for (int c = 0; c < 3; ++c) s += mean[c] * std::sin(double(c * 768 + k + 1));
    out[size_t(k)] = float(s);
  }
  return out;
}

// Row i of the text model's table: t[i][k] = cos(0.37·i + 0.011·k).
inline std::vector<float> textRow(int i) {
  std::vector<float> out(768);
  for (int k = 0; k < 768; ++k) out[size_t(k)] = float(std::cos(i * 0.37 + k * 0.011));
  return out;
}

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-4f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

}  // namespace orlimar::vsearchtest
