#pragma once

// One behaviour for every settings control over an acknowledged write:
// the control shows the adopted value; while its write runs it shows a
// saving state and takes no second change; a failed write shows an error
// card with "Try again" under the row while the page is open, goes to the
// page's fallback once the page has closed, and is dropped as soon as a
// later write of the same setting was queued.
//
//   // A tile that keeps its own state reports through SettingsFailureFeedback:
//   SettingsFailureFeedback feedback(this, fallback);
//   co_await feedback.report(message, showInline, stillRelevant, mounted);
//
//   // Ready-made rows over one setting of the SettingsScope's controller:
//   new SettingsPickerTile<bool>({.icon = glyphs::photos(), .title = texts().photoVideoTimeField(),
//       .options = {{true, texts().timeCaptured()}, {false, texts().timeImported()}},
//       .value = [](const SettingsController& c) { return c.photoTimeUseOrigin(); },
//       .revision = [](const SettingsController& c) { return c.photoTimeRevision(); },
//       .save = [](SettingsController& c, bool v) { return c.setPhotoTimeUseOrigin(v); },
//       .onFailureAfterClose = fallback});
//   new SettingsToggleTile({.icon = ..., .title = ..., .value = ..., .revision = ..., .save = ...,
//       .onFailureAfterClose = fallback});
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/spawn.h"
#include "engine/ui/route.h"
#include "settings/settings.h"
#include "shell/dialogs/async_controls.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class VaultFeedbackCard;
class VaultRevealFeedback;
class VaultActionButton;

// Takes a failure message the control could not show itself: the page's
// onFailureAfterClose.
using SettingsFailureFallback = std::function<void(const QString& message)>;

// When a failure may show on its control: while the page's route is active
// (open, even under another route), or only while it is the top route.
enum class SettingsInlineFailure { whilePageOpen, whilePageOnTop };

// The reporter of one failed settings write.
class SettingsFailureFeedback {
 public:
  // route: the page's route (may be null); fallback: may be empty.
  SettingsFailureFeedback(engine::Route* route, SettingsFailureFallback fallback,
                          SettingsInlineFailure when = SettingsInlineFailure::whilePageOpen);
  // For the route that holds control now.
  SettingsFailureFeedback(const QWidget* control, SettingsFailureFallback fallback,
                          SettingsInlineFailure when = SettingsInlineFailure::whilePageOpen);

  // 1. While the page's route is leaving, waits until it has completed.
  // 2. Drops the report when stillRelevant answers false.
  // 3. Calls the fallback with message when mounted answers false or the
  //    route is no longer active (or gone; with whilePageOnTop also when it
  //    is not the top route).
  // 4. Otherwise calls showInline. Never throws.
  QCoro::Task<> report(QString message, std::function<void()> showInline, std::function<bool()> stillRelevant,
                       std::function<bool()> mounted) const;

 private:
  QPointer<engine::Route> route_;
  bool hadRoute_ = false;
  SettingsFailureFallback fallback_;
  SettingsInlineFailure when_;
};

// A row with an optional error card under it (16 in at the sides, 12
// below). Each new message brings the row into view once.
class SettingsFeedbackRow : public QWidget {
 public:
  explicit SettingsFeedbackRow(QWidget* parent = nullptr);
  ~SettingsFeedbackRow() override;

  // The row (once).
  void setRow(QWidget* row);
  QWidget* row() const { return row_; }
  // Shows the error card with message and "Try again" (retry, busy while
  // busy); an empty message hides it.
  void setFailure(const QString& message, std::function<void()> retry = {}, bool busy = false);
  QString failureMessage() const { return message_; }
  VaultFeedbackCard* card() const { return card_; }

 private:
  QWidget* row_ = nullptr;
  QWidget* cardBox_;
  VaultFeedbackCard* card_;
  VaultRevealFeedback* reveal_;
  QString message_;
};

// The untyped state of SettingsChoiceFeedback: the controller of the
// control's SettingsScope (followed for changes), the saving flag, the
// attempt counter and the failure held for the latest write.
class SettingsChoiceFeedbackBase : public SettingsFeedbackRow {
 public:
  ~SettingsChoiceFeedbackBase() override;

  bool isSaving() const { return saving_; }
  // The failure card shows (a failure of the controller's latest write of
  // the setting).
  bool showsFailure();
  // The controller of the control's scope (null outside any scope).
  SettingsController* controller();

 protected:
  using RevisionOf = std::function<qint64(const SettingsController&)>;
  explicit SettingsChoiceFeedbackBase(RevisionOf revision, SettingsFailureFallback fallback, QWidget* parent);

  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Shows the adopted value and the saving state on the control.
  virtual void updateControl() = 0;
  virtual QString failedMessage() const = 0;
  virtual void retryFailed() = 0;
  void refresh();

