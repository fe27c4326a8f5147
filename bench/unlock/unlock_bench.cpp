// Start-up and unlock times of the real application on a vault of 100,000
// items:
//   launch  — from the start of the process to an unlock screen whose
//             password field is shown and enabled;
//   enter   — from Enter on the master password to the vault shell on
//             screen (the password KDF included);
//   kdf     — the tier-1 password KDF alone (Argon2id, 64 MiB, 3 passes),
//             measured after each run and paired with its Enter.
// The vault is built once by nla_vault_bench (NLA_BENCH_LARGE) and kept in
// /dev/shm/orlimar-unlock-bench between runs. Each run is a fresh process with
// its own settings folders and no keychain, so runs do not share warm state
// beyond the page cache.
//
//   build/bin/unlock_bench [runs]        (default 5)

#include "../support/bench_support.h"
#include "../support/app_run.h"
#include "../support/paired.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/async/frame_scheduler.h"
#include "engine/channels/binary_messenger.h"
#include "main/app_main.h"
#include "shell/frame/shell.h"
#include "window/main_host_window.h"

namespace {

constexpr char kPassword[] = "benchmark password";  // the password nla_vault_bench gives its vault

// Milliseconds since this process started (the kernel's start time; 10 ms steps).
double msSinceProcessStart() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: start time in clock ticks after boot
  const double startSeconds = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  return (uptime - startSeconds) * 1000.0;
}

// One measured start of the application; prints "launch enter" in ms.
int runOnce() {
  const QString vaultDir = qEnvironmentVariable("ORLIMAR_TEST_VAULT");
  if (vaultDir.isEmpty()) return 2;
  int argc = 1;
  char name[] = "unlock_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orlimar"));
  QApplication::setOrganizationName(QStringLiteral("Orlimar"));

  orlimar::MainHostWindow window(orlimar::engine::BinaryMessenger::platform(),
                                 [](QWidget* root) { orlimar::appMain(root); });
  orlimar::engine::FrameScheduler::instance().watch(&window);
  window.resize(1200, 800);
  window.show();

  QLineEdit* field = nullptr;
  const bool ready = orlimar::bench::waitFor(
      [&] {
        field = window.findChild<QLineEdit*>(QStringLiteral("unlockPassword"));
        return field && field->isVisible() && field->isEnabled();
      },
      60000);
  const double launch = msSinceProcessStart();
  if (!ready) {
    std::fprintf(stderr, "the unlock screen did not come up\n");
    return 1;
  }

  field->setFocus();
  field->setText(QString::fromLatin1(kPassword));
  QElapsedTimer enter;
  enter.start();
  QTest::keyClick(field, Qt::Key_Return);
  const bool entered = orlimar::bench::waitFor(
      [&] {
        auto* shell = window.findChild<orlimar::VaultShell*>();
        return shell && shell->isVisible();
      },
      120000);
  if (!entered) {
    std::fprintf(stderr, "the vault shell did not come up\n");
    return 1;
  }
  std::printf("%.1f %.1f\n", launch, static_cast<double>(enter.nsecsElapsed()) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return runOnce();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const QString self = QString::fromLocal8Bit(argv[0]);
  const QString binDir = QFileInfo(self).absolutePath();
  const QString root = QStringLiteral("/dev/shm/orlimar-unlock-bench");
  const QString vault = root + QStringLiteral("/vault");
  if (!QFileInfo::exists(vault + QStringLiteral("/vault.pvlt"))) {
    std::printf("building a vault of 100,000 items in %s ...\n", qPrintable(root));
    std::fflush(stdout);
    if (!orlimar::bench::buildBenchVault(binDir, root, {}, QStringLiteral("BM_OpenVault100k"))) {
      std::fprintf(stderr, "could not build the vault\n");
      return 1;
    }
  }

  // Each run's Enter is paired with the KDF alone measured right after it.
  std::vector<double> launches;
  orlimar::bench::Pairs enters;
  for (int i = 0; i < runs; ++i) {
    QTemporaryDir home;
    QProcess child;
    child.setProcessEnvironment(orlimar::bench::freshAppEnvironment(home.path(), vault));
    child.start(self, {QStringLiteral("--once")});
    if (!child.waitForFinished(180000) || child.exitCode() != 0) {
      std::fprintf(stderr, "run %d failed: %s\n", i + 1, child.readAllStandardError().constData());
      return 1;
    }
    double launch = 0;
    double enter = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &launch, &enter) != 2) return 1;
    const double kdf = orlimar::bench::kdfMs(kPassword);
    if (kdf < 0) return 1;
    launches.push_back(launch / 1000);
    enters.ours.push_back({enter / 1000, 0});
    enters.reference.push_back({kdf / 1000, 0});
    std::printf("run %d: launch %.0f ms, enter %.0f ms, KDF alone %.0f ms\n", i + 1, launch, enter, kdf);
    std::fflush(stdout);
  }
  orlimar::bench::printAbsoluteResult("launch to unlock screen (100,000-item vault)", launches, 0);
  orlimar::bench::printWallResult("Enter to vault shell vs KDF alone", enters, 0);
  return 0;
}
