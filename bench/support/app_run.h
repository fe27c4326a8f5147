#pragma once

// Pieces of the benchmarks that start the real application on a vault: the
// environment of a fresh run and the password KDF alone as the reference of an unlock. Link libsodium to use it.

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QString>

#include "bench_support.h"

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace orlimar::bench {

// The environment of one measured run: the vault given by ORLIMAR_TEST_VAULT,
// settings, data and caches in `home`, and no session bus (so no keychain:
// the device id lives in the preferences). Runs share nothing warm beyond
// the page cache. Off-screen unless a platform is set.
inline QProcessEnvironment freshAppEnvironment(const QString& home, const QString& vault) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ORLIMAR_TEST_VAULT"), vault);
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
  env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
  if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

// Milliseconds of the tier-1 password KDF alone (Argon2id, 64 MiB, 3
// passes) on `password`; negative when it fails.
inline double kdfMs(const char* password) {
  if (sodium_init() < 0) return -1;
  unsigned char key[32];
  unsigned char salt[crypto_pwhash_SALTBYTES] = {};
  const auto start = std::chrono::steady_clock::now();
  if (crypto_pwhash(key, sizeof key, password, std::strlen(password), salt, 3, 64ull << 20,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orlimar::bench
