#include "main/app_main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace orlimar {

void appMain(QWidget* root) {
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
