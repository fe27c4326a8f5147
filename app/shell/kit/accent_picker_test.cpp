/*
 * Drives the accent picker and its dialog with synthetic mouse and key input against a fake store
 * whose writes stay open until a test settles them by index. That lets a test look at the widgets
 * while a write is pending, then choose success or failure and check where the result shows: in
 * the dialog, under the swatches or in the page's callback. A fake presenter replaces the dialog
 * route in the fixture's tests, while one later test uses a real navigator. Code started by input
 * or by a settled write is given time by pumping events before the checks.
 */
#include "shell/kit/accent_picker.h"

#include "engine/testkit/testing.h"
#include "engine/async/value_notifier.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/kit/theme.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>
#include <stdexcept>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;

// An in-memory store that keeps a promise for each write, in start order, so that index i in
// succeed() and fail() is the i-th write of the test. Starting a write raises the revision and
// notifies at once, but leaves the committed value alone.
class FakeAccentSetting : public AccentSetting {
 public:
  struct Write {
    quint32 value;
    engine::Promise<void> done;
  };

  quint32 accentColor() const override { return committed; }
  qint64 accentRevision() const override { return revision; }
  engine::Future<void> setAccentColor(quint32 argb) override {
    ++revision;
    writes.push_back({argb, {}});
    notify();
    return writes.back().done.future();
  }
  engine::Subscription listen(std::function<void()> onChange) override {
    return changes.listen([onChange](const int&) { onChange(); });
  }

  // The committed value changes and listeners hear of it before the future completes, because the
  // setting promises that a successful write has already become the committed value.
  void succeed(std::size_t i) {
    committed = writes.at(i).value;
    notify();
    writes.at(i).done.setValue();
    pumpEvents();
  }
  // Leaves both the committed value and the revision as they are, so the failure reaches the
  // widgets through the future alone.
  void fail(std::size_t i) {
    writes.at(i).done.setException(std::runtime_error("Setting write not acknowledged"));
    pumpEvents();
  }
  // Stores a number different from the last one, so that each call is a real change of the
  // notifier's value.
  void notify() { changes.setValue(changes.value() + 1); }

  quint32 committed = 0xFFF6C84F;
  qint64 revision = 0;
  std::vector<Write> writes;
  engine::ValueNotifier<int> changes{0};
};

// Shows the dialog as a plain widget and closes it when it asks.
struct FakePresenter {
  // The pointer is null once the dialog has been deleted after a close request, so this frees just
  // a dialog that a test left open.
  ~FakePresenter() { delete dialog.data(); }

  // The returned function captures this presenter, which therefore has to outlive the picker's use
  // of it. Each presentation gets a fresh promise, since the previous one may already be
  // completed.
  VaultAccentPicker::PresentDialog hook() {
    return [this](QWidget*, VaultAccentPicker::DialogBuilder build) {
      ++presented;
      closed = engine::Promise<void>();
      // The flag is read when the dialog asks, not when it is built, so a test can take the source
      // away while a write is running.
      dialog = build([this] { return ownsSource; });
      QObject::connect(dialog, &CustomAccentDialog::closeRequested, dialog, [this] {
        ++closeRequests;
        // The dialog is still emitting its signal here; deferred deletion lets that call return
        // before the object goes away.
        dialog->deleteLater();
        closed.setValue();
      });
      dialog->show();
      return closed.future();
    };
  }

  int presented = 0;
  int closeRequests = 0;
  bool ownsSource = true;
  QPointer<CustomAccentDialog> dialog;
  engine::Promise<void> closed;
};

QString unconfirmed(quint32 argb) {
  return QStringLiteral("Couldn’t confirm “Accent color · #%1” was saved. Try again.").arg(accentHex(argb));
}

// The picker is declared last because it uses the locale, the setting and the presenter, and its
// callbacks write into the other members. Tests may reset it early or build a second one with
// makePicker().
class AccentPickerTest : public ::testing::Test {
 protected:
  AccentPickerTest() { makePicker(); }
  ~AccentPickerTest() override {
    // Writes still in flight settle while the store and the texts exist.
    picker.reset();
    // Completing the promises here lets coroutines that outlived the picker finish now, rather
    // than after the members they refer to are destroyed.
    for (auto& write : settings.writes) write.done.setValue();
    pumpEvents();
  }

