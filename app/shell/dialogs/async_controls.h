#pragma once

// Two controls built on VaultActionButton: an icon button that runs an
// asynchronous action with a spinner and reports its failure through an
// owned failure reporter, and a compact choice field that opens its choices
// as a menu.
//
//   auto* refresh = new VaultAsyncIconButton(glyphs::add(), t.create(), t.feedbackUpdateFailed());
//   refresh->setAction([this](QWidget*) { return reload(); });
//
//   auto* sort = new VaultPickerField<SortOrder>(order, {{SortOrder::name, byName}, {SortOrder::date, byDate}},
//                                                [this](const SortOrder& o) { setOrder(o); });
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class VaultActionButton;
class VaultActionFeedback;
class VaultButtonProgress;

// ---- Failure reporting ---------------------------------------------------------------------

// A reporter that owns at most one failure message at a time: report shows a
// message for its owner (replacing the one it showed before), clear takes it
// back.
class ActionFailureReporter {
 public:
  virtual ~ActionFailureReporter() = default;
  virtual void report(QWidget* context, const QString& message) = 0;
  virtual void clear() = 0;
};

// The reporter of an owned VaultActionFeedback (its failure bars), or of a
// new one.
std::shared_ptr<ActionFailureReporter> actionFeedbackReporter(std::shared_ptr<VaultActionFeedback> feedback = nullptr);

// ---- The async icon button ---------------------------------------------------------------------

// An icon button (at least 44 × 44, icon 22, corner radius 12) that runs an
// asynchronous action. While the action runs (or while the owner marks it
// busy) it shows a spinner, is disabled and absorbs taps. A failure of the
// action is reported once through the feedback (given, else the one used
// before, else a new one) unless the button is gone or its source is no
// longer current; the failure goes no further. With direct set the action
// is awaited plainly (no spinner, no feedback).
class VaultAsyncIconButton : public QWidget {
  Q_OBJECT

 public:
  using Action = std::function<engine::Future<void>(QWidget* button)>;

  VaultAsyncIconButton(const VaultGlyph& icon, const QString& tooltip, const QString& failureMessage,
                       QWidget* parent = nullptr);
  ~VaultAsyncIconButton() override;

  void setIcon(const VaultGlyph& icon);
  void setTooltip(const QString& tooltip);
  void setSemanticsLabel(const std::optional<QString>& label);
  void setFailureMessage(const QString& message) { failureMessage_ = message; }
  void setFeedback(std::shared_ptr<ActionFailureReporter> feedback) { feedback_ = std::move(feedback); }
  void setAction(Action action);
  void setBusy(bool busy);
  void setLongPressAction(std::function<void()> action);
  // 24 by default.
  void setSpinnerSize(int size);
  void setDirect(bool direct) { direct_ = direct; }
  void setInnerObjectName(const QString& name);

  bool isWorking() const { return working_; }
  bool isBusy() const { return busy_; }
  VaultActionButton* button() const { return button_; }
  QAbstractButton* iconButton() const;

  // What a tap runs (public for keyboard and assistive activation).
  QCoro::Task<> run();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  QString tooltip_;
  std::optional<QString> semanticsLabel_;
  QString failureMessage_;
  std::shared_ptr<ActionFailureReporter> feedback_;
  std::shared_ptr<ActionFailureReporter> used_;
  Action action_;
  bool busy_ = false;
  bool working_ = false;
  bool direct_ = false;
  VaultActionButton* button_;
};

// ---- The picker field ---------------------------------------------------------------------------

// The untyped part of VaultPickerField.
class VaultPickerFieldBase : public QWidget {
  Q_OBJECT

 public:
  ~VaultPickerFieldBase() override;

  // The label shown: the current value's, else the first item's; empty
  // without items.
  QString label() const;
  bool isEffectivelyEnabled() const;
  bool isOpen() const { return open_; }
  bool isLoading() const { return loading_; }
  void setLoading(bool loading);
  void setFieldEnabled(bool enabled);
  VaultActionButton* button() const { return button_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  explicit VaultPickerFieldBase(QWidget* parent);

  virtual int itemCount() const = 0;
  virtual QString itemLabel(int index) const = 0;
  // The index of the first item whose value is the current value; −1 when
  // none is.
  virtual int valueIndex() const = 0;
  // Picks the item at index of the menu that was opened (its value was
  // copied then); calls the change callback when it differs.
  virtual std::function<void()> chooser(int index) const = 0;

  // Choosing is allowed now (mounted, enabled, the menu's source current).
  bool mayChoose() const;
  void refresh();
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> openMenu();

  bool enabled_ = true;
  bool loading_ = false;
  bool open_ = false;
  VaultActionButton* button_;
  engine::Subscription themeSub_;
};

// A compact choice field: the label of the current value and a chevron in
// an ink area (radius 10, padding 8); a tap opens the items as a frosted
// menu with a check mark on the current one. Disabled while loading (the
// chevron then spins) or without items.
template<typename T>
class VaultPickerField : public VaultPickerFieldBase {
 public:
  using Item = std::pair<T, QString>;

  VaultPickerField(T value, std::vector<Item> items, std::function<void(const T&)> onChanged, QWidget* parent = nullptr)
      : VaultPickerFieldBase(parent),
        value_(std::move(value)),
        items_(std::move(items)),
        onChanged_(std::move(onChanged)) {
    refresh();
  }

  const T& value() const { return value_; }
  void setValue(T value) {
    value_ = std::move(value);
    refresh();
  }
  const std::vector<Item>& items() const { return items_; }
  void setItems(std::vector<Item> items) {
    items_ = std::move(items);
    refresh();
  }
  void setOnChanged(std::function<void(const T&)> onChanged) { onChanged_ = std::move(onChanged); }

 protected:
  int itemCount() const override { return static_cast<int>(items_.size()); }
  QString itemLabel(int index) const override { return items_.at(static_cast<std::size_t>(index)).second; }
  int valueIndex() const override {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == value_) return static_cast<int>(i);
    return -1;
  }
  std::function<void()> chooser(int index) const override {
    const QPointer<const QWidget> self(this);
    T chosen = items_.at(static_cast<std::size_t>(index)).first;
    return [self, chosen] {
      auto* field = static_cast<const VaultPickerField*>(self.data());
      if (!field || !field->mayChoose()) return;
      const bool stillOffered = std::any_of(field->items_.begin(), field->items_.end(),
                                            [&](const Item& item) { return item.first == chosen; });
      if (!stillOffered || chosen == field->value_) return;
      if (auto onChanged = field->onChanged_) onChanged(chosen);
    };
  }

 private:
  T value_;
  std::vector<Item> items_;
  std::function<void(const T&)> onChanged_;
};

}  // namespace orlimar
