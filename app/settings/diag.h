#pragma once

#include "engine/async/future.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace orlimar {

enum class DiagnosticExportResult {
  available,  // handed to the share sheet while the requester was still current
  cancelled,  // the requester went away or stopped being current
  empty,      // there is no log text
};

class DiagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's diagnostics log: "<application support>/orlimar_diag/
// diagnostic.log", rotated above 256 KiB to "diagnostic.1.log" (one backup).
// Nothing is sent anywhere. The application-support path becomes "<app>" and
// credentials, tokens and URL signatures become "***" before anything is
// written.
class Diag {
 public:
  Diag() = delete;

  // Shares bytes as a file through the share sheet next to context, while
  // stillCurrent holds.
  using ShareBytes = std::function<engine::Future<void>(QObject* context, const QByteArray& bytes,
                                                        const QString& fileName, std::function<bool()> stillCurrent)>;

  // Creates the log folder and turns logging on; routes Qt's critical and
  // fatal messages, uncaught exceptions and failed background work into the
  // log; logs the launch and build lines. Never fails: when the folder cannot
  // be made, logging stays off.
  static void init(const QString& appSupportDir);

  // Appends one entry: time, level, message, " | " error, then the stack
  // (at most 40 lines) on the next lines. Does nothing before init; a failed
  // write is lost. Safe from any thread; entries never interleave.
  static void log(const QString& message, const std::optional<QString>& error = std::nullopt,
                  const std::optional<QString>& stack = std::nullopt, const QString& level = QStringLiteral("ERROR"));
  static void log(const QString& message, const std::exception& error,
                  const std::optional<QString>& stack = std::nullopt, const QString& level = QStringLiteral("ERROR"));

  // text with the credentials, tokens and URL signatures that the log never
  // holds replaced by "***" (what every entry goes through before writing).
  static QString maskSecrets(QString text);

  // The log folder, or empty while logging is off.
  static QString folder();
  // Bytes in both files; 0 while logging is off or when they are missing.
  static engine::Future<qint64> sizeBytes();
  // Deletes the current file, then the backup. A file that is not there is
  // no error; any other failure fails the future (with DiagError) and leaves
  // the remaining file.
  static engine::Future<void> clear();
  // Hands the whole log, behind a header line, to share as
  // "orlimar-diagnostics.txt". Cancelled when context is destroyed or
  // stillCurrent gives false at any step; empty when there is no log text.
  // Failures of reading and sharing fail the future.
  static engine::Future<DiagnosticExportResult> exportLog(QPointer<QObject> context, std::function<bool()> stillCurrent,
                                                          ShareBytes share);
};

}  // namespace orlimar