  void makePicker() {
    VaultAccentPicker::Hooks hooks;
    hooks.interactive = [this] { return interactive; };
    hooks.presentDialog = presenter.hook();
    picker = std::make_unique<VaultAccentPicker>(
        settings, [this](const QString& message) { fallbacks << message; }, hooks);
    picker->resize(picker->sizeHint());
    picker->show();
  }

  AccentSwatch* swatch(std::size_t i) const { return picker->swatches().at(i); }
  // The point (22, 22) is the middle of the 44-pixel target, inside the round swatch.
  void tap(std::size_t i) {
    QTest::mouseClick(swatch(i), Qt::LeftButton, {}, QPoint(22, 22));
    pumpEvents();
  }
  // Index 7 is the custom swatch, after the seven presets. The result is null when no dialog has
  // been presented.
  CustomAccentDialog* openDialog() {
    tap(7);
    return presenter.dialog.data();
  }
  QLineEdit* hexInput(CustomAccentDialog* dialog) const {
    return dialog->findChild<QLineEdit*>(QStringLiteral("AccentHexInput"));
  }
  QAbstractButton* primary(CustomAccentDialog* dialog) const {
    return dialog->findChild<QAbstractButton*>(QStringLiteral("AccentDialogPrimary"));
  }
  // Sends real key events instead of setting the text, so the field's filter and its edit handling
  // run for each character. The old text is removed first, which makes the field pass through
  // incomplete values.
  void typeHex(CustomAccentDialog* dialog, const QString& digits) {
    QLineEdit* input = hexInput(dialog);
    input->setFocus();
    input->selectAll();
    QTest::keyClick(input, Qt::Key_Backspace);
    QTest::keyClicks(input, digits);
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  FakeAccentSetting settings;
  FakePresenter presenter;
  bool interactive = true;
  QStringList fallbacks;
  std::unique_ptr<VaultAccentPicker> picker;
};

TEST_F(AccentPickerTest, SwatchesShowTheStoredAccent) {
  ASSERT_EQ(picker->swatches().size(), 8u);
  EXPECT_EQ(swatch(0)->label(), QStringLiteral("Accent color · #F6C84F"));
  EXPECT_EQ(swatch(0)->accessibleName(), swatch(0)->label());
  EXPECT_EQ(swatch(6)->label(), QStringLiteral("Accent color · #36C77B"));
  EXPECT_EQ(swatch(7)->label(), QStringLiteral("Custom"));
  EXPECT_TRUE(swatch(0)->isSelected());
  EXPECT_FALSE(swatch(7)->isSelected());
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(swatch(0));
  ASSERT_NE(a11y, nullptr);
  EXPECT_TRUE(a11y->state().checkable);
  EXPECT_TRUE(a11y->state().checked);
  EXPECT_EQ(a11y->text(QAccessible::Name), swatch(0)->label());

  tap(0);  // already selected: nothing
  EXPECT_TRUE(settings.writes.empty());

  // A stored accent that is no preset selects the custom swatch.
  settings.committed = 0xFF123456;
  // The revision stays the same here, so the selection has to follow the committed value by
  // itself.
  settings.notify();
  EXPECT_TRUE(swatch(7)->isSelected());
  EXPECT_EQ(swatch(7)->color().rgba(), 0xFF123456u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE(swatch(i)->isSelected()) << i;
}

TEST_F(AccentPickerTest, PresetIsWrittenOnceWhileThePickerWaits) {
  tap(4);
  ASSERT_EQ(settings.writes.size(), 1u);
  EXPECT_EQ(settings.writes[0].value, 0xFF5B8DEFu);
  EXPECT_EQ(picker->pendingValue(), 0xFF5B8DEFu);
  EXPECT_TRUE(swatch(4)->isBusy());
  tap(2);  // one write at a time
  tap(7);
  EXPECT_EQ(settings.writes.size(), 1u);
  EXPECT_EQ(presenter.presented, 0);

  // Up to this point the committed accent was still the first preset; the selection moves to
  // swatch 4 with the confirmation.
  settings.succeed(0);
  EXPECT_EQ(picker->pendingValue(), std::nullopt);
  EXPECT_FALSE(swatch(4)->isBusy());
  EXPECT_TRUE(swatch(4)->isSelected());
  EXPECT_FALSE(swatch(0)->isSelected());

  interactive = false;  // in the background, or the page is no longer the source
  tap(1);
  EXPECT_EQ(settings.writes.size(), 1u);
}

TEST_F(AccentPickerTest, KeyboardActivatesASwatchOnce) {
  swatch(3)->setFocus();
  // The last argument marks the press as an auto-repeat, as sent while a key is held down. It must
  // not start a write, whereas the plain press below does.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(swatch(3), &repeat);
  pumpEvents();
  EXPECT_TRUE(settings.writes.empty());
  QTest::keyClick(swatch(3), Qt::Key_Return);
  pumpEvents();
  ASSERT_EQ(settings.writes.size(), 1u);
  EXPECT_EQ(settings.writes[0].value, kPresetAccents[3]);
  // The first write has to settle before the next key, because the picker accepts one write at a
  // time.
  settings.succeed(0);
  QTest::keyClick(swatch(5), Qt::Key_Space);
  pumpEvents();
  ASSERT_EQ(settings.writes.size(), 2u);
  EXPECT_EQ(settings.writes[1].value, kPresetAccents[5]);
}

TEST_F(AccentPickerTest, FailedWriteShowsInlineWithRetryUntilSuperseded) {
  tap(1);
  settings.fail(0);
  EXPECT_EQ(picker->shownFailure(), unconfirmed(0xFFEF6F6C));
  EXPECT_EQ(picker->pendingValue(), std::nullopt);
  auto* retry = picker->findChild<QAbstractButton*>(QStringLiteral("AccentFailureRetry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Try again"));
  retry->click();
  pumpEvents();
  ASSERT_EQ(settings.writes.size(), 2u);
  EXPECT_EQ(settings.writes[1].value, 0xFFEF6F6Cu);
  EXPECT_EQ(picker->shownFailure(), QString());
  settings.fail(1);
  EXPECT_EQ(picker->shownFailure(), unconfirmed(0xFFEF6F6C));

  // A later accent write from elsewhere hides it.
  (void)settings.setAccentColor(0xFF36C77B);
  // The tap and the retry brought the revision to 2 and the outside write makes it 3. That write
  // is still pending, so its start is enough to hide the message.
  EXPECT_EQ(picker->shownFailure(), QString());
  EXPECT_TRUE(fallbacks.isEmpty());
}

TEST_F(AccentPickerTest, FailureAfterThePickerIsGoneGoesToThePageUnlessSuperseded) {
  tap(2);
  // The write goes on without its picker, and its failure can then be reported through the page's
  // callback alone.
  picker.reset();
  settings.fail(0);
  EXPECT_EQ(fallbacks, QStringList{unconfirmed(0xFFE06C9F)});

  makePicker();
  tap(3);
  picker.reset();
  (void)settings.setAccentColor(0xFF36C77B);  // supersedes it
  // Index 1 is the second picker's write; the outside write is index 2 and has raised the revision
  // from 2 to 3. The count therefore stays at the one message from the first half.
  settings.fail(1);
  EXPECT_EQ(fallbacks.size(), 1);
}

TEST_F(AccentPickerTest, TypedHexIsCommittedAndSelectsItsPreset) {
  CustomAccentDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(picker->isDialogOpen());
  EXPECT_EQ(hexInput(dialog)->text(), QStringLiteral("F6C84F"));
  tap(0);  // the picker takes no taps while the dialog is open
  EXPECT_TRUE(settings.writes.empty());

  typeHex(dialog, QStringLiteral("2fb"));
  EXPECT_FALSE(dialog->isHexValid());
  EXPECT_FALSE(primary(dialog)->isEnabled());
  auto* error = dialog->findChild<QLabel*>(QStringLiteral("AccentHexError"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), QStringLiteral("Enter six hexadecimal characters (0–9, A–F)."));
  EXPECT_EQ(dialog->currentColor().rgba(), 0xFFF6C84Fu);  // keeps the last valid colour

  QTest::keyClicks(hexInput(dialog), QStringLiteral("5c4zz"));  // letters past f are filtered out
  EXPECT_EQ(hexInput(dialog)->text(), QStringLiteral("2fb5c4"));
  EXPECT_TRUE(dialog->isHexValid());
  EXPECT_EQ(dialog->currentColor().rgba(), 0xFF2FB5C4u);
  // In 2FB5C4 red is 47, green 181 and blue 196. Blue is the largest and the spread is 149, so the
  // hue is 60 × (4 + (47 − 181) / 149), about 186.04 degrees.
  EXPECT_NEAR(dialog->currentHsv().hue, 186.0, 0.5);
  QAccessibleInterface* hue =
      QAccessible::queryAccessibleInterface(dialog->findChild<QWidget*>(QStringLiteral("AccentHueSlider")));
  ASSERT_NE(hue, nullptr);
  EXPECT_EQ(hue->text(QAccessible::Value), QStringLiteral("186°"));

  primary(dialog)->click();
  pumpEvents();
  ASSERT_EQ(settings.writes.size(), 1u);
  EXPECT_EQ(settings.writes[0].value, 0xFF2FB5C4u);
  EXPECT_TRUE(dialog->isSaving());
  settings.succeed(0);
  EXPECT_EQ(presenter.closeRequests, 1);
  // The close request has completed the presenter's promise; another round of events lets the
  // picker take that in and leave its open state.
  pumpEvents();
  EXPECT_FALSE(picker->isDialogOpen());
  EXPECT_TRUE(swatch(5)->isSelected());
}

TEST_F(AccentPickerTest, CommittingTheStoredColourClosesWithoutAWrite) {
  CustomAccentDialog* dialog = openDialog();
  // Return in the hex field commits like the primary button. The dialog opened on the stored
  // accent and nothing was edited, so there is nothing to write.
  QTest::keyClick(hexInput(dialog), Qt::Key_Return);
  pumpEvents();
  EXPECT_TRUE(settings.writes.empty());
  EXPECT_EQ(presenter.closeRequests, 1);
}

TEST_F(AccentPickerTest, DraggingReplacesAnInvalidHexAndAFailedWriteCanBeRetried) {
  CustomAccentDialog* dialog = openDialog();
  typeHex(dialog, QStringLiteral("12"));
  ASSERT_FALSE(dialog->isHexValid());
  QWidget* area = dialog->findChild<QWidget*>(QStringLiteral("AccentSaturationValue"));
  ASSERT_NE(area, nullptr);
  // The x coordinate equals the width, one past the last column, and y is the top row, which puts
  // the point at the corner where both fractions are 1.
  QTest::mousePress(area, Qt::LeftButton, {}, QPoint(area->width(), 0));  // full saturation and value
  QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(area->width(), 0));
  EXPECT_TRUE(dialog->isHexValid());
  const QColor picked = dialog->currentColor();
  EXPECT_EQ(hexInput(dialog)->text(), accentHex(picked.rgba()));
  // The incomplete "12" never became a colour, so the drag keeps the hue of the stored F6C84F: 60
  // × (200 − 79) / (246 − 79), about 43.5 degrees.
  const HsvColor full{HsvColor::fromColor(QColor::fromRgba(0xFFF6C84F)).hue, 1, 1, 1};
  EXPECT_EQ(picked, full.toColor());

  primary(dialog)->click();
  pumpEvents();
  settings.fail(0);
  ASSERT_TRUE(presenter.dialog);
  EXPECT_EQ(dialog->shownFailure(), unconfirmed(picked.rgba()));
  EXPECT_EQ(primary(dialog)->text(), QStringLiteral("Try again"));
  EXPECT_EQ(presenter.closeRequests, 0);

  primary(dialog)->click();
  pumpEvents();
  ASSERT_EQ(settings.writes.size(), 2u);
  EXPECT_EQ(primary(dialog)->text(), QStringLiteral("Try again"));  // while the retry runs
  settings.succeed(1);
  EXPECT_EQ(presenter.closeRequests, 1);
  EXPECT_EQ(picker->shownFailure(), QString());
}

// The dialog widget still exists when the write fails. Its ownership test alone decides that the
// message goes to the picker, which is alive and shows it instead of calling the page.
TEST_F(AccentPickerTest, FailureOfAClosedDialogShowsUnderTheSwatches) {
  CustomAccentDialog* dialog = openDialog();
  typeHex(dialog, QStringLiteral("9B8CFF"));
  primary(dialog)->click();
  pumpEvents();
  presenter.ownsSource = false;  // the dialog's route went away meanwhile
  settings.fail(0);
  EXPECT_EQ(picker->shownFailure(), unconfirmed(0xFF9B8CFF));
  EXPECT_TRUE(fallbacks.isEmpty());
}

TEST_F(AccentPickerTest, EscapeCancelsExceptWhileSaving) {
  CustomAccentDialog* dialog = openDialog();
  typeHex(dialog, QStringLiteral("5B8DEF"));
  primary(dialog)->click();
  pumpEvents();
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(presenter.closeRequests, 0);
  settings.fail(0);
  // Saving has ended by now, so the auto-repeat flag is the one thing that keeps this Escape from
  // closing the dialog.
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(dialog, &held);
  EXPECT_EQ(presenter.closeRequests, 0);
  QTest::keyClick(dialog, Qt::Key_Period, Qt::ControlModifier);
  EXPECT_EQ(presenter.closeRequests, 1);
  pumpEvents();
  // Cancelling after the failure must not send the write again.
  EXPECT_TRUE(settings.writes.size() == 1u);
  EXPECT_FALSE(picker->isDialogOpen());
}

TEST(CustomAccentDialogRoute, OpensOnTheNavigatorAndRefusesToLeaveWhileSaving) {
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  FakeAccentSetting settings;
  // Declared after the locale and the setting, so the window and the widgets below it are
  // destroyed before the objects they use.
  QWidget window;
  window.resize(800, 600);
  auto* nav = new engine::Navigator(&window);
  nav->setGeometry(window.rect());
  // With empty hooks the picker counts as interactive at all times and shows its dialog through
  // presentCustomAccentDialog, which needs the navigator above it.
  auto* picker = new VaultAccentPicker(settings, {}, {});
  nav->push(engine::fadeThrough(picker));
  window.show();
  nav->finishAnimations();

  QTest::mouseClick(picker->swatches().back(), Qt::LeftButton, {}, QPoint(22, 22));
  pumpEvents();
  nav->finishAnimations();
  ASSERT_EQ(nav->routes().size(), 2u);
  auto* dialog = qobject_cast<CustomAccentDialog*>(nav->currentRoute()->page());
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(picker->isDialogOpen());

  QLineEdit* input = dialog->findChild<QLineEdit*>(QStringLiteral("AccentHexInput"));
  input->selectAll();
  QTest::keyClicks(input, QStringLiteral("36C77B"));
  QTest::keyClick(input, Qt::Key_Return);
  pumpEvents();
  ASSERT_TRUE(dialog->isSaving());
  // A polite pop is refused during the write and reports false; the route leaves after the success
  // below, through the dialog's own close request.
  EXPECT_FALSE(engine::testkit::waitFor(nav->maybePop()));
  EXPECT_EQ(nav->currentRoute()->page(), dialog);

  settings.succeed(0);
  nav->finishAnimations();
  pumpEvents();
  EXPECT_EQ(nav->routes().size(), 1u);
  EXPECT_FALSE(picker->isDialogOpen());
  EXPECT_TRUE(picker->swatches()[6]->isSelected());
}

TEST(HsvColor, RoundTripsAndKeepsHueOfGreys) {
  for (QRgb rgb : kPresetAccents) {
    EXPECT_EQ(HsvColor::fromColor(QColor::fromRgba(rgb)).toColor().rgba(), rgb) << std::hex << rgb;
  }
  // With no saturation every channel is the value alone: 0.5 × 255 is 127.5, which rounds to 128
  // whatever the hue.
  const HsvColor grey{200, 0, 0.5, 1};
  EXPECT_EQ(grey.toColor(), QColor(128, 128, 128));
  EXPECT_EQ(accentHex(0xFF2FB5C4), QStringLiteral("2FB5C4"));
  // The opacity byte is dropped and leading zeros are kept, so the text is six digits long even
  // for small values.
  EXPECT_EQ(accentHex(0x00000a0b), QStringLiteral("000A0B"));
}

}  // namespace
}  // namespace orlimar
