#pragma once

// What the mirror benchmarks share: waiting on a future, the pull that
// applies a round's downloads, a library of photos imported into a vault and
// a network policy that lets every round through.

#include "sync/remote_mirror.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_test_servers.h"
#include "vault/bridge/native_handles.h"

#include "engine/channels/value.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace orlimar::bench {

template<typename T>
decltype(auto) await(const engine::Future<T>& future) {
  if (!sync::testing::pumpUntil([&] { return future.isFinished(); }, std::chrono::minutes(30)))
    throw std::runtime_error("future did not finish");
  return future.result();
}

inline QCoro::Task<bool> pullApplied(std::shared_ptr<AppVault> vault) {
  co_await vault->pull();
  co_return true;
}

// Imports count files of size bytes each, written under folder first and
// removed afterwards; the content is unique per file and tag.
inline void importFiles(AppVault& vault, const QString& folder, int count, int size, int tag) {
  QDir().mkpath(folder);
  std::vector<ImportPath> batch;
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < size; j += 4) {
      const quint32 word = quint32(i * 2654435761u) ^ quint32(j * 40503u) ^ quint32(tag);
      std::memcpy(bytes.data() + j, &word, std::min(4, size - j));
    }
    const QString path = folder + QStringLiteral("/photo-%1-%2.jpg").arg(tag).arg(i);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    batch.push_back(ImportPath{path, 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1});
  }
  engine::Promise<void> done;
  auto stream = vault.importMany(QString(), batch);
  auto subscription = stream.listen(
      [done](const ImportEvent& event) mutable {
        if (event.finished) done.setValue();
      },
      [done](std::exception_ptr error) mutable { done.setException(error); });
  await(done.future());
  QDir(folder).removeRecursively();
}

// Connected and not metered: no round waits for the network.
inline void allowEveryRound(SyncNetwork& network) {
  network.setSnapshotSource([] {
    engine::Value::Map map;
    map.emplace_back(engine::Value(QStringLiteral("connected")), engine::Value(true));
    map.emplace_back(engine::Value(QStringLiteral("metered")), engine::Value(false));
    return engine::makeReadyFuture(engine::Value(std::move(map)));
  });
}

}  // namespace orlimar::bench