  // Runs an accepted write: write starts it on the controller; recordFailure
  // keeps the failed value. canApply is tested by the caller.
  QCoro::Task<> run(bool retry, QString message, std::function<engine::Future<void>(SettingsController&)> write,
                    std::function<void()> recordFailure);
  bool mayApply(const std::function<bool()>& canApply);

 private:
  void adopt(SettingsController* controller);
  static QCoro::Task<> reportFailure(const SettingsFailureFeedback& feedback, const QString& message,
                                     QPointer<SettingsChoiceFeedbackBase> self, QPointer<SettingsController> captured,
                                     qint64 revision, quint64 attempt, RevisionOf revisionOf,
                                     std::function<void()> recordFailure);

  RevisionOf revision_;
  SettingsFailureFallback fallback_;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
  bool saving_ = false;
  bool hasFailure_ = false;
  std::optional<qint64> failureRevision_;
  QPointer<SettingsController> failureController_;
  quint64 attempt_ = 0;
};

// A control over one setting of type T that shows the adopted value and
// writes a chosen one with the behaviour above. The control is made once by
// the subclass (setRow) and updated by updateControl.
template<typename T>
class SettingsChoiceFeedback : public SettingsChoiceFeedbackBase {
 public:
  struct Setting {
    std::function<T(const SettingsController&)> value;
    std::function<qint64(const SettingsController&)> revision;
    std::function<engine::Future<void>(SettingsController&, const T&)> save;
    // The failure text for a value.
    std::function<QString(const T&)> failureMessage;
    // No write starts while it answers false; none: while the privacy lock
    // is off.
    std::function<bool()> canApply;
    SettingsFailureFallback onFailureAfterClose;
  };

  // The adopted value (T{} outside any scope).
  T value() {
    SettingsController* c = controller();
    return c ? setting_.value(*c) : T{};
  }
  std::optional<T> failedValue() const { return failed_; }

  // Writes value unless a guard refuses (not shown, saving, locked, not in
  // the foreground, source not current, equal to the adopted value).
  void apply(const T& value, bool retry = false) {
    if (!mayApply(setting_.canApply)) return;
    if (value == this->value()) return;
    const QString message = setting_.failureMessage ? setting_.failureMessage(value) : QString();
    engine::spawn(this,
                  run(
                      retry, message, [save = setting_.save, value](SettingsController& c) { return save(c, value); },
                      [this, value] { failed_ = value; }),
                  QStringLiteral("settings.choice"));
  }

 protected:
  SettingsChoiceFeedback(Setting setting, QWidget* parent)
      : SettingsChoiceFeedbackBase(setting.revision, setting.onFailureAfterClose, parent),
        setting_(std::move(setting)) {}

  QString failedMessage() const override {
    return failed_ && setting_.failureMessage ? setting_.failureMessage(*failed_) : QString();
  }
  void retryFailed() override {
    if (failed_) apply(*failed_, true);
  }

  Setting setting_;

 private:
  std::optional<T> failed_;
};

// "Couldn’t confirm “<title> · <label>” was saved. Try again."
QString settingsChoiceFailure(const QString& title, const QString& label);

// The geometry every settings row shares, for rows that draw themselves
// beside SettingsListRow: the leading icon's box and the chevron's box for a
// row of the given width centred on centreY, the left edge of the text
// column, the room the chevron takes at the trailing edge, and the fonts.
QRectF settingsRowIconRect(int width, double centreY, bool rtl = false);
QRectF settingsRowChevronRect(int width, double centreY, bool rtl = false);
int settingsRowTextLeft();
int settingsRowChevronRoom();
QFont settingsRowTitleFont();
QFont settingsRowSubtitleFont();

// A settings list row: the leading icon (secondary colour, or a spinner
// while working), the title, an optional subtitle (12, secondary colour), and
// at the trailing edge a chevron, a switch or a widget (a picker field; under
// the title when the row is too narrow for both). A button when activatable
// (click, Enter or Space emit clicked()); otherwise clicks pass it by.
class SettingsListRow : public QAbstractButton {
 public:
  struct Fields {
    VaultGlyph icon{};
    QString title{};
    QString subtitle{};
    bool chevron = false;
    bool accentIcon = false;   // the icon in the accent colour
    bool warningIcon = false;  // the icon in the danger colour
    // A small trailing widget (a count) stays at the trailing edge and the
    // title wraps beside it, so that the rows of a list keep one layout.
    bool trailingBeside = false;
  };
  explicit SettingsListRow(Fields fields, QWidget* parent = nullptr);
  ~SettingsListRow() override;

  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  QString title() const { return fields_.title; }
  QString subtitle() const { return fields_.subtitle; }
  void setTrailing(QWidget* trailing);
  QWidget* trailing() const { return trailing_; }
  // A switch drawn at the trailing edge (none: no switch).
  void setSwitch(std::optional<bool> on);
  std::optional<bool> switchState() const { return switch_; }
  void setWorking(bool working, const QString& label = {});
  bool isWorking() const { return working_; }
  void setActivatable(bool on);
  bool isActivatable() const { return activatable_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void nextCheckState() override {}

 private:
  struct Layout;
  Layout measure(int width) const;
  void place();

  Fields fields_;
  QWidget* trailing_ = nullptr;
  std::optional<bool> switch_;
  QWidget* spinner_;
  bool working_ = false;
  bool activatable_ = false;
  engine::Subscription themeSub_;
};

// ---- The ready-made controls ----

template<typename T>
struct SettingsPickerFields {
  VaultGlyph icon{};
  QString title{};
  std::vector<std::pair<T, QString>> options{};
  std::function<T(const SettingsController&)> value{};
  std::function<qint64(const SettingsController&)> revision{};
  std::function<engine::Future<void>(SettingsController&, const T&)> save{};
  SettingsFailureFallback onFailureAfterClose{};
  // The value shown in the field (the adopted value when none); the
  // display page shows the nearest text size this way.
  std::function<T(const T&)> shown{};
};

// The untyped row of a picker tile: title, and the field in a rounded box.
class SettingsPickerRow final : public SettingsListRow {
 public:
  SettingsPickerRow(const VaultGlyph& icon, const QString& title, VaultPickerFieldBase* field, QWidget* parent);
  VaultPickerFieldBase* field() const { return field_; }

