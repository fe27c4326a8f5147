/*
 * Builds the page as a list of rows, each configured with small functions that read, version and
 * save one setting on the SettingsController passed to them. A picker chooses between a plain and
 * a redacted copy, and a table drives one toggle per RedactField. The constructor lays everything
 * out before any stored scope is read, then settingsChanged brings the two closing footers in line
 * with the controller.
 */
#include "settings_pages/share_page.h"

#include "l10n/texts.h"
#include "settings_pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/kit/kit_glyphs.h"

#include <QPointer>
#include <QScrollArea>

namespace orlimar {

namespace {

// One toggle as data. The title is a pointer to member and the icon a plain function, so both are
// resolved when a page is built, with the texts current then.
struct FieldRow {
  RedactField field;
  // Suffix of the row's object name: "gps" gives "share-field-gps".
  const char* key;
  QString (AppLocalizations::*title)() const;
  VaultGlyph (*icon)();
};

// The order here is the order of the toggles on the page.
const FieldRow kFieldRows[] = {
    {RedactField::gps, "gps", &AppLocalizations::redactGps, glyphs::location},
    {RedactField::device, "device", &AppLocalizations::redactDevice, glyphs::camera},
    {RedactField::time, "time", &AppLocalizations::redactTime, glyphs::timer},
    {RedactField::software, "software", &AppLocalizations::redactSoftware, glyphs::info},
    {RedactField::maker, "maker", &AppLocalizations::redactMaker, glyphs::document},
};

class ShareSettingsPage final : public SettingsScopePage {
 public:
  explicit ShareSettingsPage(const SettingsPageContext& context) {
    setObjectName(QStringLiteral("shareSettingsPage"));
    const AppLocalizations& t = texts();
    const SettingsFailureFallback fallback = context.onFailureAfterClose;

    auto* defaultRow = new SettingsPickerTile<bool>({
        .icon = glyphs::share(),
        .title = t.shareDefaultAction(),
        .options = {{false, t.shareNormalShort()}, {true, t.shareRedactedShort()}},
        .value = [](const SettingsController& c) { return c.shareRedactedByDefault(); },
        .revision = [](const SettingsController& c) { return c.shareRedactedRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setShareRedactedByDefault(on); },
        .onFailureAfterClose = fallback,
    });
    defaultRow->setObjectName(QStringLiteral("share-default"));

    std::vector<QWidget*> rows{defaultRow, settingsFooter(t.shareDefaultActionHintDesktop()),
                               settingsHeader(t.redactScopeTitle())};
    for (const FieldRow& f : kFieldRows) {
      // Captured by value below, because the three functions run long after this loop has ended.
      const RedactField field = f.field;
      auto* row = new SettingsToggleTile({
          .icon = f.icon(),
          .title = (t.*f.title)(),
          .value = [field](const SettingsController& c) { return c.redactScope().contains(field); },
          .revision = [field](const SettingsController& c) { return c.redactFieldRevision(field); },
          .save = [field](SettingsController& c, const bool& on) { return c.setRedactField(field, on); },
          .onFailureAfterClose = fallback,
      });
      row->setObjectName(QStringLiteral("share-field-") + QLatin1String(f.key));
      rows.push_back(row);
    }
    hint_ = settingsFooter(t.redactScopeHint());
    hint_->setObjectName(QStringLiteral("share-scope-hint"));
    empty_ = settingsFooter(t.redactScopeEmpty());
    empty_->setObjectName(QStringLiteral("share-scope-empty"));
    rows.push_back(hint_);
    rows.push_back(empty_);
    installSettingsScaffold(this, t.shareSettings(), settingsGrouped(std::move(rows)));
    // Starts from the full scope, so the hint shows until settingsChanged reads the real one. Runs
    // after the rows are placed, since showing a widget that has no parent would open it as a
    // window.
    showFooter(RedactScope::fromBits(RedactScope::kAllBits));
  }

 protected:
  void settingsChanged() override {
    // Without a controller the footers keep their last state.
    if (settings()) showFooter(settings()->redactScope());
  }

 private:
  // Keeps exactly one of the two footers visible.
  void showFooter(RedactScope scope) {
    hint_->setVisible(!scope.isEmpty());
    empty_->setVisible(scope.isEmpty());
  }

  SettingsSectionFooter* hint_ = nullptr;
  SettingsSectionFooter* empty_ = nullptr;
};

}  // namespace

// The page is returned without a parent; the caller has to place it.
QWidget* makeShareSettingsPage(const SettingsPageContext& context) { return new ShareSettingsPage(context); }

}  // namespace orlimar
