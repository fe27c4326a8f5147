#include "main/app_main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "engine/async/spawn.h"
#include "engine/platform/paths.h"
#include "settings/diag.h"
#include "vault/bridge/native_lib.h"

namespace orlimar {
namespace {

QWidget* buildRootView(QWidget* root) {
  // The root view; the unlock screen and the shell take its place as they land.
  auto* layout = new QVBoxLayout(root);
  auto* title = new QLabel(QStringLiteral("Orlimar"), root);
  title->setObjectName(QStringLiteral("RootTitle"));
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 2.2);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(title);
  layout->addStretch();
  return title;
}

QCoro::Task<> startUp(QWidget* root) {
  Diag::init(engine::Paths::current().applicationSupportDir());
  // The native core must be loaded, checked and initialised before any
  // screen can reach the vault; a failure ends start-up and is logged.
  try {
    co_await NativeLib::instance().init();
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("native core failed to start"), e, std::nullopt, QStringLiteral("FATAL"));
    throw;
  }
  buildRootView(root);
}

}  // namespace

void appMain(QWidget* root) {
  engine::spawn(root, startUp(root), QStringLiteral("start-up"));
}

}  // namespace orlimar
