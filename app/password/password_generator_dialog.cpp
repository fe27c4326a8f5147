/*
 * Shows a card that holds one current password, replaces it on each accepted change of length or
 * options, and hands the chosen one back through the navigator's route result. User actions first
 * pass one test: card not finished, application in the foreground, source still owned and current.
 * The coroutine that shows the card checks the vault source before the dialog opens and again,
 * together with the access, after it closes, since either may lapse while the user decides.
 */
#include "password/password_generator_dialog.h"

#include "password/closed_source_dialog.h"

#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>

#include <qcorotask.h>

namespace orlimar {

PasswordGeneratorCard::PasswordGeneratorCard(std::function<bool()> ownsSource, QWidget* parent)
    : QWidget(parent), ownsSource_(std::move(ownsSource)) {
  const auto& texts = AppLocalizations::current();
  setObjectName(QStringLiteral("passwordGenerator"));
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  auto* content = new QWidget;
  content->setLayout(column);

  auto* title = new QLabel(texts.generatePassword());
  title->setFont(baseFont(18, 600));
  title->setAccessibleName(texts.generatePassword());
  column->addWidget(title);

  auto* valueRow = new QHBoxLayout;
  box_ = new QLabel;
  box_->setObjectName(QStringLiteral("generatedPassword"));
  box_->setFont(monoFont(16));
  box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box_->setWordWrap(true);
  box_->setMinimumWidth(200);
  valueRow->addWidget(box_, 1);
  auto* again = new FeedbackIconButton(glyphs::refresh(), 20);
  again->setObjectName(QStringLiteral("regenerate"));
  again->setToolTip(texts.regenerate());
  again->setAccessibleName(texts.regenerate());
  connect(again, &QAbstractButton::clicked, this, [this] {
    if (mayAct()) regenerate();
  });
  valueRow->addWidget(again);
  column->addLayout(valueRow);

  auto* lengthRow = new QHBoxLayout;
  lengthRow->addWidget(new QLabel(texts.pwLength()), 1);
  lengthValue_ = new QLabel(QString::number(options_.length));
  lengthRow->addWidget(lengthValue_);
  column->addLayout(lengthRow);
  slider_ = new QSlider(Qt::Horizontal);
  // The range lies inside the generator's own 4 to 128, so the length shown is the length
  // produced. The initial value is set before the connect below and so triggers no regenerate.
  slider_->setRange(6, 40);
  slider_->setValue(options_.length);
  slider_->setAccessibleName(texts.pwLength());
  slider_->setAccessibleDescription(QString::number(options_.length));
  connect(slider_, &QSlider::valueChanged, this, [this](int length) {
    if (!mayAct()) return;
    options_.length = length;
    lengthValue_->setText(QString::number(length));
    slider_->setAccessibleDescription(QString::number(length));
    regenerate();
  });
  column->addWidget(slider_);

  const QString labels[4] = {texts.pwUppercase(), texts.pwDigits(), texts.pwSymbols(), texts.pwReadable()};
  // Same order as labels and as option(index). The pointers lead into this card's options_, so
  // each handler writes straight into the field that regenerate reads.
  bool* flags[4] = {&options_.upper, &options_.digits, &options_.symbols, &options_.readable};
  for (int i = 0; i < 4; ++i) {
    auto* box = new QCheckBox(labels[i]);
    box->setChecked(*flags[i]);
    connect(box, &QCheckBox::toggled, this, [this, flag = flags[i], box](bool on) {
      if (!mayAct()) {
        // The box has already flipped when toggled arrives, so a refused change is put back from
        // the field; the blocker keeps that from emitting toggled again and re-entering this
        // handler.
        const QSignalBlocker block(box);
        box->setChecked(*flag);
        return;
      }
      *flag = on;
      regenerate();
    });
    switches_[i] = box;
    column->addWidget(box);
  }

  auto* use = new FeedbackTextButton(texts.useValue());
  use->setObjectName(QStringLiteral("useGenerated"));
  use->setFillColor(P::brass());
  use->setTextColor(P::onFill(P::brass()));
  connect(use, &QAbstractButton::clicked, this, [this] { finish(true); });
  auto* cancel = new FeedbackTextButton(texts.cancel());
  connect(cancel, &QAbstractButton::clicked, this, [this] { finish(false); });
  column->addWidget(vaultDialogButtonBar(use, cancel));

  auto* card = vaultCard(P::brass(), content);
  fillWithEscapeScope(this, card, [this] { finish(false); });
  regenerate();
}

// An empty ownsSource_ counts as owned; it is tested first because calling an empty std::function
// throws.
bool PasswordGeneratorCard::mayAct() const {
  return !finished_ && appIsForeground() && (!ownsSource_ || ownsSource_()) && vaultSourceIsCurrent(this);
}

void PasswordGeneratorCard::regenerate() {
  value_ = generatePassword(options_);
  box_->setText(value_);
}

void PasswordGeneratorCard::finish(bool use) {
  if (!mayAct()) return;
  engine::Route* route = engine::Route::of(this);
  engine::Navigator* navigator = route ? route->navigator() : nullptr;
  // Returning here leaves finished_ unset, so a card whose route is not current at the moment can
  // still be finished later.
  if (!navigator || !route->isCurrent()) return;
  // Set before the pop, so a second click or Escape while the dialog closes is refused by mayAct.
  finished_ = true;
  navigator->pop(use ? engine::RouteResult(value_) : engine::RouteResult{});
}

namespace {

// Context and access live by value in the coroutine frame, so both can be tested after the wait:
// the QPointer turns null when the widget is destroyed.
QCoro::Task<std::optional<QString>> runGenerator(QPointer<QWidget> context, std::shared_ptr<SourceAccess> access) {
  if (!context || !appIsForeground() || !vaultSourceIsCurrent(context)) co_return std::nullopt;
  SourceDialogBuilder builder = [](const OwnsSource& owns) -> QWidget* { return new PasswordGeneratorCard(owns); };
  SourceDialogOptions options;
  options.access = access;
  const std::optional<QString> chosen =
      co_await closedSourceDialog<QString>(context, std::move(builder), std::move(options));
  // A null access gives nothing here even when the user took a password.
  if (!context || !access || access->isDisposed() || !access->allowed() || !vaultSourceIsCurrent(context))
    co_return std::nullopt;
  co_return chosen;
}

}  // namespace

engine::Future<std::optional<QString>> showPasswordGenerator(QWidget* context, std::shared_ptr<SourceAccess> access) {
  return engine::toFuture(runGenerator(QPointer<QWidget>(context), std::move(access)));
}

}  // namespace orlimar
