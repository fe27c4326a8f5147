// The Passwords screen over a vault of 10,000 entries (index blob already
// written by a first open):
//   open      — from creating the screen until its rows are shown (listing,
//               index refresh, sort, projection and the row widgets);
//   keystroke — one typed character in the search field until the rows for
//               the new query are shown.
// Figures are min / median / max over the runs.
//
//   QT_QPA_PLATFORM=offscreen build/bin/password_list_bench [runs]   (default 5)

#include "password/password_list_screen.h"
#include "password/password_store.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orlimar;
using orlimar::testing::await;

namespace {

void printSpread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-12s %8.2f / %8.2f / %8.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

double msSince(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  orlimar::testing::RealVault real;
  const PasswordStore store(real.vault);
  const QString folder = await(store.ensureDir());
  static const char* words[] = {"bank", "mail", "forge", "cloud", "shop", "post", "wiki", "news", "chat", "code"};
  for (int i = 0; i < 10'000; ++i) {
    SecretData data = emptySecretFor(QStringLiteral("login"));
    data.accounts = {{QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1").arg(i % 5000), {}, {}}};
    data.tags = {QStringLiteral("tag%1").arg(i % 20)};
    const QString title =
        i % 10 == 0
            ? QStringLiteral("银行%1").arg(i)
            : QStringLiteral("%1 %2 %3").arg(QLatin1String(words[i % 10]), QLatin1String(words[(i / 10) % 10])).arg(i);
    (void)await(real.vault->importBytes(folder, title + QStringLiteral(".pvsecret"), encodeSecretData(data), 0,
                                        INT32_MIN, INT32_MIN, 6));
  }
  const auto waitLoaded = [](PasswordListScreen& screen) {
    while (screen.loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  };
  {
    PasswordListScreen first(real.vault);  // writes the index blob
    waitLoaded(first);
  }
  std::vector<double> open, keystroke;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer t;
    t.start();
    PasswordListScreen screen(real.vault);
    screen.resize(800, 900);
    screen.show();
    waitLoaded(screen);
    open.push_back(msSince(t));
    screen.enterSearch();
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
    for (const QString& query : {QStringLiteral("b"), QStringLiteral("ba"), QStringLiteral("ban"),
                                 QStringLiteral("bank"), QStringLiteral("bank m"), QStringLiteral("yh")}) {
      QElapsedTimer k;
      k.start();
      field->setText(query);
      keystroke.push_back(msSince(k));
    }
  }
  std::printf("password list screen, 10000 entries, %d runs (min / median / max)\n", runs);
  printSpread("open", open);
  printSpread("keystroke", keystroke);
  return 0;
}
