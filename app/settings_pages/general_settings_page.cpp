/*
 * Builds two settings pages, one with language, time and location options and one with playback
 * options, from tiles that read and write SettingsController. A picker or toggle tile gets
 * callbacks that read a value, read its revision and save a new one, so the pages keep no copy of
 * a setting. The failure fallback from the page context goes into the setting tiles, for a save
 * that fails after the page has closed. The general page also follows settings changes to show or
 * hide one row. The two factory functions at the end are the way in, as the classes are local to
 * the file.
 */
#include "l10n/texts.h"
#include "map/geo_backfill.h"
#include "security/security_tiles.h"
#include "settings_pages/settings_pages.h"
#include "settings_pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QScrollArea>

namespace orlimar {

namespace {

using Locale = std::optional<QString>;

// The location backfill: shown while photo locations are recorded.
class GeoBackfillRow final : public SettingsListRow {
 public:
  explicit GeoBackfillRow(std::shared_ptr<AppVault> vault)
      : SettingsListRow({.icon = glyphs::location(),
                         .title = texts().geoBackfillTitle(),
                         .subtitle = texts().geoBackfillSubtitle(),
                         .chevron = true}),
        vault_(std::move(vault)) {
    // The object names on the pages and rows are plain identifiers, kept apart from the translated
    // titles so that they stay the same in every language.
    setObjectName(QStringLiteral("settings-geoBackfill"));
    // Settings show no hidden items, so the walk leaves them out.
    connect(this, &QAbstractButton::clicked, this, [this] {
      // A click is dropped unless the row accepts input at that moment. The result is discarded,
      // so this row neither waits for the backfill nor reports on it.
      if (sourceAcceptsInput(this)) (void)runGeoBackfill(this, vault_, /*hiddenMode=*/0);
    });
  }

 private:
  // Shared ownership keeps the vault object alive for as long as the row can be clicked.
  std::shared_ptr<AppVault> vault_;
};

class GeneralSettingsPage final : public SettingsScopePage {
 public:
  explicit GeneralSettingsPage(const SettingsPageContext& context) {
    setObjectName(QStringLiteral("generalSettingsPage"));
    const SettingsFailureFallback fallback = context.onFailureAfterClose;

    // The first entry has no code and stands for the system default. Picking it hands std::nullopt
    // to setLocale, while a language hands over its code. With two supported languages the list
    // has three entries.
    std::vector<std::pair<Locale, QString>> languages{{std::nullopt, texts().systemDefault()}};
    for (const SupportedLanguage& language : supportedLanguages()) languages.emplace_back(language.code, language.name);
    auto* language = new SettingsPickerTile<Locale>({
        .icon = glyphs::globe(),
        .title = texts().language(),
        .options = std::move(languages),
        .value = [](const SettingsController& c) { return c.locale(); },
        .revision = [](const SettingsController& c) { return c.localeRevision(); },
        .save = [](SettingsController& c, const Locale& code) { return c.setLocale(code); },
        .onFailureAfterClose = fallback,
    });
    language->setObjectName(QStringLiteral("settings-language"));

    // The bool means "use the origin time": true sorts by the capture time, false by the import
    // time.
    auto* photoTime = new SettingsPickerTile<bool>({
        .icon = glyphs::photos(),
        .title = texts().photoVideoTimeField(),
        .options = {{true, texts().timeCaptured()}, {false, texts().timeImported()}},
        .value = [](const SettingsController& c) { return c.photoTimeUseOrigin(); },
        .revision = [](const SettingsController& c) { return c.photoTimeRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setPhotoTimeUseOrigin(on); },
        .onFailureAfterClose = fallback,
    });
    photoTime->setObjectName(QStringLiteral("settings-photoTime"));

    // The bool has the same sense as for photos, but the false option comes first here. The
    // meaning lies in the value of each pair and not in its position, so reordering the options is
    // harmless while the pairs stay intact.
    auto* fileTime = new SettingsPickerTile<bool>({
        .icon = glyphs::document(),
        .title = texts().fileTimeField(),
        .options = {{false, texts().timeImported()}, {true, texts().timeModified()}},
        .value = [](const SettingsController& c) { return c.fileTimeUseOrigin(); },
        .revision = [](const SettingsController& c) { return c.fileTimeRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setFileTimeUseOrigin(on); },
        .onFailureAfterClose = fallback,
    });
    fileTime->setObjectName(QStringLiteral("settings-fileTime"));

    // The vector order is the order of the rows. The header goes in as a widget like the others,
    // and the location switch comes last so that the backfill row it governs follows it directly.
    std::vector<QWidget*> rows{language, settingsHeader(texts().timeSortSection()), photoTime, fileTime,
                               new SecuritySwitchSettingTile(SecuritySwitchKind::geoIndex, fallback)};
    // Kept in a member, unlike the other rows, because settingsChanged has to reach it later.
    backfill_ = new GeoBackfillRow(context.vault);
    rows.push_back(backfill_);
    installSettingsScaffold(this, texts().general(), settingsGrouped(rows));
  }

