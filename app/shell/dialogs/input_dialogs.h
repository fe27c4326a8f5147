#pragma once

// The kit's text dialogs, the card they share with inline forms, the text
// field of the kit, and the helpers around names.
//
//   VaultInputOptions options;
//   options.emptyError = t.nameRequired();
//   options.entryName = true;                      // a file or folder name
//   options.selectStem = true;
//   auto future = showVaultInput(this, t.cancel(), t.rename(), glyphs::edit(), name, t.rename(), options);
//   const std::optional<QString> renamed = co_await future;   // none: cancelled or the source went away
//
// Both dialogs are bound to the view that asked: they open only while it is
// the current source, close when its route ends and deliver their text only
// to a source that still owns them. UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_glyphs.h"

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;

namespace orlimar {

class SourceAccess;
class VaultCard;
class VaultDialogActions;
class IconChip;

// ---- Names ----------------------------------------------------------------------------------

// Why a file or folder name cannot be used.
enum class EntryNameProblem { none, slash, nul, control, dots, tooLong };

// A name is refused when it contains "/", NUL or another control character,
// is "." or ".." (also with surrounding spaces), or takes more than 255 bytes
// in UTF-8. An empty name is none of these (callers check emptiness).
EntryNameProblem entryNameProblem(const QString& name);
// The localised message for a refused name; none for an acceptable one.
std::optional<QString> vaultEntryNameError(const QString& name);

// The extensions the new-file dialog offers, in order; "md" first.
const QStringList& newFileExtensions();

// The file name the new-file dialog makes of a typed name and the chosen
// extension: the trimmed name, a dot and the extension; a name that already
// ends in ".extension" (any letter case) keeps it as it is, and trailing
// dots are not doubled ("notes." gives "notes.md").
QString newFileName(const QString& typedName, const QString& extension);

// ---- Selection helpers ----------------------------------------------------------------------

struct TextSelection {
  int start = 0;
  int end = 0;
  bool operator==(const TextSelection&) const = default;
};

// The part of a name to select for a rename: the whole name for a folder;
// else up to the last dot, unless that dot is the first character or there
// is none (then the whole name).
TextSelection renameSelection(const QString& name, bool isFolder = false);

// An icon button without padding for the end of a text field: the desktop's
// "Clear" tooltip and the icon at 18 in color (default: the secondary text).
QAbstractButton* clearFieldButton(const VaultGlyph& icon, std::function<void()> onPressed,
                                  const std::optional<QColor>& color = std::nullopt);

// ---- The text field ------------------------------------------------------------------------

// The kit's text field: a filled (radius 14) box with a floating label above
// the text, a hint, and under the box a helper line or an error (each up to
// four lines). Enter (once per press) emits submitted().
class VaultTextField : public QWidget {
  Q_OBJECT

 public:
  explicit VaultTextField(const QString& text = {}, QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  void setLabel(const std::optional<QString>& label);
  void setHint(const std::optional<QString>& hint);
  void setHelper(const std::optional<QString>& helper);
  void setError(const std::optional<QString>& error);
  std::optional<QString> error() const { return error_; }
  QString shownHelper() const;

 signals:
  void submitted();
  void edited();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refresh();

  QLineEdit* edit_;
  QLabel* label_;
  QLabel* below_;
  QWidget* box_;
  std::optional<QString> labelText_;
  std::optional<QString> helper_;
  std::optional<QString> error_;
  engine::Subscription themeSub_;
};

// ---- The input card ------------------------------------------------------------------------

// The card of input dialogs and inline forms. From its room (the dialog page)
// it chooses the compact form (below 260 high, or forced): no icon chip and
// title, a margin and padding of 16/8, at most 920 wide and 10 of button
// padding; else the roomy form at most 360 wide. It pins the action row below
// the body when there is room, and on a wide, short window with an
// accessory puts the accessory and icon-only actions side by side.
class VaultInputCard : public QWidget {
  Q_OBJECT

