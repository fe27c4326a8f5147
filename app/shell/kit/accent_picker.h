#pragma once

// The accent picker of the appearance settings: seven preset swatches and a
// custom one, which opens the custom accent dialog (a saturation/value area,
// a hue slider and a six-digit hex field). Every choice is stored through the
// settings store's acknowledged accent write; a write that is not confirmed
// shows its failure inline (in the dialog while it is open, else under the
// swatches, else through the page's failure callback) with a way to try
// again, until a later accent write supersedes it.
//
// Texts come from the application's LocaleScope, which must exist while
// these widgets do. The accent setting must outlive the widgets and the
// writes they start.

#include "engine/async/future.h"
#include "engine/async/subscription.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace orlimar {

class AppLocalizations;
class CircularSpinner;

namespace accent_detail {
class SaturationValueArea;
class HueSlider;
class HexField;
}  // namespace accent_detail

// The accent setting of the settings store, as the picker uses it.
class AccentSetting {
 public:
  virtual ~AccentSetting() = default;
  // The committed accent (ARGB).
  virtual quint32 accentColor() const = 0;
  // Grows by one as each accent write starts.
  virtual qint64 accentRevision() const = 0;
  // Starts an acknowledged write; the future fails when the store does not
  // confirm it. On success the committed value is the new one.
  virtual engine::Future<void> setAccentColor(quint32 argb) = 0;
  // Called after every change of the committed value or the revision.
  virtual engine::Subscription listen(std::function<void()> onChange) = 0;
};

inline constexpr std::array<quint32, 7> kPresetAccents = {
    0xFFF6C84F, 0xFFEF6F6C, 0xFFE06C9F, 0xFF9B8CFF, 0xFF5B8DEF, 0xFF2FB5C4, 0xFF36C77B,
};

// "RRGGBB" of an ARGB value, upper case.
QString accentHex(quint32 argb);
// "Accent color · #F6C84F".
QString accentColorLabel(const AppLocalizations& texts, quint32 argb);

// A colour as hue (0 … 360), saturation, value and opacity (0 … 1); keeps its
// hue when the colour is grey.
struct HsvColor {
  double hue = 0;
  double saturation = 0;
  double value = 0;
  double alpha = 1;

  static HsvColor fromColor(const QColor& color);
  QColor toColor() const;
};

// One round swatch: a 36-pixel circle (or the rainbow of the custom swatch)
// inside a 44-pixel target; a check mark when selected, a spinner while busy.
// Selection is set by its owner, never by clicking. Exposed to screen
// readers as a checkable button named by its label.
class AccentSwatch : public QAbstractButton {
 public:
  AccentSwatch(const QString& label, const QColor& color, bool custom, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  QString label() const { return label_; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  bool isCustom() const { return custom_; }
  void setSelected(bool selected) { setChecked(selected); }
  bool isSelected() const { return isChecked(); }
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }

  QSize sizeHint() const override { return QSize(44, 44); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void nextCheckState() override {}
  bool hitButton(const QPoint& pos) const override;

 private:
  QString label_;
  QColor color_;
  bool custom_;
  bool busy_ = false;
  bool keyboardFocus_ = false;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

class CustomAccentDialog;

class VaultAccentPicker : public QWidget {
 public:
  // The page's fallback for a failure that can no longer be shown inline.
  using FailureCallback = std::function<void(const QString& message)>;
  // Builds the dialog with the presenter's "still owns its source" test.
  using DialogBuilder = std::function<CustomAccentDialog*(std::function<bool()> ownsSource)>;
  // Shows the built dialog as a dialog of context's screen, bound to its
  // source; closes it when it emits closeRequested() and refuses other pop
  // requests while it isSaving(). Completes once the dialog has closed.
  using PresentDialog = std::function<engine::Future<void>(QWidget* context, DialogBuilder build)>;

  struct Hooks {
    // The application is in the foreground and the picker's screen is the
    // current source; none: always.
    std::function<bool()> interactive;
    // none: presentCustomAccentDialog.
    PresentDialog presentDialog;
  };

  VaultAccentPicker(AccentSetting& settings, FailureCallback onFailure, Hooks hooks, QWidget* parent = nullptr);
  ~VaultAccentPicker() override;

  // The seven presets in order, then the custom swatch.
  const std::vector<AccentSwatch*>& swatches() const { return swatches_; }
  std::optional<quint32> pendingValue() const { return pending_; }
  bool isDialogOpen() const { return dialogOpen_; }
  // The failure shown under the swatches; empty when none.
  QString shownFailure() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool interactive() const;
  void apply(quint32 value);
  void openCustom();
  QCoro::Task<> applyTask(quint32 value);
  QString failureText(quint32 value) const;
  void refresh();
  int layoutSwatches(int width, bool place) const;

  AccentSetting* settings_;
  FailureCallback onFailure_;
  Hooks hooks_;
  std::vector<AccentSwatch*> swatches_;
  QWidget* failureCard_;
  QLabel* failureLabel_;
  QAbstractButton* retryButton_;
  std::optional<quint32> pending_;
  std::optional<quint32> failedValue_;
  qint64 failedRevision_ = 0;
  bool dialogOpen_ = false;
  engine::Subscription settingsSub_;
  engine::Subscription themeSub_;
};

// The content of the custom accent dialog.
class CustomAccentDialog : public QWidget {
  Q_OBJECT

 public:
  // A write failure that can no longer be shown in the dialog: the message,
  // the value and the accent setting's revision at that moment.
  using FailureCallback = std::function<void(const QString& message, quint32 value, qint64 revision)>;

  CustomAccentDialog(quint32 initial, AccentSetting& settings, std::function<bool()> ownsSource,
                     FailureCallback onFailure, std::function<bool()> interactive = {}, QWidget* parent = nullptr);
  ~CustomAccentDialog() override;

  QColor currentColor() const { return hsv_.toColor(); }
  HsvColor currentHsv() const { return hsv_; }
  bool isSaving() const { return saving_; }
  bool isHexValid() const { return hexValid_; }
  // The failure shown in the dialog; empty when none.
  QString shownFailure() const;

  QSize sizeHint() const override;

 signals:
  // The dialog wants to close (cancelled, or the colour is stored).
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool isInteractive() const;
  void change(const HsvColor& hsv);
  void hexEdited(const QString& text);
  void commit();
  void cancel();
  QCoro::Task<> commitTask();
  void refresh();

  AccentSetting* settings_;
  std::function<bool()> ownsSource_;
  FailureCallback onFailure_;
  std::function<bool()> interactive_;
  HsvColor hsv_;
  bool hexValid_ = true;
  bool saving_ = false;
  bool retrying_ = false;
  std::optional<QString> failure_;
  qint64 failureRevision_ = 0;

  QLabel* title_;
  accent_detail::SaturationValueArea* area_;
  accent_detail::HueSlider* hue_;
  QWidget* dot_;
  accent_detail::HexField* hex_;
  QWidget* failureCard_;
  QLabel* failureLabel_;
  QAbstractButton* cancelButton_;
  QAbstractButton* primaryButton_;
  engine::Subscription settingsSub_;
  engine::Subscription themeSub_;
};

// Shows the dialog in a dialog route of context's root navigator. The
// dialog owns its source while its route is active; its close request pops
// that route; the route refuses polite pops (barrier, cancel keys) while the
// dialog saves. Completes once the route has been popped; fails at once
// without a navigator.
engine::Future<void> presentCustomAccentDialog(QWidget* context, const VaultAccentPicker::DialogBuilder& build);

}  // namespace orlimar
