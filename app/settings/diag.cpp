#include "settings/diag.h"
#include "engine/platform/fd_io.h"

#include "engine/async/spawn.h"
#include "engine/platform/package_info.h"
#include "engine/platform/paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar {

namespace {

constexpr qint64 kRotateAbove = 262144;
constexpr int kStackLines = 40;
const QString kPlatform = QStringLiteral("linux");

struct State {
  std::mutex mutex;
  QString appSupportPath;  // empty: not known
  QString homePath;        // the user's home folder, named "~"
  QString folder;          // empty: logging is off
  bool hooksInstalled = false;
  // Read by the hooks without the mutex: a hook may run while this thread
  // holds it inside log().
  std::atomic<QtMessageHandler> previousMessageHandler{nullptr};
  std::atomic<std::terminate_handler> previousTerminate{nullptr};
  engine::FailureReporter previousReporter;  // set once, before the reporter can run
};

State& state() {
  static State s;
  return s;
}

// Set while this thread is inside log(), so that a message raised while
// logging is not logged again.
thread_local bool t_inLog = false;

QString logPathIn(const QString& folder) { return folder + QStringLiteral("/diagnostic.log"); }
QString oldPathIn(const QString& folder) { return folder + QStringLiteral("/diagnostic.1.log"); }

QString describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown exception");
  }
}

// Local time as 2024-05-06T07:08:09.123 or, with microseconds, .123456.
QString timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const int ms = static_cast<int>(fraction / 1000);
  const int us = static_cast<int>(fraction % 1000);
  if (us != 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms, us);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  }
  return QString::fromLatin1(text);
}

// Credentials that must never reach the log, each replaced by "***".
struct SecretRule {
  QRegularExpression pattern;
  QString replacement;
};

const std::vector<SecretRule>& secretRules() {
  static const std::vector<SecretRule> rules = [] {
    const auto ci = QRegularExpression::CaseInsensitiveOption;
    std::vector<SecretRule> r;
    // An authorization header: everything after it on the line.
    r.push_back({QRegularExpression(QStringLiteral(R"(\b((?:proxy-)?authorization["']?\s*[:=]\s*)[^\r\n]+)"), ci),
                 QStringLiteral("\\1***")});
    // A bearer token anywhere.
    r.push_back(
        {QRegularExpression(QStringLiteral(R"(\b(bearer\s+)[A-Za-z0-9\-._~+/]+=*)"), ci), QStringLiteral("\\1***")});
    // User information in a URL: https://user:password@host, https://token@host.
    r.push_back(
        {QRegularExpression(QStringLiteral(R"(\b([a-z][a-z0-9+.\-]*://)[^/\s@?#]+@)"), ci), QStringLiteral("\\1***@")});
    // key=value and "key": "value" pairs whose key names a secret, also as
    // URL query parameters (signatures, access tokens).
    r.push_back({QRegularExpression(
                     QStringLiteral(R"((?<![A-Za-z0-9])((?:password|passwd|passphrase|pwd|secret|client_?secret|)"
                                    R"(token|access_?token|refresh_?token|id_?token|auth_?token|session_?token|)"
                                    R"(api_?key|x-amz-signature|x-amz-credential|x-amz-security-token|signature|sig))"
                                    R"(["']?\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s&;,#"'<>(){}\[\]]+))"),
                     ci),
                 QStringLiteral("\\1***")});
    return r;
  }();
  return rules;
}

// A folder's path as the log may spell it, without a trailing slash; empty
// for the root or nothing.
QString folderForm(const QString& path) {
  if (path.isEmpty()) return {};
  QString clean = QDir::cleanPath(path);
  while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
  return clean.size() > 1 ? clean : QString();
}

void replaceFolder(QString& text, const QString& path, const QString& placeholder) {
  const QRegularExpression pattern(QRegularExpression::escape(path) +
                                   QStringLiteral(R"((?=$|[/\\\s"'<>|:;,()\[\]{}]))"));
  text.replace(pattern, placeholder);
}

QString capLine(const QString& line) {
  if (line.size() <= kDiagnosticLineLimit) return line;
  return line.left(kDiagnosticLineLimit) + QStringLiteral("\u2026 (") +
         QString::number(line.size() - kDiagnosticLineLimit) + QStringLiteral(" more characters)");
}

// Lines of the log that start an entry: its local time.
bool startsEntry(const QString& line) {
  static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})"));
  return time.match(line).hasMatch();
}

// What the file holds of an entry: secrets, the application's and the
// user's folders masked, long lines and long entries (a reply body) cut.
QString sanitize(const QString& appSupportPath, const QString& homePath, const QString& entry) {
  QString text = Diag::maskSecrets(entry);
  text =
      Diag::maskFolders(std::move(text), {{appSupportPath, QStringLiteral("<app>")}, {homePath, QStringLiteral("~")}});
  return Diag::capEntries(std::move(text));
}