 private:
  VaultPickerFieldBase* field_;
};

// A row with a picker field over the options; choosing an option writes it.
// Failure text: settingsChoiceSaveUnconfirmed of "<title> · <label>".
template<typename T>
class SettingsPickerTile final : public SettingsChoiceFeedback<T> {
  using Base = SettingsChoiceFeedback<T>;

 public:
  explicit SettingsPickerTile(SettingsPickerFields<T> fields, QWidget* parent = nullptr)
      : Base(settingOf(fields), parent), options_(std::move(fields.options)), shown_(std::move(fields.shown)) {
    field_ = new VaultPickerField<T>(
        shownValue(), options_, [this](const T& v) { this->apply(v); }, this);
    row_ = new SettingsPickerRow(fields.icon, fields.title, field_, this);
    this->setRow(row_);
  }

  SettingsPickerRow* pickerRow() const { return row_; }
  VaultPickerField<T>* field() const { return field_; }
  const std::vector<std::pair<T, QString>>& options() const { return options_; }
  // The label the field shows now.
  QString shownLabel() {
    const int i = indexOf(shownValue());
    return options_.empty() ? QString() : options_.at(static_cast<std::size_t>(std::max(0, i))).second;
  }

 protected:
  void updateControl() override;

 private:
  static typename Base::Setting settingOf(const SettingsPickerFields<T>& f) {
    typename Base::Setting s;
    s.value = f.value;
    s.revision = f.revision;
    s.save = f.save;
    s.onFailureAfterClose = f.onFailureAfterClose;
    s.failureMessage = [title = f.title, options = f.options](const T& v) {
      for (const auto& [value, label] : options)
        if (value == v) return settingsChoiceFailure(title, label);
      return settingsChoiceFailure(title, QString());
    };
    return s;
  }
  T shownValue() {
    const T v = this->value();
    return shown_ ? shown_(v) : v;
  }
  int indexOf(const T& v) const {
    for (std::size_t i = 0; i < options_.size(); ++i)
      if (options_[i].first == v) return static_cast<int>(i);
    return -1;
  }

  std::vector<std::pair<T, QString>> options_;
  std::function<T(const T&)> shown_;
  VaultPickerField<T>* field_ = nullptr;
  SettingsPickerRow* row_ = nullptr;
};

template<typename T>
void SettingsPickerTile<T>::updateControl() {
  field_->setValue(shownValue());
  field_->setLoading(this->isSaving());
}

struct SettingsToggleFields {
  VaultGlyph icon{};
  QString title{};
  QString subtitle{};
  std::function<bool(const SettingsController&)> value{};
  std::function<qint64(const SettingsController&)> revision{};
  std::function<engine::Future<void>(SettingsController&, const bool&)> save{};
  SettingsFailureFallback onFailureAfterClose{};
};

// A switch row over a boolean setting: the whole row is an action button
// labelled with the title (busy while saving, active while on) whose press
// writes the opposite value; the leading icon turns into a spinner labelled
// "Saving…" while the write runs. Failure text: settingsChoiceSaveUnconfirmed
// of "<title> · Enable" or "<title> · Disable".
class SettingsToggleTile final : public SettingsChoiceFeedback<bool> {
 public:
  explicit SettingsToggleTile(SettingsToggleFields fields, QWidget* parent = nullptr);

  VaultActionButton* button() const { return button_; }
  // The switch's shown state.
  bool isOn() const;
  void toggle();

 protected:
  void updateControl() override;

 private:
  VaultActionButton* button_;
  SettingsListRow* row_ = nullptr;
};

}  // namespace orlimar
