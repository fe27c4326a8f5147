// The password list over a vault of 10,000 entries, made once in a
// temporary folder (titles of words, a tenth of them Chinese):
//   open           — listing the entries, the metadata index refresh with
//                    its blob already in the vault (no entry read), and the
//                    projection the list shows;
//   cold index     — the first refresh of a vault without the blob (every
//                    entry decrypted and parsed, the blob written);
//   keystroke      — one select of the projection per typed prefix of a
//                    query (each a new query, so no cached result).
// Figures are min / median / max over the runs.
//
//   build/bin/password_bench [runs]        (default 5)

#include "password/password_index.h"
#include "password/password_list_projection.h"
#include "password/password_store.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

constexpr int kEntries = 10'000;

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what, const char* unit) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    std::printf("  %-34s %8.2f / %8.2f / %8.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
  }
};

double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

QString titleFor(int i) {
  static const char* words[] = {"bank", "mail", "forge", "cloud", "shop", "post", "wiki", "news", "chat", "code"};
  static const char16_t* chinese[] = {u"银行", u"邮箱", u"购物", u"新闻"};
  if (i % 10 == 0) return QString::fromUtf16(chinese[(i / 10) % 4]) + QString::number(i);
  return QStringLiteral("%1 %2 %3").arg(QLatin1String(words[i % 10]), QLatin1String(words[(i / 10) % 10])).arg(i);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  orlimar::testing::RealVault real;
  const PasswordStore store(real.vault);
  const QString folder = await(store.ensureDir());
  std::printf("making %d entries...\n", kEntries);
  for (int i = 0; i < kEntries; ++i) {
    SecretData data = emptySecretFor(QStringLiteral("login"));
    data.accounts = {{QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1").arg(i % 5000), {}, {}}};
    data.tags = {QStringLiteral("tag%1").arg(i % 20)};
    (void)await(real.vault->importBytes(folder, titleFor(i) + QStringLiteral(".pvsecret"), encodeSecretData(data), 0,
                                        INT32_MIN, INT32_MIN, 6));
  }

  Spread cold, open, listing, warmIndex, projecting, keystroke;
  const auto read = [&store](const QString& id) { return store.read(id); };
  for (int run = 0; run < runs; ++run) {
    await(real.vault->deleteNamedBlob(QString::fromLatin1(kPasswordIndexBlob)));
    {
      const std::vector<VaultItem> items = await(store.listAll({}, 0));
      PasswordIndex index(real.vault);
      QElapsedTimer t;
      t.start();
      (void)await(index.refresh(items, read, {}));
      cold.add(msSince(t));
    }
    QElapsedTimer t, part;
    t.start();
    part.start();
    const std::vector<VaultItem> items = await(store.listAll({}, 0));
    listing.add(msSince(part));
    part.restart();
    PasswordIndex index(real.vault);
    const PasswordMetaView meta = await(index.refresh(items, read, {}));
    warmIndex.add(msSince(part));
    part.restart();
    PasswordListProjection projection(items, meta, reusedFingerprints(*meta), HiddenVisibility::exclude);
    (void)projection.select(false, QString(), std::nullopt);
    projecting.add(msSince(part));
    open.add(msSince(t));

    for (const char* query : {"b", "ba", "ban", "bank", "bank m", "yh", "yinh"}) {
      QElapsedTimer k;
      k.start();
      (void)projection.select(false, QString::fromUtf8(query), std::nullopt);
      keystroke.add(msSince(k));
    }
  }
  std::printf("password list, %d entries, %d runs (min / median / max)\n", kEntries, runs);
  open.print("open (list, warm index, projection)", "ms");
  listing.print("  listing", "ms");
  warmIndex.print("  warm index refresh", "ms");
  projecting.print("  projection", "ms");
  cold.print("cold index refresh", "ms");
  keystroke.print("search per keystroke", "ms");
  std::printf(
      "  (the slowest is the first pinyin query of the process, which fills the pinyin cache of the Chinese titles)\n");
  return 0;
}
