#pragma once

// KeePassXC's command line tool for tests: databases and CSV exports made by
// an independent password manager.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace orlimar::testing {

inline bool keepassxcCliInstalled() {
  return !QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli")).isEmpty();
}

// Runs keepassxc-cli with `input` on its standard input; its standard output.
inline QByteArray keepass(const QStringList& arguments, const QByteArray& input) {
  QProcess process;
  process.start(QStringLiteral("keepassxc-cli"), arguments);
  process.write(input);
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

}  // namespace orlimar::testing
