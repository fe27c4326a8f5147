// Name search and select-all over the vault of 100,000 items that
// gallery_bench builds in /dev/shm/orlimar-gallery-bench (opened, never
// changed; run gallery_bench once first when it is missing):
//   name search    — from a keystroke's query to the ranked results (at most
//                    the level's limit of results): the
//                    core's search of the Photos section through AppVault,
//                    then the App's filtering, pinyin scores and order;
//   pinyin scoring — scoreWithPinyin over 100,000 names, half of them
//                    Chinese, with cold and with warm pinyin caches;
//   select all     — every item of the paged timeline (its query open, no
//                    page loaded), and the bytes the selection holds.
// Figures are min / median / max over the runs.
//
//   build/bin/gallery_commands_bench [runs]        (default 5)

#include "gallery_commands/fuzzy_query.h"
#include "gallery_commands/gallery_search.h"
#include "library_level/level_selection.h"
#include "gallery_commands/pinyin_index.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

constexpr char kVault[] = "/dev/shm/orlimar-gallery-bench/vault";
constexpr char kPassword[] = "benchmark password";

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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!QFileInfo::exists(QStringLiteral("%1/vault.pvlt").arg(QLatin1String(kVault)))) {
    std::fprintf(stderr, "no vault at %s: run build/bin/gallery_bench once to build it\n", kVault);
    return 1;
  }
  QTemporaryDir state;
  await(NativeLib::instance().init());
  auto vault =
      await(AppVault::open(QString::fromLatin1(kVault), QString::fromLatin1(kPassword), 7, state.path(), std::nullopt));

  // Name search: what the level does with the settled text of the field.
  const QString queries[] = {QStringLiteral("img"), QStringLiteral("img 2"), QStringLiteral("jpg"),
                             QStringLiteral("99"), QStringLiteral("zqx")};
  std::printf("name search, keystroke to ranked results over 100,000 items (min / median / max of %d runs):\n", runs);
  // The level asks for at most GallerySearch::kNameSearchLimit results; the widest query is also
  // measured without that limit, for comparison.
  const auto measure = [&](const QString& text, std::optional<uint32_t> limit) {
    Spread spread, call;
    std::size_t found = 0;
    for (int run = 0; run < runs; ++run) {
      QElapsedTimer t;
      t.start();
      const FuzzyQuery query(text);
      const VaultNameSearch answer = await(vault->searchNames(QString(), text, true, 0, limit));
      call.add(msSince(t));
      const auto ranked = rankNameSearch(query, answer, [](const VaultItem& item) { return !item.isFolder; });
      spread.add(msSince(t));
      found = ranked.size();
    }
    spread.print(
        qPrintable(QStringLiteral("\"%1\" (%2 results%3)").arg(text).arg(found).arg(limit ? "" : ", no limit")), "ms");
    call.print("  of which the vault's answer", "ms");
  };
  for (const QString& text : queries) measure(text, GallerySearch::kNameSearchLimit);
  measure(QStringLiteral("jpg"), std::nullopt);

  // The App's own scoring of 100,000 names, half of them Chinese.
  const QString words[] = {QStringLiteral("银行"),   QStringLiteral("北京"), QStringLiteral("长城"),
                           QStringLiteral("音乐会"), QStringLiteral("旅行"), QStringLiteral("家人")};
  std::vector<QString> names;
  names.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    names.push_back(i % 2 ? QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'))
                          : QStringLiteral("%1 %2.jpg").arg(words[i % 6]).arg(i));
  Spread cold, warm;
  std::size_t matched = 0;
  for (int run = 0; run < runs; ++run) {
    clearPinyinCache();
    for (Spread* spread : {&cold, &warm}) {
      QElapsedTimer t;
      t.start();
      const FuzzyQuery query(QStringLiteral("yh"));
      matched = 0;
      for (const QString& name : names) matched += query.scoreWithPinyin(name).has_value();
      spread->add(msSince(t));
    }
  }
  std::printf("pinyin scoring of 100,000 names (\"yh\", %zu matches):\n", matched);
  cold.print("cold pinyin caches", "ms");
  warm.print("warm pinyin caches", "ms");

  // Select all on the paged timeline of the Photos section.
  Spread selectAll, reading, bytes;
  qsizetype selected = 0;
  for (int run = 0; run < runs; ++run) {
    // First the same walk over the pages without selecting: what reading them costs.
    QElapsedTimer t;
    PagedCatalogQuery bare(vault, true, 0, false);
    await(bare.open());
    t.start();
    await(bare.readRangeIds(0, bare.total() - 1, [](const VaultIdList&) { return engine::makeReadyFuture(); }));
    reading.add(msSince(t));
    await(bare.close());

    PagedCatalogQuery query(vault, true, 0, false);
    await(query.open());
    LevelSelection selection(false);
    t.restart();
    const bool done = await(selection.selectAll(query, [&selection](int intent) {
                        return intent == selection.selectionGen();
                      })).has_value();
    selectAll.add(msSince(t));
    if (!done) {
      std::fprintf(stderr, "select all did not finish\n");
      return 1;
    }
    selected = selection.selected().size();
    bytes.add(double(selection.selected().bytes()) / (1024.0 * 1024.0));
    await(query.close());
  }
  // Select all of a shown list of 100,000 ids (outside the timeline).
  QStringList shown;
  for (int i = 0; i < 100000; ++i)
    shown << QStringLiteral("%1").arg(quint64(i) * 2654435761u, 32, 16, QLatin1Char('0'));
  Spread shownAll;
  for (int run = 0; run < runs; ++run) {
    LevelSelection selection(true);
    QElapsedTimer t;
    t.start();
    selection.selectAll(shown);
    shownAll.add(msSince(t));
  }
  std::printf("select all on the timeline (%lld items):\n", static_cast<long long>(selected));
  selectAll.print("time", "ms");
  reading.print("  of which reading the pages", "ms");
  bytes.print("selection size", "MiB");
  std::printf("select all of a shown list of 100,000 items:\n");
  shownAll.print("time", "ms");
  await(vault->close());
  return 0;
}
