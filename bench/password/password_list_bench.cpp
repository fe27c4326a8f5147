// The Passwords screen over a vault of 10,000 entries (index blob already
// written by a first open):
//   open      — from creating the screen until its rows are shown (listing,
//               index refresh, sort, projection and the row widgets);
//   keystroke — one typed character in the search field until the rows for
//               the new query are shown;
//   key+paint — the same keystroke followed by a paint of the screen (the
//               list lays out and draws the rows in view);
//   first key — the first keystroke of the process, on a fresh screen
//               right after its rows are shown (nothing warmed up yet); one
//               figure per process, so every run is a new process opening
//               the same vault.
// Figures are min / median / max over the runs.
//
//   QT_QPA_PLATFORM=offscreen build/bin/password_list_bench [runs]   (default 5)
//   (password_list_bench --first <vault> <state> is one such new process)

#include "password/password_list_screen.h"
#include "password/password_store.h"
#include "vault/testkit/vault_test_support.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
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

void waitLoaded(PasswordListScreen& screen) {
  while (screen.loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// One new process: opens the vault, shows the list and types one letter at
// once; prints the milliseconds of that keystroke.
int firstKeystroke(const QString& vaultDir, const QString& stateDir) {
  orlimar::testing::bringUpNativeLibrary();
  auto vault = await(AppVault::open(vaultDir, QStringLiteral("pw"), 7, stateDir, std::nullopt));
  double ms = 0;
  {
    PasswordListScreen screen(vault);
    screen.resize(800, 900);
    screen.show();
    waitLoaded(screen);
    screen.enterSearch();
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
    QElapsedTimer k;
    k.start();
    field->setText(QStringLiteral("b"));
    ms = msSince(k);
  }
  await(vault->close());
  vault->dispose();
  std::printf("%.3f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc == 4 && QByteArray(argv[1]) == "--first") return firstKeystroke(argv[2], argv[3]);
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
  {
    PasswordListScreen first(real.vault);  // writes the index blob
    waitLoaded(first);
  }
  std::vector<double> open, keystroke, painted;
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
    const QStringList queries = {QStringLiteral("b"),    QStringLiteral("ba"),     QStringLiteral("ban"),
                                 QStringLiteral("bank"), QStringLiteral("bank m"), QStringLiteral("yh")};
    for (const QString& query : queries) {
      QElapsedTimer k;
      k.start();
      field->setText(query);
      keystroke.push_back(msSince(k));
    }
    field->clear();
    for (const QString& query : queries) {
      QElapsedTimer k;
      k.start();
      field->setText(query);
      (void)screen.grab();
      painted.push_back(msSince(k));
    }
  }
  // The vault is closed and opened again by each new process.
  await(real.vault->close());
  real.vault->dispose();
  real.vault.reset();
  std::vector<double> first;
  for (int run = 0; run < runs; ++run) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--first"), real.vaultDir, real.root.filePath(QStringLiteral("state"))});
    if (!child.waitForFinished(120'000) || child.exitCode() != 0) {
      std::fprintf(stderr, "first-keystroke process failed: %s\n", child.readAllStandardError().constData());
      return 1;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
    first.push_back(lines.back().toDouble());
  }
  std::printf("password list screen, 10000 entries, %d runs (min / median / max)\n", runs);
  printSpread("open", open);
  printSpread("keystroke", keystroke);
  printSpread("key+paint", painted);
  printSpread("first key", first);
  return 0;
}
