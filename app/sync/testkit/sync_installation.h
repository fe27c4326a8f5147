#pragma once

// An installation's open vault and its mirror on a real store, for the tests
// that sync real vaults through a server on loopback, and what a person sees
// of a vault.

#include <gtest/gtest.h>

#include "engine/platform/scoped_override.h"
#include "engine/testkit/ui_test_support.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/feedback/shell_hooks.h"
#include "support/wait_until.h"
#include "sync/remote_mirror.h"
#include "sync/sync_devices_oracle.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_remote.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace orlimar::testing {

inline QCoro::Task<bool> pullApplied(std::shared_ptr<AppVault> vault) {
  co_await vault->pull();
  co_return true;
}

// Every file of a folder with its bytes.
inline std::map<QString, QByteArray> filesOf(const QString& folder) {
  std::map<QString, QByteArray> out;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    file.open(QIODevice::ReadOnly);
    out[QDir(folder).relativeFilePath(file.fileName())] = file.readAll();
  }
  return out;
}

// (parent, name, content) of every file item, sorted: what a person sees.
inline std::vector<std::tuple<QString, QString, QByteArray>> contentsOf(AppVault& vault) {
  std::vector<std::tuple<QString, QString, QByteArray>> out;
  walkVault(vault, [&](const QString& parent, const VaultItem& item) {
    const QByteArray bytes = item.isFolder ? QByteArray() : await(vault.readRange(item.id, 0, item.size));
    out.emplace_back(parent, item.name, bytes);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// One installation's open vault and its mirror on the store.
struct Installation {
  QString folder;
  std::shared_ptr<AppVault> vault;
  std::shared_ptr<RemoteMirror> mirror;

  // Opens (or creates) the vault in folder; with a channel, its mirror on
  // that channel's namespace of the store.
  void open(const QString& password, std::uint64_t device, const QString& state, const QString& channel,
            const std::function<std::shared_ptr<sync::SyncBackend>()>& store, SyncNetwork& network,
            bool create = false) {
    QDir().mkpath(state);
    QDir().mkpath(QFileInfo(folder).path());
    vault = await(AppVault::open(folder, password, device, state,
                                 create ? std::optional<uint32_t>(1u) : std::optional<uint32_t>()));
    if (channel.isEmpty()) return;
    const QString ns = await(vault->syncNamespace(channel));
    auto opened = vault;
    mirror = std::make_shared<RemoteMirror>(
        folder, std::make_shared<sync::NamespacedSyncBackend>(store(), ns),
        [] { return engine::makeReadyFuture(true); }, network,
        [opened] { return engine::toFuture(pullApplied(opened)); }, vault);
  }
  // Runs a round to its end; its error text ("" when it succeeded).
  std::string round() {
    const engine::Future<void> done = mirror->reconcile();
    if (!testsupport::waitUntil([&] { return done.isFinished(); }, std::chrono::seconds(120)))
      return "round did not end";
    if (const std::exception_ptr error = mirror->lastError().value()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        return e.what();
      }
    }
    return {};
  }
  void endMirror() {
    if (mirror) mirror->dispose();
    mirror.reset();
  }
  void close() {
    endMirror();
    if (vault) {
      await(vault->close());
      vault->dispose();
    }
    vault.reset();
  }
  ~Installation() { close(); }
};

// Connected and not metered: the network policy lets every transfer through.
inline void connectUnmetered(SyncNetwork& network) {
  network.setSnapshotSource([] {
    engine::Value::Map map;
    map.emplace_back(engine::Value(QStringLiteral("connected")), engine::Value(true));
    map.emplace_back(engine::Value(QStringLiteral("metered")), engine::Value(false));
    return engine::makeReadyFuture(engine::Value(std::move(map)));
  });
}

// What a channel switch asks of the connection screens and the shell,
// answered while this lives: the WebDAV and S3 forms are saved, every
// remote channel connects to `store`, and the unlock screen is a page named
// "unlock".
struct SwitchFlowAnswers {
  using Form = std::function<engine::Future<bool>(QWidget*, SettingsActionLease*)>;
  using Backends = std::function<engine::Future<std::shared_ptr<sync::SyncBackend>>(const QString&)>;

  explicit SwitchFlowAnswers(std::function<std::shared_ptr<sync::SyncBackend>()> store)
      : backends(syncLaunchPorts().backendFor, [store = std::move(store)](const QString&) {
          return engine::makeReadyFuture(std::static_pointer_cast<sync::SyncBackend>(store()));
        }) {}

  static engine::Future<bool> saved(QWidget*, SettingsActionLease*) { return engine::makeReadyFuture(true); }

  engine::ScopedOverride<Form> webdavForm{syncConnectionFlows().configWebDav, &SwitchFlowAnswers::saved};
  engine::ScopedOverride<Form> s3Form{syncConnectionFlows().configS3, &SwitchFlowAnswers::saved};
  engine::ScopedOverride<Backends> backends;
  engine::ScopedOverride<std::function<QWidget*()>> unlock{
      shellHooks().rootView.unlockScreen, [] { return engine::uitest::makePage(QStringLiteral("unlock")); }};
};

// Every text on the top page of navigator (labels and accessible names).
inline QString topPageText(const engine::Navigator& navigator) {
  QStringList texts;
  for (const QWidget* w : navigator.currentRoute()->page()->findChildren<QWidget*>())
    texts << w->accessibleName() << w->property("text").toString();
  return texts.join(QLatin1Char('\n'));
}

}  // namespace orlimar::testing