QString trimStack(const QString& text) {
  const QStringList pieces = text.split(QLatin1Char('\n'));
  if (pieces.size() <= kStackLines) return text;
  return pieces.mid(0, kStackLines).join(QLatin1Char('\n')) + QStringLiteral("\n\u2026 (") +
         QString::number(pieces.size() - kStackLines) + QStringLiteral(" more)");
}

// Rename replaces an existing backup in one step.
void rotate(const QString& folder) {
  ::rename(QFile::encodeName(logPathIn(folder)).constData(), QFile::encodeName(oldPathIn(folder)).constData());
}

void writeEntry(const QString& folder, const QByteArray& entry) {
  const QByteArray path = QFile::encodeName(logPathIn(folder));
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The entry reaches the kernel before log() returns, so it survives a crash
  // of the application; no fsync, which could stall the UI thread.
  const bool written = engine::writeAll(fd, entry);
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (written && sized && st.st_size > kRotateAbove) rotate(folder);
}

std::optional<QString> readAllText() {
  QString folder;
  {
    std::lock_guard lock(state().mutex);
    folder = state().folder;
  }
  if (folder.isEmpty()) return std::nullopt;
  QString text;
  for (const QString& path : {oldPathIn(folder), logPathIn(folder)}) {
    QFile file(path);
    if (!file.exists()) continue;
    if (!file.open(QIODevice::ReadOnly))
      throw DiagError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const QString part = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError)
      throw DiagError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    text += part;
  }
  if (text.trimmed().isEmpty()) return std::nullopt;
  return text;
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    Diag::log(QStringLiteral("host: ") + message, std::nullopt, std::nullopt, QStringLiteral("FATAL"));
  } else if (type == QtWarningMsg && context.category && std::strncmp(context.category, "orlimar.", 8) == 0) {
    // Warnings of our own platform code (a preferences file set aside, no
    // screen saver) belong in the log too.
    Diag::log(message, std::nullopt, std::nullopt, QStringLiteral("WARN"));
  }
  if (const QtMessageHandler previous = state().previousMessageHandler.load()) previous(type, context, message);
}

void terminateHandler() {
  if (const std::exception_ptr error = std::current_exception())
    Diag::log(QStringLiteral("host: ") + describe(error), std::nullopt, std::nullopt, QStringLiteral("FATAL"));
  if (const std::terminate_handler previous = state().previousTerminate.load()) previous();
  std::abort();
}

void installHooks() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.hooksInstalled) return;
    s.hooksInstalled = true;
  }
  // Each hook keeps the one that was there before and calls it after logging.
  // The previous pointer is stored before the new hook can run.
  s.previousMessageHandler = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(messageHandler);
  s.previousTerminate = std::get_terminate();
  std::set_terminate(terminateHandler);
  // Background work that failed with nobody awaiting it.
  s.previousReporter = engine::setFailureReporter({});
  engine::setFailureReporter([](const QString& label, std::exception_ptr error) {
    const QString text = describe(error);
    Diag::log(label.isEmpty() ? text : label + QStringLiteral(": ") + text, std::nullopt, std::nullopt,
              QStringLiteral("FATAL"));
    if (state().previousReporter) state().previousReporter(label, error);
  });
}

QString versionLabelOrUnavailable() {
  const QString label = engine::PackageInfo::current().versionLabel();
  return label.isEmpty() ? QStringLiteral("version unavailable") : label;
}

QCoro::Task<DiagnosticExportResult> exportTask(QPointer<QObject> context, std::function<bool()> stillCurrent,
                                               Diag::ShareBytes share) {
  const auto current = [&] { return !context.isNull() && (!stillCurrent || stillCurrent()); };
  if (!current()) co_return DiagnosticExportResult::cancelled;
  const std::optional<QString> text = readAllText();
  if (!current()) co_return DiagnosticExportResult::cancelled;
  if (!text) co_return DiagnosticExportResult::empty;
  const QString label = versionLabelOrUnavailable();
  if (!current()) co_return DiagnosticExportResult::cancelled;
  const QString header = QStringLiteral("Orlimar diagnostics \u00b7 ") + label + QStringLiteral(" \u00b7 ") +
                         kPlatform + QLatin1Char('\n') + QString(40, QLatin1Char('=')) + QLatin1Char('\n');
  const std::function<bool()> shareCurrent = stillCurrent ? stillCurrent : std::function<bool()>([] { return true; });
  co_await share(context.data(), (header + *text).toUtf8(), QStringLiteral("orlimar-diagnostics.txt"), shareCurrent);
  co_return (!stillCurrent || stillCurrent()) ? DiagnosticExportResult::available : DiagnosticExportResult::cancelled;
}

}  // namespace

