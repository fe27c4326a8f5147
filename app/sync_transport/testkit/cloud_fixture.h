#pragma once

// What the tests of the OAuth providers' backends share: a keychain in
// memory holding a signed-in account, a temporary folder for local files,
// recognisable test bytes, and a look at the stored upload checkpoints.

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "future_outcome.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace orlimar::sync_testing {

inline constexpr qint64 kMiB = 1 << 20;
inline const QString kTestNamespace = QStringLiteral("0123456789abcdef0123456789abcdef");

// Bytes that differ from chunk to chunk and with salt.
inline QByteArray pattern(qint64 size, char salt = 0) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4096 + salt) & 0xff);
  return bytes;
}

inline QByteArray jsonBytes(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

class CloudBackendFixture : public ::testing::Test {
 protected:
  // Stores the provider's tokens; the access token "access-1" is due at exp
  // (milliseconds since the epoch, as text), an hour from now when empty.
  void signIn(const QString& provider, QString exp = QString()) {
    if (exp.isEmpty()) exp = QString::number(QDateTime::currentMSecsSinceEpoch() + 3'600'000);
    const QString item = QStringLiteral("oauth_") + provider + u'_';
    resultOf(keychain_->write(item + QStringLiteral("refresh"), QStringLiteral("refresh-1")));
    resultOf(keychain_->write(item + QStringLiteral("access"), QStringLiteral("access-1")));
    resultOf(keychain_->write(item + QStringLiteral("exp"), exp));
  }

  QString file(const QString& name, const QByteArray& bytes) {
    const QString path = local_.filePath(name);
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(bytes);
    return path;
  }

  // The stored upload checkpoints by keychain item.
  QMap<QString, QString> checkpoints() const {
    QMap<QString, QString> found;
    const auto all = keychain_->contents();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it.key().startsWith(QStringLiteral("sync_upload_v1_"))) found.insert(it.key(), it.value());
    return found;
  }

  QTemporaryDir local_;
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> keychainHook_{engine::platformHooks().keychain, keychain_};
};

}  // namespace orlimar::sync_testing