 protected:
  // The backfill row shows while photo locations are recorded.
  void settingsChanged() override {
    // Both tests are needed: the pointer is null until the constructor has made the row, and
    // settings() can be null as well. In either case the visibility stays as it was.
    if (backfill_ && settings()) backfill_->setVisible(settings()->geoIndexEnabled());
  }

 private:
  GeoBackfillRow* backfill_ = nullptr;
};

// No row here depends on the value of another setting, so the page needs no settingsChanged hook
// and is a plain QWidget.
class PlaybackSettingsPage final : public QWidget {
 public:
  explicit PlaybackSettingsPage(const SettingsPageContext& context) {
    setObjectName(QStringLiteral("playbackSettingsPage"));
    const SettingsFailureFallback fallback = context.onFailureAfterClose;
    // The callbacks capture nothing and receive the controller as an argument, so they hold no
    // pointer to this page that could go stale.
    auto* videoMute = new SettingsToggleTile({
        .icon = glyphs::speakerOff(),
        .title = texts().muteVideoOnOpen(),
        .value = [](const SettingsController& c) { return c.videoMuteOnOpen(); },
        .revision = [](const SettingsController& c) { return c.videoMuteRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setVideoMuteOnOpen(on); },
        .onFailureAfterClose = fallback,
    });
    videoMute->setObjectName(QStringLiteral("settings-videoMute"));
    auto* liveMute = new SettingsToggleTile({
        .icon = glyphs::motionPhoto(),
        .title = texts().muteLivePhoto(),
        .value = [](const SettingsController& c) { return c.liveMuteOnPlay(); },
        .revision = [](const SettingsController& c) { return c.liveMuteRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setLiveMuteOnPlay(on); },
        .onFailureAfterClose = fallback,
    });
    liveMute->setObjectName(QStringLiteral("settings-liveMute"));
    // The number of seconds is both the saved value and the input for the label: picking the
    // fourth entry saves 5. A new interval needs only a new number in this list.
    std::vector<std::pair<int, QString>> intervals;
    for (int seconds : {1, 2, 3, 5, 10, 15, 30}) intervals.emplace_back(seconds, texts().intervalSeconds(seconds));
    auto* interval = new SettingsPickerTile<int>({
        .icon = glyphs::timer(),
        .title = texts().slideshowInterval(),
        .options = std::move(intervals),
        .value = [](const SettingsController& c) { return c.slideshowInterval(); },
        .revision = [](const SettingsController& c) { return c.slideshowIntervalRevision(); },
        .save = [](SettingsController& c, const int& seconds) { return c.setSlideshowInterval(seconds); },
        .onFailureAfterClose = fallback,
    });
    interval->setObjectName(QStringLiteral("settings-slideshowInterval"));
    auto* repeat = new SettingsToggleTile({
        .icon = glyphs::repeat(),
        .title = texts().slideshowRepeat(),
        .value = [](const SettingsController& c) { return c.slideshowRepeat(); },
        .revision = [](const SettingsController& c) { return c.slideshowRepeatRevision(); },
        .save = [](SettingsController& c, const bool& on) { return c.setSlideshowRepeat(on); },
        .onFailureAfterClose = fallback,
    });
    repeat->setObjectName(QStringLiteral("settings-slideshowRepeat"));
    installSettingsScaffold(this, texts().playbackSection(), settingsGrouped({videoMute, liveMute, interval, repeat}));
  }
};

}  // namespace

QWidget* makeGeneralSettingsPage(const SettingsPageContext& context) { return new GeneralSettingsPage(context); }

// The page is created without a parent, so the caller has to give it one or delete it.
QWidget* makePlaybackSettingsPage(const SettingsPageContext& context) { return new PlaybackSettingsPage(context); }

}  // namespace orlimar