void Diag::init(const QString& appSupportDir) {
  if (appSupportDir.isEmpty()) return;
  const QString appSupport = QDir::cleanPath(appSupportDir);
  {
    std::lock_guard lock(state().mutex);
    state().appSupportPath = appSupport;
    state().homePath = QDir::homePath();
  }
  const QString folder = appSupport + QStringLiteral("/orlimar_diag");
  if (!engine::makePrivateFolder(appSupport) || !engine::makePrivateFolder(folder)) return;
  {
    std::lock_guard lock(state().mutex);
    state().folder = folder;
  }
  installHooks();
  log(QStringLiteral("launch \u00b7 ") + kPlatform + QLatin1Char(' ') + QSysInfo::prettyProductName() +
          QStringLiteral(" (kernel ") + QSysInfo::kernelVersion() + QLatin1Char(')'),
      std::nullopt, std::nullopt, QStringLiteral("INFO"));
  log(QStringLiteral("build ") + versionLabelOrUnavailable(), std::nullopt, std::nullopt, QStringLiteral("INFO"));
}

void Diag::log(const QString& message, const std::optional<QString>& error, const std::optional<QString>& stack,
               const QString& level) {
  if (t_inLog) return;
  t_inLog = true;
  try {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.folder.isEmpty()) {
      QString entry = timestamp() + QStringLiteral(" [") + level + QStringLiteral("] ") + message;
      if (error) entry += QStringLiteral(" | ") + *error;
      if (stack) entry += QLatin1Char('\n') + trimStack(*stack);
      entry = sanitize(s.appSupportPath, s.homePath, entry) + QLatin1Char('\n');
      writeEntry(s.folder, entry.toUtf8());
    }
  } catch (...) {
    // Logging never fails its caller.
  }
  t_inLog = false;
}

void Diag::log(const QString& message, const std::exception& error, const std::optional<QString>& stack,
               const QString& level) {
  log(message, QString::fromUtf8(error.what()), stack, level);
}

QString Diag::maskSecrets(QString text) {
  for (const SecretRule& rule : secretRules()) text.replace(rule.pattern, rule.replacement);
  return text;
}

QString Diag::maskFolders(QString text, std::vector<Placeholder> folders) {
  std::vector<Placeholder> forms;
  for (const Placeholder& folder : folders) {
    const QString form = folderForm(folder.folder);
    if (form.isEmpty()) continue;
    forms.push_back({form, folder.name});
    // The same folder inside a file URL or an escaped URL path.
    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(form, "/"));
    if (encoded != form) forms.push_back({encoded, folder.name});
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const Placeholder& a, const Placeholder& b) { return a.folder.size() > b.folder.size(); });
  for (const Placeholder& form : forms) replaceFolder(text, form.folder, form.name);
  return text;
}

QString Diag::capEntries(QString text) {
  const bool trailingBreak = text.endsWith(QLatin1Char('\n'));
  if (trailingBreak) text.chop(1);
  QStringList out;
  qsizetype entrySize = 0;
  int dropped = 0;
  const auto closeEntry = [&] {
    if (dropped > 0) out << QStringLiteral("\u2026 (") + QString::number(dropped) + QStringLiteral(" more lines)");
    dropped = 0;
    entrySize = 0;
  };
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (startsEntry(line)) closeEntry();
    const QString capped = capLine(line);
    if (dropped > 0 || (entrySize > 0 && entrySize + capped.size() > kDiagnosticEntryLimit)) {
      ++dropped;
      continue;
    }
    entrySize += capped.size() + 1;
    out << capped;
  }
  closeEntry();
  return out.join(QLatin1Char('\n')) + (trailingBreak ? QStringLiteral("\n") : QString());
}

QString Diag::folder() {
  std::lock_guard lock(state().mutex);
  return state().folder;
}

engine::Future<qint64> Diag::sizeBytes() {
  const QString dir = folder();
  qint64 total = 0;
  if (!dir.isEmpty()) {
    for (const QString& path : {logPathIn(dir), oldPathIn(dir)}) {
      struct stat st {};
      if (::stat(QFile::encodeName(path).constData(), &st) == 0) total += st.st_size;
    }
  }
  return engine::makeReadyFuture(total);
}

engine::Future<void> Diag::clear() {
  const QString dir = folder();
  if (dir.isEmpty()) return engine::makeReadyFuture();
  for (const QString& path : {logPathIn(dir), oldPathIn(dir)}) {
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == ENOENT && ::lstat(native.constData(), &st) != 0) continue;
    return engine::makeFailedFuture<void>(std::make_exception_ptr(DiagError(
        QStringLiteral("cannot delete %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err))).toStdString())));
  }
  return engine::makeReadyFuture();
}

engine::Future<DiagnosticExportResult> Diag::exportLog(QPointer<QObject> context, std::function<bool()> stillCurrent,
                                                       ShareBytes share) {
  return engine::toFuture(exportTask(std::move(context), std::move(stillCurrent), std::move(share)));
}

}  // namespace orlimar
