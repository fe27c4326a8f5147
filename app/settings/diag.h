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
#include <vector>

namespace orlimar {

enum class DiagnosticExportResult {
  available,  // handed to the share sheet while the requester was still current
  cancelled,  // the requester went away or stopped being current
  empty,      // there is no log text
};

// Longest a line of the log may be, and longest the lines of one entry (its
// time line and the lines below it) may be together; a logged reply body is
// cut there.
inline constexpr int kDiagnosticLineLimit = 512;
inline constexpr int kDiagnosticEntryLimit = 8192;

class DiagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's diagnostics log: "<application support>/orlimar_diag/
// diagnostic.log", rotated above 256 KiB to "diagnostic.1.log" (one backup).
// Nothing is sent anywhere. Before anything is written, the
// application-support folder becomes "<app>", the home folder "~",
// credentials, tokens and URL signatures "***", and lines and entries longer
// than the limits above are cut short.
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

  // A folder the log names by a placeholder.
  struct Placeholder {
    QString folder;
    QString name;
  };
  // text with each folder replaced by its name where it stands as a whole
  // path or as the start of a longer one ("/home/al" leaves "/home/alice"
  // alone), also percent-encoded as in a file URL; a folder inside another
  // goes first, so that it keeps its own name. Empty folders and the root
  // are left alone.
  static QString maskFolders(QString text, std::vector<Placeholder> folders);
  // text with every line cut at kDiagnosticLineLimit characters and every
  // entry (a line starting with its local time, and the lines below it) at
  // kDiagnosticEntryLimit; what is cut is counted in a closing note.
  static QString capEntries(QString text);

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
