#include "sync/sync_backup.h"

#include "engine/async/run_on.h"
#include "sync_transport/sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace orlimar {

SyncBackupUnsafe::SyncBackupUnsafe() : std::runtime_error("旧备份无法安全清理") {}

namespace {

const QString kVaultFile = QStringLiteral("vault.pvlt");
const QString kVaultFolderName = QStringLiteral("orlimar_vault");

QString digestOfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::filesystem::filesystem_error("Backup file could not be read", path.toStdString(),
                                            std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  sync::Sha256 sha;
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    if (n < 0) {
      throw std::filesystem::filesystem_error("Backup file could not be read", path.toStdString(),
                                              std::error_code(EIO, std::generic_category()));
    }
    if (n == 0) break;
    sha.add(QByteArrayView(chunk.constData(), n));
  }
  return QString::fromLatin1(sha.hexAndReset());
}

// Absolute, without "." or ".." components, and without a link anywhere:
// the path as given is its own resolved form. Missing paths do not qualify.
bool isPlainResolvedPath(const QString& path) {
  if (path.isEmpty()) return false;
  // Not QFileInfo::absoluteFilePath: it drops "." and ".." already.
  QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
  while (absolute.size() > 1 && absolute.endsWith(u'/')) absolute.chop(1);
  if (QDir::cleanPath(absolute) != absolute) return false;
  const QString resolved = QFileInfo(absolute).canonicalFilePath();
  return !resolved.isEmpty() && resolved == absolute;
}

bool contains(const QString& outer, const QString& inner) {
  return inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

QFileInfoList directEntries(const QString& folder) {
  return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool endsWithAny(const QString& name, std::initializer_list<const char*> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](const char* e) { return name.endsWith(QLatin1String(e)); });
}

void refuse() { throw SyncBackupUnsafe(); }

void requireCurrent(const std::function<bool()>& isCurrent) {
  if (!isCurrent || !isCurrent()) refuse();
}

QCoro::Task<QString> digestOffThread(QString file) {
  const auto digest = engine::runOn(*QThreadPool::globalInstance(), [file] { return digestOfFile(file); });
  co_return co_await digest;
}

// Both copies of one file still hold the digest recorded for it.
QCoro::Task<> requireDigests(QString source, QString target, QString expected) {
  QCoro::Task<QString> first = digestOffThread(source);
  const QString a = co_await std::move(first);
  QCoro::Task<QString> second = digestOffThread(target);
  const QString b = co_await std::move(second);
  if (a != expected || b != expected) refuse();
}

QCoro::Task<> cleanTask(std::function<bool()> isCurrent, QString source, QString target,
                        SyncBackupCopyCheck verifyCopy) {
  requireCurrent(isCurrent);
  if (!isPlainResolvedPath(source) || !isPlainResolvedPath(target)) refuse();
  const QString from = QFileInfo(source).canonicalFilePath();
  const QString to = QFileInfo(target).canonicalFilePath();
  if (QFileInfo(from).fileName() != kVaultFolderName) refuse();
  if (from == to || contains(from, to) || contains(to, from)) refuse();

  const SyncBackupFiles files = backupFiles(from);
  QHash<QString, QString> digests;
  const QDir targetDir(to);
  const auto targetFileOf = [&targetDir](const QString& relative) { return targetDir.filePath(relative); };
  const auto targetHolds = [](const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.canonicalFilePath() == QDir::cleanPath(path);
  };

  for (const auto& [relative, file] : files) {
    requireCurrent(isCurrent);
    const QString t = targetFileOf(relative);
    if (!targetHolds(t) || QFileInfo(t).size() != QFileInfo(file).size()) refuse();
    QCoro::Task<QString> ours = digestOffThread(file);
    const QString digest = co_await std::move(ours);
    QCoro::Task<QString> theirs = digestOffThread(t);
    const QString other = co_await std::move(theirs);
    if (digest != other) refuse();
    if (verifyCopy) {
      const auto checked = verifyCopy(relative, file);
      co_await checked;
    }
    digests.insert(relative, digest);
  }

  requireCurrent(isCurrent);
  const SyncBackupFiles again = backupFiles(from);
  if (again.size() != files.size()) refuse();
  for (const auto& entry : again) {
    if (!digests.contains(entry.first)) refuse();
  }

  for (const auto& [relative, file] : files) {
    QCoro::Task<> same = requireDigests(file, targetFileOf(relative), digests.value(relative));
    co_await std::move(same);
  }

  SyncBackupFiles order = files;
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const bool aLast = a.first == kVaultFile;
    const bool bLast = b.first == kVaultFile;
    if (aLast != bLast) return bLast;
    return a.first < b.first;
  });
  for (const auto& [relative, file] : order) {
    requireCurrent(isCurrent);
    const QString t = targetFileOf(relative);
    const QFileInfo sourceInfo(file);
    if (sourceInfo.isSymLink() || sourceInfo.canonicalFilePath() != QDir::cleanPath(file)) refuse();
    if (!targetHolds(t)) refuse();
    QCoro::Task<> same = requireDigests(file, t, digests.value(relative));
    co_await std::move(same);
    requireCurrent(isCurrent);
    if (::unlink(QFile::encodeName(file).constData()) != 0) {
      throw std::filesystem::filesystem_error("Backup file could not be deleted", file.toStdString(),
                                              std::error_code(errno, std::generic_category()));
    }
  }
}

}  // namespace

engine::Future<QString> backupDigest(QString file) { return engine::toFuture(digestOffThread(std::move(file))); }

SyncBackupFiles backupFiles(const QString& folder) {
  static const QStringList kSubFolders = {QStringLiteral("objects"), QStringLiteral("thumbs"),
                                          QStringLiteral("previews"), QStringLiteral("oplog")};
  SyncBackupFiles files;
  bool hasVault = false;
  for (const QFileInfo& entry : directEntries(folder)) {
    const QString name = entry.fileName();
    if (entry.isSymLink()) refuse();
    if (name.endsWith(QLatin1String(".icloud"))) refuse();
    if (entry.isFile() && (name == kVaultFile || name == QLatin1String("vault.pvlt.bak"))) {
      hasVault = hasVault || name == kVaultFile;
      files.emplace_back(name, entry.filePath());
      continue;
    }
    if (!entry.isDir() || !kSubFolders.contains(name)) continue;
    const bool oplog = name == QLatin1String("oplog");
    for (const QFileInfo& inner : directEntries(entry.filePath())) {
      const QString innerName = inner.fileName();
      if (inner.isSymLink() || !inner.isFile()) refuse();
      const bool known = oplog ? endsWithAny(innerName, {".pvf", ".snap", ".gc", ".member"})
                               : innerName.endsWith(QLatin1String(".pvf"));
      if (!known) refuse();
      files.emplace_back(name + u'/' + innerName, inner.filePath());
    }
  }
  if (!hasVault) refuse();
  return files;
}

engine::Future<void> cleanVerifiedSyncBackup(std::function<bool()> isCurrent, QString source, QString target,
                                             SyncBackupCopyCheck verifyCopy) {
  return engine::toFuture(cleanTask(std::move(isCurrent), std::move(source), std::move(target), std::move(verifyCopy)));
}

}  // namespace orlimar
