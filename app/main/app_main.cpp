#include "main/app_main.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace orlimar {

void runApp(QWidget* root) {
  auto* layout = new QVBoxLayout(root);
  auto* label = new QLabel(QStringLiteral("Orlimar"), root);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
}

}  // namespace orlimar