 public:
  struct Form {
    bool compact = false;
    bool sideBySide = false;
    bool pinned = false;
    double contentWidth = 0;
    double actionGap = 0;
  };
  // Told the room and the compact flag at every layout decision (the field
  // area adapts its labels and rows).
  using FieldAreaLayout = std::function<void(const QSize& room, bool compact, double contentWidth)>;

  VaultInputCard(const VaultGlyph& icon, const QString& title, const QString& cancelLabel, const QString& confirmLabel,
                 QWidget* fieldArea, QWidget* parent = nullptr);

  void setCancelAction(std::function<void()> action);
  void setSubmitAction(std::function<void()> action);
  void setConfirmLabel(const QString& label);
  void setBusyLabel(const std::optional<QString>& label);
  void setHasMessage(bool hasMessage);
  void setForceCompact(bool forceCompact);
  void setAccessory(QWidget* accessory);
  void setFieldAreaLayout(FieldAreaLayout layout);

  // Chooses the form for a room (the kit calls it as the room changes).
  void setAvailableSize(const QSize& room);
  Form form() const { return form_; }
  static Form formFor(const QSize& room, bool forceCompact, bool hasAccessory, bool hasMessage,
                      const QString& cancelLabel, const QString& confirmLabel);

  VaultCard* card() const { return card_; }
  VaultDialogActions* actions() const { return actions_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void decide();
  void watchRoom();

  QString cancelLabel_;
  QString confirmLabel_;
  QWidget* fieldArea_;
  QWidget* accessory_ = nullptr;
  bool forceCompact_ = false;
  bool hasMessage_ = false;
  QSize room_;
  Form form_;
  bool formKnown_ = false;
  FieldAreaLayout fieldLayout_;
  IconChip* chip_;
  QWidget* title_;
  VaultDialogActions* actions_;
  QWidget* body_;
  QWidget* footer_;
  QWidget* sideRow_;
  VaultCard* card_;
  QPointer<QWidget> watchedRoom_;
  bool deciding_ = false;
};

// ---- The dialogs -----------------------------------------------------------------------------

// How the entered text is saved before the dialog closes: true saved (the
// dialog closes with the text), false not saved (it stays, offering a
// retry), none abandon (it is removed without a result). A failed future
// counts as false.
struct VaultInputPersistence {
  std::function<engine::Future<std::optional<bool>>(const QString& text)> save;
  QString failureText;
  QString savingLabel;
  QString retryLabel;
};

struct VaultInputOptions {
  // A hidden-items access the caller already holds (none: captured from the
  // context and disposed when the dialog ends).
  std::shared_ptr<SourceAccess> access{};
  std::optional<QString> emptyError{};  // submitting a blank text shows it
  std::optional<QString> helperText{};
  std::optional<QString> hint{};
  std::optional<TextSelection> initialSelection{};
  RouteCallback onRoute{};
  std::shared_ptr<const VaultInputPersistence> persistence{};
  bool selectStem = false;  // without initialSelection: renameSelection of the value
  std::function<std::optional<QString>(const QString& text)> validator{};
  // The text names a file or folder: names that entryNameProblem refuses
  // are refused with its message before the validator runs.
  bool entryName = false;
};

// Asks for one line of text. Completes with the text as typed (not trimmed)
// on submit; none on cancel, Escape, a barrier tap, a removal, or when the
// source no longer owns the dialog.
engine::Future<std::optional<QString>> showVaultInput(QWidget* context, const QString& cancelLabel,
                                                      const QString& confirmLabel, const VaultGlyph& icon,
                                                      const QString& initialValue, const QString& title,
                                                      VaultInputOptions options = {});

// Asks for the name and type of a new text document. Completes with
// newFileName(name, extension), or none. A blank name shows emptyNameError; a
// name the file system cannot take shows why.
engine::Future<std::optional<QString>> showNewFileInput(QWidget* context, const QString& cancelLabel,
                                                        const QString& confirmLabel, const QString& emptyNameError,
                                                        const QString& hint, const QString& title);

}  // namespace orlimar
