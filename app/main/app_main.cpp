#include "main/app_main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/platform/paths.h"
#include "settings/diag.h"

namespace orlimar {

void appMain(QWidget* root) {
  Diag::init(engine::Paths::current().applicationSupportDir());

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
}

}  // namespace orlimar
