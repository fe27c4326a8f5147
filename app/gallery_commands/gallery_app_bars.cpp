/*
 * Builds the top bars of a gallery level and the menus that open from them. GalleryAppBars stacks
 * a normal bar, a selection bar and an optional search bar; its refresh() picks one from the
 * selection and search state, brings it up to date and then shows it. The bars read their state
 * from GalleryCommands and its level anew on a refresh, while free functions turn the same state
 * into captions and lists of menu actions. Actions hold a weak pointer to the level and look the
 * commands up again when pressed, and the coroutines repeat their checks after an await, because
 * the level, the bar or the selection may have changed meanwhile.
 */
#include "gallery_commands/gallery_app_bars.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_scroll_aids.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_view_modes.h"
#include "gallery_commands/gallery_bar_button.h"
#include "gallery_commands/gallery_bar_glyphs.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_delete.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_hidden_view.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_item_overlay.h"
#include "gallery_commands/gallery_rename.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/gallery_sync_badge.h"
#include "l10n/l10n_format.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "settings/settings.h"
#include "shell/dialogs/async_controls.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/coach_hints.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/frame/root_view.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Side of a bar button; barButton() gives it to the button and to its icon box, so both have the
// same extent.
constexpr int kBarButton = 40;

// Read anew at each call, so fonts and the compact threshold pick up a changed scale at the next
// refresh.
double textScale() { return appTextScale().value(); }

// The toolkit's own tooltip of a button that opens a menu.
QString showMenuLabel() { return QCoreApplication::translate("QPlatformTheme", "Show menu"); }

// Turns the std::logic_error of a failed lookup into null; other exceptions pass through. Callers
// must handle null: scrollCaptionText() then takes false for both time origins, and
// viewOptionsEntries() leaves the hidden items group out.
SettingsController* settingsOf(const QWidget* context) {
  try {
    return &SettingsScope::of(context);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// Falls back to English while no LocaleScope instance exists, so that formatting has a usable tag.
QString languageTag() {
  const LocaleScope* scope = LocaleScope::instance();
  return scope ? scope->languageCode() : QStringLiteral("en");
}

// The fraction as a percentage in the pattern of the current language ("42 %" in French).
QString percentText(double fraction) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(languageTag().toStdString().c_str());
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(locale, status));
  // ICU reports errors through the status and not by throwing, so both it and the pointer are
  // tested. The fallback writes 0.42 as "42%" without a locale pattern.
  if (U_FAILURE(status) || !format) return QString::number(std::lround(fraction * 100)) + QLatin1Char('%');
  format->setMaximumFractionDigits(0);
  icu::UnicodeString out;
  // The percent style multiplies by 100 itself, so it takes the fraction and not the percentage.
  // The clamp keeps the text between 0 and 100 percent: 1.2 is shown as 100.
  format->format(std::clamp(fraction, 0.0, 1.0), out);
  // ICU and Qt strings both hold UTF-16, so the buffer is copied unit by unit. The length is
  // passed because the buffer need not end with a null.
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

// Runs a future-returning operation nobody awaits, tied to the level.
void spawnOn(GalleryScreen& level, engine::Future<void> work, const char* label) {
  // The future is a parameter of the lambda, not a capture: parameters are moved into the
  // coroutine frame, while captures would die with the temporary lambda at the end of this
  // statement, before the awaited work is done.
  engine::spawn(
      &level, [](engine::Future<void> w) -> QCoro::Task<> { co_await w; }(std::move(work)), QString::fromLatin1(label));
}

// Gives null once the level is deleted or disposed. Deferred actions call it before they touch the
// level; after a non-null result the level may be used until the next co_await, after which it
// must be asked again.
GalleryCommands* liveCommands(const QPointer<GalleryScreen>& level) {
  return level && !level->isDisposed() ? GalleryCommands::of(*level) : nullptr;
}

bool levelInteractive(GalleryCommands& commands) { return commands.selection().interactive(); }

bool selectionToolbarActive(GalleryCommands& commands) { return commands.selection().model().selectionToolbarActive(); }

// The switch has no default, so a compiler can warn when a mode is added and not handled. The list
// mode leaves the switch for the return at the end, which also covers values outside the enum.
VaultGlyph viewModeGlyph(ViewMode mode) {
  switch (mode) {
    case ViewMode::timeline:
      return galleryGlyphs::calendar();
    case ViewMode::grid:
      return galleryGlyphs::gridView();
    case ViewMode::list:
      break;
  }
  return galleryGlyphs::listView();
}

QFont titleFont() { return displayFont(kit::kAppBarTitleSize * textScale(), kit::kAppBarTitleWeight); }
QFont captionFont() { return baseFont(12.5 * textScale()); }

// One line of text cut with an ellipsis to the room it gets; its size hint is the whole text.
class ElidedLine final : public QLabel {
 public:
  // The fixed vertical policy holds the line at the height of its size hint, while the width may
  // shrink down to minimumSizeHint(), where the ellipsis takes over.
  explicit ElidedLine(QWidget* parent) : QLabel(parent) { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }
  // The text is kept in full_ and never handed to QLabel, so QLabel::text() stays empty and
  // readers must use fullText(). The size hint depends on the text, hence updateGeometry() beside
  // the repaint. A rich text has its part after the first double space drawn in bold.
  void setFullText(const QString& text, bool rich = false) {
    full_ = text;
    rich_ = rich;
    setToolTip(QString());
    updateGeometry();
    update();
  }
  const QString& fullText() const { return full_; }
  // Two lines: the text wraps and what does not fit is cut.
  void setTwoLines(bool two) {
    if (two_ == two) return;
    two_ = two;
    updateGeometry();
    update();
  }
  // The width is that of the whole text on one line, also in the two-line form; just the height
  // doubles there. The two extra pixels leave a little room around the measured text.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(plain()) + 2, (two_ ? 2 * metrics.lineSpacing() : metrics.height()) + 2};
  }
  // A long text may be squeezed to 48 pixels, a short one keeps its own width: a hint of 200 gives
  // 48, a hint of 30 stays 30.
  QSize minimumSizeHint() const override { return {std::min(sizeHint().width(), 48), sizeHint().height()}; }

 protected:
  // Tries three forms in turn: the part-bold line if it fits, two wrapped lines if that form is on
  // and one line is too narrow, and otherwise a single line with an ellipsis. A rich text that
  // does not fit loses its bold part and is cut like a plain one.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const int flags = int(alignment()) | Qt::TextSingleLine;
    if (rich_ && QFontMetrics(font()).horizontalAdvance(plain()) <= width()) {
      // The percentage of the progress caption in bold.
      const int cut = full_.indexOf(QStringLiteral("  "));
      QFont bold = font();
      bold.setBold(true);
      // The lead includes both spaces, so the bold part begins right after them. For "Importing
      // 42%" cut is 9, the lead is the first 11 characters and "42%" is drawn in bold.
      const QString lead = full_.left(cut + 2);
      p.drawText(rect(), flags, lead);
      p.setFont(bold);
      // The offset is measured in the regular font because the lead was drawn in it; measuring
      // with the bold font would leave a gap or an overlap.
      p.drawText(rect().adjusted(QFontMetrics(font()).horizontalAdvance(lead), 0, 0, 0), flags, full_.mid(cut + 2));
      return;
    }
    // Wrapping starts only when one line is too narrow, so a short title keeps its vertical
    // centring. The clip is needed because wrapped text is painted past the rectangle when it has
    // more lines than fit.
    if (two_ && QFontMetrics(font()).horizontalAdvance(plain()) > width()) {
      p.setClipRect(rect());
      // The vertical alignment is replaced by top, so the first lines stay whole and the overflow
      // is cut at the bottom; centred text would lose its beginning as well.
      p.drawText(rect(), (int(alignment()) & ~Qt::AlignVertical_Mask) | Qt::AlignTop | Qt::TextWordWrap, plain());
      return;
    }
    p.drawText(rect(), flags, QFontMetrics(font()).elidedText(plain(), Qt::ElideRight, width()));
  }

 private:
  QString plain() const { return full_; }
  QString full_;
  bool rich_ = false;
  bool two_ = false;
};

// Creates the label as an ElidedLine, which setElided() and the title() and caption() readers
// count on when they cast back.
ElidedLine* makeLabel(const QString& objectName, const QFont& font, QWidget* parent) {
  auto* label = new ElidedLine(parent);
  label->setObjectName(objectName);
  label->setFont(font);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// The cast is unchecked, so the label must come from makeLabel().
void setElided(QLabel* label, const QString& text, bool rich = false) {
  static_cast<ElidedLine*>(label)->setFullText(text, rich);
}

// The parent owns the button. A widget that gets a new parent starts out hidden, so a button made
// while the bar is already on screen needs a show(), as in rebuildActions().
VaultActionButton* barButton(const QString& objectName, VaultGlyph glyph, const QString& label,
                             std::function<void()> press, QWidget* parent) {
  VaultActionButton* button = makeBarButton(std::move(glyph), label, std::move(press));
  button->setObjectName(objectName);
  button->setParent(parent);
  button->setFixedSize(kBarButton, kBarButton);
  barIconOf(button)->setBoxSize(kBarButton);
  return button;
}

// Leaves the button without an action when it is not enabled or press is empty. Otherwise press is
// wrapped to return a finished future, the form the button's action has, so work that press spawns
// is not awaited by the button.
void setEnabledAction(VaultActionButton* button, bool enabled, std::function<void()> press) {
  if (enabled && press)
    button->setAction([press = std::move(press)] {
      press();
      return engine::makeReadyFuture();
    });
  else
    button->setAction({});
}

// The shown items whose ids are selected, in list order.
std::vector<VaultItem> selectedShownItems(GalleryCommands& commands) {
  const auto& selected = commands.selection().model().selected();
  std::vector<VaultItem> out;
  const VaultItemList shown = commands.level().state().shownItems;
  // No list gives an empty result. Selected ids that are not in the shown list are passed over as
  // well, so the result can be shorter than the selection.
  if (!shown) return out;
  for (const VaultItem& item : *shown)
    if (selected.contains(item.id)) out.push_back(item);
  return out;
}

// One folder, image or video is enough. A folder counts by itself, without a look at its contents,
// and an empty list gives false.
bool redactableItems(const std::vector<VaultItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const VaultItem& item) {
    return item.isFolder || isImageFileName(item.name) || isVideoFileName(item.name);
  });
}

}  // namespace

// ---- Pure pieces ----------------------------------------------------------------------------------------

bool compactGalleryToolbar(double availableWidth, double scale) { return availableWidth < 150 * scale + 320; }

// Finds the earliest and latest time among the items from first to last, so the list need not be
// sorted by date. Gives nullopt when there are no items, no usable time or no formatted text, and
// scrollCaptionText() then shows the item count.
std::optional<QString> galleryDateRangeText(const std::vector<VaultItem>& items, qint64 first, qint64 last,
                                            bool photoTimeUseOrigin, bool fileTimeUseOrigin, const QString& tag) {
  if (items.empty()) return std::nullopt;
  // The range may be older than the list, so it is clamped into it, and last never falls below
  // first. With 10 items, -2 to 25 becomes 0 to 9, and 12 to 15 becomes 9 to 9.
  first = std::clamp<qint64>(first, 0, qint64(items.size()) - 1);
  last = std::clamp<qint64>(last, first, qint64(items.size()) - 1);
  std::optional<qint64> lo, hi;
  for (qint64 i = first; i <= last; ++i) {
    const qint64 ms = effectiveTimeMs(items[std::size_t(i)], photoTimeUseOrigin, fileTimeUseOrigin);
    // Zero and negative times count as unknown; letting them in would pull the start of the range
    // to 1970 or before.
    if (ms <= 0) continue;
    // value_or(ms) seeds both ends with the first usable time, so no artificial start value can
    // end up in the result.
    lo = std::min(lo.value_or(ms), ms);
    hi = std::max(hi.value_or(ms), ms);
  }
  if (!lo) return std::nullopt;
  // Calendar dates in local time are compared, not milliseconds, so two photos from the morning
  // and evening of one day count as the same day.
  const QDate a = QDateTime::fromMSecsSinceEpoch(*lo).date();
  const QDate b = QDateTime::fromMSecsSinceEpoch(*hi).date();
  // The skeleton names the fields to show; their order and punctuation follow the language tag.
  const auto as = [&tag](const char* skeleton, qint64 ms) {
    return l10n::dateBySkeleton(tag, QString::fromLatin1(skeleton), ms);
  };
  const QString dash = QStringLiteral(" \u2013 ");
  QString text;
  // Parts that both ends share are written once. In English this gives "May 3, 2024" for one day,
  // "May 3, 2024 – 9" within a month, "March 2024 – June" within a year and "2023 – 2024" across
  // years.
  if (a == b)
    text = as("yMMMMd", *lo);
  else if (a.year() == b.year() && a.month() == b.month())
    text = as("yMMMMd", *lo) + dash + as("d", *hi);
  else if (a.year() == b.year())
    text = as("yMMMM", *lo) + dash + as("MMMM", *hi);
  else
    text = as("y", *lo) + dash + as("y", *hi);
  // An empty first part leaves the text empty or starting with the dash. That counts as no range,
  // so a broken caption is not shown.
  if (text.startsWith(dash) || text.isEmpty()) return std::nullopt;
  return text;
}

// Remembers the last request and its answer. The caption is refreshed whenever the visible range
// changes, and a repeated request then need not walk the items again. The list is part of the
// comparison, because the same range over another list can have other dates.
std::optional<QString> GalleryDateRangeMemo::text(const VaultItemList& list, qint64 first, qint64 last,
                                                  bool photoTimeUseOrigin, bool fileTimeUseOrigin, const QString& tag) {
  auto key = std::make_tuple(first, last, photoTimeUseOrigin, fileTimeUseOrigin, tag);
  // The test for a held list comes first, so a request without a list is never a hit; it is
  // answered below with nullopt. A remembered nullopt does count as a hit.
  if (list_ && list_ == list && key_ == key) return text_;
  list_ = list;
  key_ = std::move(key);
  text_ = list ? galleryDateRangeText(*list, first, last, photoTimeUseOrigin, fileTimeUseOrigin, tag) : std::nullopt;
  return text_;
}

// Shows the dates of the visible items while the user is inside the list, and the item count at
// the bottom or whenever dates cannot be given. The memo is optional; without one the dates are
// computed afresh.
QString scrollCaptionText(GalleryCommands& commands, const GalleryVisibleRange& range, GalleryDateRangeMemo* memo) {
  GalleryScreen& level = commands.level();
  const qint64 count = std::max<qint64>(0, level.catalogLength());
  // A failed load with nothing in the catalog gives no caption, since a count of zero would claim
  // that the level is empty.
  if (level.viewModeLoadFailed() && count == 0) return {};
  const QString countText = texts().itemsCount(int(count));
  const VaultItemList shown = level.state().shownItems;
  if (range.atBottom || !range.first || !range.last || !shown || shown->empty() || level.usingPagedTimeline())
    return countText;
  const SettingsController* settings = settingsOf(&level);
  const bool photoOrigin = settings && settings->photoTimeUseOrigin();
  const bool fileOrigin = settings && settings->fileTimeUseOrigin();
  // The two ends may come in either order. They are sorted before the lookup, because
  // galleryDateRangeText() expects first not to exceed last, and both orders then share one memo
  // entry.
  const qint64 first = std::min(*range.first, *range.last);
  const qint64 last = std::max(*range.first, *range.last);
  GalleryDateRangeMemo once;
  const std::optional<QString> dates =
      (memo ? *memo : once).text(shown, first, last, photoOrigin, fileOrigin, languageTag());
  return dates.value_or(countText);
}

// The actions that stand as buttons of their own in the wide bar and move into the view options
// menu in the compact one. An empty level has none of them, as there is nothing to map or select.
std::vector<VaultSheetAction> galleryExtraActions(GalleryCommands& commands) {
  GalleryScreen& level = commands.level();
  std::vector<VaultSheetAction> out;
  if (level.catalogLength() <= 0) return out;
  const QPointer<GalleryScreen> self(&level);
  const AppLocalizations& t = texts();
  if (level.mode() == GalleryMode::media && galleryCommandHooks().openMap) {
    out.push_back({.icon = glyphs::location(), .label = t.mapTitle(), .onTap = [self] {
                     // The state is tested again on the tap, because the button or menu entry was
                     // built earlier and the level may since have been covered, searched or put
                     // into selection. The hook is read again for the same reason.
                     GalleryCommands* c = liveCommands(self);
                     const auto& open = galleryCommandHooks().openMap;
                     if (!c || !open || !levelInteractive(*c) || c->search().searching() || selectionToolbarActive(*c))
                       return;
                     spawnOn(*self, open(self->model()), "gallery.map");
                   }});
  }
  out.push_back({.icon = galleryGlyphs::checkCircle(), .label = t.select(), .onTap = [self] {
                   if (GalleryCommands* c = liveCommands(self)) c->selection().enterSelectMode();
                 }});
  return out;
}

// Builds the view options menu in a fixed order: extras, view modes, hidden items, paste, sorting,
// refresh. Refresh is added without a condition, so the list is never empty before it is
// normalised. The clipboard answer comes from the caller, since asking for it is asynchronous and
// this function is not.
std::vector<VaultSheetAction> viewOptionsEntries(GalleryCommands& commands, std::vector<VaultSheetAction> extras,
                                                 bool clipboardHasMedia) {
  GalleryScreen& level = commands.level();
  const AppLocalizations& t = texts();
  const QPointer<GalleryScreen> self(&level);
  const bool hasItems = level.catalogLength() > 0;
  const ViewMode current = level.browseViewMode();
  std::vector<VaultSheetAction> entries = std::move(extras);
  if (!entries.empty()) entries.push_back(VaultSheetAction::separator());
  // Tells Paste and Refresh whether a group stands before them and a separator is needed. The
  // extras do not set it, because they have already added their own separator and a second one
  // would follow it directly.
  bool grouped = false;
  if (hasItems) {
    grouped = true;
    entries.push_back(VaultSheetAction::header(t.viewGroup() + QStringLiteral(" · ") + viewModeName(t, current)));
    std::vector<ViewMode> modes{ViewMode::grid, ViewMode::list};
    // The timeline is offered at the root alone and stands first there; deeper levels choose
    // between grid and list.
    if (level.isRoot()) modes.insert(modes.begin(), ViewMode::timeline);
    for (ViewMode mode : modes) {
      const bool chosen = mode == current;
      entries.push_back({.icon = chosen ? glyphs::check() : viewModeGlyph(mode),
                         .label = viewModeName(t, mode),
                         .selected = chosen,
                         .onTap = [self, mode] {
                           if (liveCommands(self)) spawnOn(*self, self->setViewMode(mode), "gallery.viewMode");
                         }});
    }
    // The list has no tiles to size, so the entry is left out there.
    if (current != ViewMode::list)
      entries.push_back({.icon = glyphs::sliders(), .label = t.thumbnailSize(), .onTap = [self] {
                           if (liveCommands(self)) spawnOn(*self, self->showTileSize(), "gallery.tileSize");
                         }});
  }
  SettingsController* settings = settingsOf(&level);
  if (settings && settings->showHiddenEntry()) {
    if (hasItems) entries.push_back(VaultSheetAction::separator());
    grouped = true;
    entries.push_back(VaultSheetAction::header(t.hiddenItems()));
    const HiddenVisibility visibility = level.state().hiddenVisibility;
    // Makes one tap handler per choice. Each handler copies the pointer and its value, because it
    // outlives this function together with the menu.
    const auto choose = [self](HiddenVisibility chosen) {
      return [self, chosen] {
        if (GalleryCommands* c = liveCommands(self))
          spawnOn(*self, c->hiddenView().setHiddenVisibility(chosen), "gallery.hiddenVisibility");
      };
    };
    // With any other visibility than these two, neither entry is checked.
    const bool include = visibility == HiddenVisibility::include;
    const bool only = visibility == HiddenVisibility::only;
    entries.push_back({.icon = include ? glyphs::check() : glyphs::eye(),
                       .label = t.showHiddenFiles(),
                       .selected = include,
                       .onTap = choose(HiddenVisibility::include)});
    entries.push_back({.icon = only ? glyphs::check() : galleryGlyphs::filter(),
                       .label = t.showOnlyHiddenFiles(),
                       .selected = only,
                       .onTap = choose(HiddenVisibility::only)});
  }
  if (clipboardHasMedia && galleryCommandHooks().pasteFromSystemClipboard) {
    if (grouped) entries.push_back(VaultSheetAction::separator());
    grouped = true;
    entries.push_back({.icon = galleryGlyphs::clipboard(), .label = t.paste(), .onTap = [self] {
                         const auto& paste = galleryCommandHooks().pasteFromSystemClipboard;
                         if (liveCommands(self) && paste)
                           spawnOn(*self, paste(self->model()), "gallery.pasteClipboard");
                       }});
  }
  // Sorting is left out in the timeline, and also while an earlier sort choice is still pending,
  // so that a second one cannot be started from here on top of it.
  if (hasItems && current != ViewMode::timeline && !level.pendingSortField()) {
    std::vector<VaultSheetAction> sorts = level.sortActions(true);
    if (!sorts.empty()) {
      grouped = true;
      entries.push_back(VaultSheetAction::separator());
      entries.push_back(VaultSheetAction::header(t.sortBy()));
      for (VaultSheetAction& sort : sorts) entries.push_back(std::move(sort));
    }
  }
  if (grouped) entries.push_back(VaultSheetAction::separator());
  entries.push_back({.icon = glyphs::refresh(), .label = t.refresh(), .onTap = [self] {
                       if (liveCommands(self)) spawnOn(*self, self->refresh(), "gallery.refresh");
                     }});
  return normalizeActionGroups(entries);
}

// Collects creation, sorting and view entries separately and joins them afterwards, so separators
// appear just between groups that have entries.
std::vector<VaultSheetAction> backgroundMenuEntries(GalleryCommands& commands) {
  GalleryScreen& level = commands.level();
  const AppLocalizations& t = texts();
  const QPointer<GalleryScreen> self(&level);
  const bool hasItems = level.catalogLength() > 0;
  // The creation entries (with Paste while something can be pasted).
  std::vector<VaultSheetAction> create = commands.folders().creationActions();
  std::vector<VaultSheetAction> sort;
  // Sorting needs items, and is left out where the timeline or a search decides what is listed.
  if (hasItems && !level.timelineNoCtx() && !commands.search().searchMode()) sort = level.sortActions(false);
  std::vector<VaultSheetAction> view;
  // The switch is not offered over the file search list or while an earlier switch is still
  // running.
  if (!commands.search().usesFileSearchList() && !level.state().viewModeSwitching) {
    // The direction is fixed when the menu is built, so the icon and the result agree. From the
    // list it goes to the grid; from the grid and also from the timeline it goes to the list.
    const bool list = level.browseViewMode() == ViewMode::list;
    view.push_back({.icon = list ? galleryGlyphs::gridView() : galleryGlyphs::listView(),
                    .label = t.switchView(),
                    .onTap = [self, list] {
                      if (liveCommands(self))
                        spawnOn(*self, self->setViewMode(list ? ViewMode::grid : ViewMode::list), "gallery.viewMode");
                    }});
    view.push_back(VaultSheetAction::separator());
  }
  if (hasItems)
    view.push_back({.icon = galleryGlyphs::checkSquare(), .label = t.select(), .onTap = [self] {
                      if (GalleryCommands* c = liveCommands(self)) c->selection().enterSelectMode();
                    }});
  view.push_back({.icon = glyphs::refresh(), .label = t.refresh(), .onTap = [self] {
                    if (liveCommands(self)) spawnOn(*self, self->refresh(), "gallery.refresh");
                  }});
  std::vector<VaultSheetAction> entries = std::move(create);
  if (!sort.empty()) {
    if (!entries.empty()) entries.push_back(VaultSheetAction::separator());
    for (VaultSheetAction& entry : sort) entries.push_back(std::move(entry));
  }
  // The view group holds at least Refresh, so this separator is never the last entry.
  if (!entries.empty()) entries.push_back(VaultSheetAction::separator());
  for (VaultSheetAction& entry : view) entries.push_back(std::move(entry));
  return normalizeActionGroups(entries);
}

namespace {

// Both parameters are taken by value, so they live in the coroutine frame across the awaits. The
// level is held weakly, because it may be closed while a rename is finishing or the menu is open.
QCoro::Task<> runBackgroundMenu(QPointer<GalleryScreen> self, QPoint globalPosition) {
  GalleryCommands* c = liveCommands(self);
  if (!c) co_return;
  if (self->mode() == GalleryMode::files) {
    // In files mode this click takes a new serial and clears the remembered click before the menu
    // opens. The serial is then handed to finishRenameForClick(), whose answer tells whether this
    // click may go on.
    c->selection().bumpClickSerial();
    const int serial = c->selection().clickSerial();
    c->selection().clearMacClick();
    // A rename in progress is finished before the menu is built, so the entries reflect the state
    // after it. The menu stays closed if the rename reports that this click is no longer current.
    if (c->rename().renamingId()) {
      const auto finishing = c->selection().finishRenameForClick(serial);
      const bool current = co_await finishing;
      if (!current) co_return;
    }
  }
  // The rename may have taken a while, so the commands are looked up again and the level must
  // still be visible before a menu is placed over it.
  c = liveCommands(self);
  if (!c || !self->isVisible()) co_return;
  const std::vector<VaultSheetAction> entries = backgroundMenuEntries(*c);
  if (entries.empty()) co_return;
  const auto shown = showFrostedMenuAt(self, globalPosition, entries);
  co_await shown;
  // After the frame the focus goes back where the user was.
  QMetaObject::invokeMethod(
      self.data(),
      [self] {
        // This runs on a later turn of the event loop, so the level is looked up again. A rename
        // begun from the menu keeps the focus in its own editor.
        GalleryCommands* c = liveCommands(self);
        if (!c || !levelInteractive(*c) || c->rename().renamingId()) return;
        // During a search the focus returns to the search field so that typing can go on; once
        // items are being selected the level needs the keys, even within a search.
        if (!c->search().searching() || c->selection().model().selectMode())
          self->requestKeyboardFocus();
        else
          c->search().focusSearchField();
      },
      Qt::QueuedConnection);
}

}  // namespace

// Hands over a weak pointer to the level and not the commands reference, which could dangle while
// the menu is open. The position is in screen coordinates.
engine::Future<void> showBackgroundMenu(GalleryCommands& commands, QPoint globalPosition) {
  return engine::toFuture(runBackgroundMenu(QPointer<GalleryScreen>(&commands.level()), globalPosition));
}

QString selectionBarTitle(GalleryCommands& commands) {
  const LevelSelection& model = commands.selection().model();
  // loadingAll() is called through a cast because the model is held as const here; its result is
  // merely tested for null.
  if (const PendingSelectAll* loading = const_cast<LevelSelection&>(model).loadingAll()) {
    (void)loading;
    // Until a progress value is known the title shows 0 percent, which covers both a missing wait
    // and a wait without a value. A progress of 0.42 reads as 42 percent.
    const double progress = model.selectionWait() ? model.selectionWait()->progress.value_or(0) : 0;
    return texts().selectingAllProgress(percentText(progress));
  }
  // Counts the selected ids, including those that a filter keeps out of the shown list.
  return texts().selectedCount(int(model.selected().size()));
}

// ---- The bars' container ------------------------------------------------------------------------------

GalleryAppBars::GalleryAppBars(GalleryCommands& commands, QWidget* parent) : QWidget(parent), commands_(commands) {
  setObjectName(QStringLiteral("galleryAppBars"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  normal_ = new GalleryNormalBar(commands, this);
  selection_ = new GallerySelectionBar(commands, this);
  stack_->addWidget(normal_);
  stack_->addWidget(selection_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Passing this as the context ends the connection with the bars, so a later language change
  // cannot reach a deleted widget.
  if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { refresh(); });
  refresh();
}

GalleryAppBars::~GalleryAppBars() = default;

// Takes the first bar it is given and ignores null and later ones. The layout makes the bar a
// child of this widget. The refresh shows it at once if a search is already running.
void GalleryAppBars::setSearchBar(QWidget* bar) {
  if (!bar || search_) return;
  search_ = bar;
  stack_->addWidget(bar);
  refresh();
}

QWidget* GalleryAppBars::current() const { return stack_->currentWidget(); }

void GalleryAppBars::refresh() {
  if (commands_.level().isDisposed()) return;
  // An active selection toolbar stands in for the search bar too.
  QWidget* wanted = normal_;
  // The selection comes before the search, and a search without a search bar falls back to the
  // normal bar.
  if (selectionToolbarActive(commands_))
    wanted = selection_;
  else if (commands_.search().searching() && search_)
    wanted = search_;
  // Just the bar about to be shown is refreshed, and before the switch, so it does not appear with
  // old contents. The other one may be out of date until it is wanted again.
  if (wanted == selection_) selection_->refresh();
  if (wanted == normal_) normal_->refresh();
  if (stack_->currentWidget() != wanted) {
    // Must be read before the switch, because hiding the old bar takes the focus from its buttons.
    // The focus then goes to the level, so the keyboard keeps working after, say, Cancel was
    // pressed by key.
    const bool hadFocus = stack_->currentWidget() && stack_->currentWidget()->isAncestorOf(focusWidget());
    stack_->setCurrentWidget(wanted);
    if (hadFocus) commands_.level().requestKeyboardFocus();
  }
  // The normal and the selection bar keep one height, so the content does not jump between them.
  const int barHeight = std::max(normal_->sizeHint().height(), selection_->sizeHint().height());
  // The search bar has its own height. For the other two the larger hint is used, whichever of
  // them is shown.
  setFixedHeight(wanted == search_ ? wanted->sizeHint().height() : barHeight);
}

// ---- The normal bar -----------------------------------------------------------------------------------

GalleryNormalBar::GalleryNormalBar(GalleryCommands& commands, QWidget* parent) : QWidget(parent), commands_(commands) {
  setObjectName(QStringLiteral("galleryAppBar"));
  GalleryScreen& level = commands.level();
  const AppLocalizations& t = texts();
  const QPointer<GalleryScreen> self(&level);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, kit::kAppBarActionsPaddingRight, 8);
  row->setSpacing(6);
  if (!level.isRoot()) {
    back_ = barButton(
        QStringLiteral("galleryBack"), glyphs::arrowBack(), t.back(),
        [self] {
          GalleryCommands* c = liveCommands(self);
          if (!c || c->rename().renamingId()) return;
          // The path has one entry per folder below the root, so one less is the parent: three
          // folders deep goes to depth 2, and one folder deep goes to 0.
          c->folders().goToFolderDepth(int(self->folderPath().size()) - 1);
        },
        this);
    row->addWidget(back_);
  } else {
    row->addSpacing(12);
  }

  auto* heading = new QVBoxLayout;
  heading->setSpacing(0);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  title_ = makeLabel(QStringLiteral("galleryTitle"), titleFont(), this);
  titleRow->addWidget(title_, 0);
  if (level.isRoot()) {
    // The badge gets a function and not a widget, so it finds the body that is current when it
    // asks, and null once the level has gone.
    badge_ = new GallerySyncBadge([self]() -> QWidget* { return self ? self->currentBody() : nullptr; }, this);
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
  }
  titleRow->addStretch(1);
  heading->addLayout(titleRow);
  caption_ = makeLabel(QStringLiteral("galleryCaption"), captionFont(), this);
  heading->addWidget(caption_);
  row->addLayout(heading, 1);

  // Stays empty here. rebuildActions() fills it and is the one place that decides the order of the
  // buttons; those created below are merely owned by the bar until then.
  actions_ = new QHBoxLayout;
  actions_->setSpacing(2);
  row->addLayout(actions_);

  stop_ = barButton(
      QStringLiteral("galleryImportStop"), galleryGlyphs::stopCircle(), t.importStop(), [this] { stopImport(); }, this);
  map_ = nullptr;
  select_ = nullptr;
  viewOptions_ = barButton(QStringLiteral("galleryViewOptions"), galleryGlyphs::more(), t.viewGroup(), {}, this);
  // The action returns the menu's own future, so it lasts as long as the menu does. A press passed
  // to barButton() takes no future back, which is why it is left empty above.
  viewOptions_->setAction([this] { return openViewOptions(); });
  create_ = barButton(QStringLiteral("galleryFab"), glyphs::add(), t.create(), {}, this);
  create_->setAction([self, this] {
    GalleryCommands* c = liveCommands(self);
    return c ? c->folders().showCreateMenu(create_) : engine::makeReadyFuture();
  });
  barIconOf(create_)->setIconColor(P::onBrass());
  barIconOf(create_)->installEventFilter(this);  // its focus ring is drawn with its fill
  // The gap is a widget and not layout spacing, so it can be hidden together with the search
  // button.
  searchGap_ = new QWidget(this);
  searchGap_->setFixedWidth(8);
  search_ = barButton(
      QStringLiteral("gallerySearchButton"), galleryGlyphs::search(), t.search(),
      [self] {
        if (GalleryCommands* c = liveCommands(self)) c->search().enterSearch();
      },
      this);

  // The caption and the stop button follow their notifiers.
  const auto follow = [this](const auto&) { refreshCaption(); };
  subs_.push_back(appProgress().listen(follow));
  subs_.push_back(appProgressLabel().listen(follow));
  subs_.push_back(appProgressMode().listen(follow));
  subs_.push_back(appImporting().listen(follow));
  subs_.push_back(AppBusyState::instance().activeImport().listen(follow));
  // This one can fire often during scrolling, so refreshCaption() has to stay cheap; the date memo
  // serves that.
  subs_.push_back(level.scrollListener().visibleRange().listen(follow));
  subs_.push_back(P::listen([this] {
    barIconOf(create_)->setIconColor(P::onBrass());
    update();
  }));
  // Comes last, because it touches the labels, the buttons and the layout created above.
  refresh();
}

GalleryNormalBar::~GalleryNormalBar() = default;

QString GalleryNormalBar::title() const {
  GalleryScreen& level = commands_.level();
  // Below the root the last folder of the path names the level, so the path must not be empty
  // there.
  if (!level.isRoot()) return level.folderPath().back().name;
  return level.mode() == GalleryMode::media ? texts().tabPhotos() : texts().tabFiles();
}

// Reads the full text, also when the label on screen is cut with an ellipsis.
QString GalleryNormalBar::caption() const { return static_cast<ElidedLine*>(caption_)->fullText(); }

void GalleryNormalBar::refresh() {
  const AppLocalizations& t = texts();
  // The fixed labels follow the language.
  for (auto [button, label] :
       {std::pair(stop_, t.importStop()), std::pair(create_, t.create()), std::pair(search_, t.search())}) {
    button->setLabel(label);
    button->setTooltip(label);
  }
  // The back button is missing at the root, so it is handled apart from the buttons that exist at
  // each level.
  if (auto* back = static_cast<VaultActionButton*>(back_)) {
    back->setLabel(t.back());
    back->setTooltip(t.back());
  }
  title_->setFont(titleFont());
  caption_->setFont(captionFont());
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, P::text());
  title_->setPalette(palette);
  palette.setColor(QPalette::WindowText, P::mist());
  caption_->setPalette(palette);
  const QString text = title();
  setElided(title_, text);
  if (badge_) {
    badge_->setVisible(syncBadgeApplies(commands_.level().isRoot()));
    badge_->refresh();
  }
  // The order matters: the rebuild puts the stop button back into the layout without deciding
  // whether it shows, and refreshCaption() then sets its visibility and action.
  rebuildActions();
  refreshCaption();
}

// Picks the caption by priority: a running operation first, then the selection count in files
// mode, then the dates or item count of the scroll position. It runs on its own for the notifiers,
// without rebuilding the buttons.
void GalleryNormalBar::refreshCaption() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) return;
  const AppLocalizations& t = texts();
  QString plain;
  bool boldPercent = false;
  const QString label = appProgressLabel().value();
  const LevelSelection& model = commands_.selection().model();
  if (shouldShowAppProgress(appImporting().value(), label, level.mode(), appProgressMode().value())) {
    plain = label;
    const double fraction = appProgress().value();
    // No percentage is shown until there is some progress. A fraction of 0.426 adds "43%", and the
    // two spaces before it mark where ElidedLine starts the bold part.
    if (fraction > 0) {
      plain += QStringLiteral("  ") + QString::number(std::lround(fraction * 100)) + QLatin1Char('%');
      boldPercent = true;
    }
  } else if (level.mode() == GalleryMode::files && !model.selected().isEmpty()) {
    plain = t.selectedCount(int(model.selected().size()));
  } else {
    plain = scrollCaptionText(commands_, level.scrollListener().visibleRange().value(), &dateRange_);
  }
  setElided(caption_, plain, boldPercent);
  // The stop button follows the running import.
  const auto run = AppBusyState::instance().activeImport().value();
  stop_->setVisible(run != nullptr);
  // The stopped run is held weakly, so remembering it does not keep a finished import alive. The
  // button stays visible without an action while that run winds down, and a new run gets a working
  // button again.
  const bool stopped = run && !stoppedImport_.expired() && stoppedImport_.lock() == run;
  setEnabledAction(stop_, run && !stopped, [this] { stopImport(); });
}

void GalleryNormalBar::stopImport() {
  const auto run = AppBusyState::instance().activeImport().value();
  // A second request for the same run is ignored, so stop() is called once per run from this bar.
  if (!run || (!stoppedImport_.expired() && stoppedImport_.lock() == run)) return;
  // Noted before stop() and the new label, because the label's listeners call refreshCaption(),
  // which must already see this run as stopped and take the action off the button.
  stoppedImport_ = run;
  run->stop();
  appProgressLabel().setValue(texts().importStopping());
  refreshCaption();
}

// Lists the buttons in layout order. isHidden() tells whether a button itself is hidden, so the
// result also holds while the whole bar is off screen, where isVisible() would be false for each
// of them.
std::vector<QWidget*> GalleryNormalBar::actionButtons() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < actions_->count(); ++i)
    if (QWidget* widget = actions_->itemAt(i)->widget(); widget && !widget->isHidden() && widget != searchGap_)
      out.push_back(widget);
  return out;
}

void GalleryNormalBar::rebuildActions() {
  GalleryScreen& level = commands_.level();
  const AppLocalizations& t = texts();
  // Before the first layout the width is 0, and 1000 stands in so that the bar starts in its wide
  // form. The limit grows with the text: below 470 pixels the bar is compact at scale 1, below 545
  // at scale 1.5.
  compact_ = compactGalleryToolbar(width() > 0 ? width() : 1000, textScale());
  const bool hasItems = level.catalogLength() > 0;
  const std::vector<VaultSheetAction> extras = galleryExtraActions(commands_);

  while (actions_->count() > 0) actions_->takeAt(0);
  // Map and select are made anew on each rebuild, while the other buttons are kept and just added
  // again. The pointers are reset, because the compact form and an empty level make none.
  delete map_;
  delete select_;
  map_ = nullptr;
  select_ = nullptr;
  actions_->addWidget(stop_);
  if (!compact_) {
    for (const VaultSheetAction& extra : extras) {
      // The two kinds of extra are told apart by label, so galleryExtraActions() must use the same
      // text and offer nothing beyond map and select; a third kind would be taken for select.
      const bool isMap = extra.label == t.mapTitle();
      VaultActionButton* button = barButton(isMap ? QStringLiteral("galleryMap") : QStringLiteral("gallerySelect"),
                                            extra.icon, extra.label, extra.onTap, this);
      (isMap ? map_ : select_) = button;
      actions_->addWidget(button);
    }
  }
  // The view options: the current mode's icon in the wide form of a level with items.
  const bool modeIcon = hasItems && !compact_;
  barIconOf(viewOptions_)->setGlyph(modeIcon ? viewModeGlyph(level.browseViewMode()) : galleryGlyphs::more());
  viewOptions_->setLabel(modeIcon ? t.viewGroup() : showMenuLabel());
  viewOptions_->setTooltip(modeIcon ? t.viewGroup() : showMenuLabel());
  // A running view mode switch or a pending sort keeps the button busy and spinning. When it ends,
  // another refresh is needed to clear this.
  const bool saving = level.state().viewModeSwitching || level.pendingSortField().has_value();
  viewOptions_->setBusy(saving);
  barIconOf(viewOptions_)->setSpinning(saving);
  actions_->addWidget(viewOptions_);
  actions_->addWidget(create_);
  searchGap_->setVisible(hasItems);
  search_->setVisible(hasItems);
  actions_->addWidget(searchGap_);
  actions_->addWidget(search_);
  for (QWidget* w : {static_cast<QWidget*>(viewOptions_), static_cast<QWidget*>(create_)}) w->show();
  // Just created, these are still hidden. Showing them here also makes isHidden() false at once,
  // which actionButtons() goes by.
  if (map_) map_->show();
  if (select_) select_->show();
}

engine::Future<void> GalleryNormalBar::openViewOptions() { return engine::toFuture(runViewOptions()); }

QCoro::Task<> GalleryNormalBar::runViewOptions() {
  GalleryScreen& level = commands_.level();
  const QPointer<GalleryScreen> self(&level);
  const QPointer<VaultActionButton> button(viewOptions_);
  // The conditions for opening the menu, tested on the press and again after the clipboard was
  // asked, since a search or selection can start meanwhile. The pointers are copied in, so the
  // test itself needs nothing of the bar.
  const auto allowed = [self, button] {
    GalleryCommands* c = liveCommands(self);
    return c && button && button->isVisible() && levelInteractive(*c) && !c->search().searching() &&
           !selectionToolbarActive(*c);
  };
  if (!allowed()) co_return;
  bool hasMedia = false;
  // The hook is optional, and a failure counts as no media, so a clipboard that cannot be read
  // costs the Paste entry but not the menu.
  if (const auto& probe = galleryCommandHooks().systemClipboardHasMedia) {
    try {
      const auto asked = probe();
      hasMedia = co_await asked;
    } catch (...) {
      hasMedia = false;
    }
    if (!allowed()) co_return;
  }
  // Cannot be null here: allowed() has just found the commands and nothing was awaited since.
  GalleryCommands* c = liveCommands(self);
  // In the wide form the extras already stand in the bar as buttons, so the menu takes them in the
  // compact form alone.
  std::vector<VaultSheetAction> extras =
      compactGalleryToolbar(width(), textScale()) ? galleryExtraActions(*c) : std::vector<VaultSheetAction>{};
  const std::vector<VaultSheetAction> entries = viewOptionsEntries(*c, std::move(extras), hasMedia);
  const auto shown = showFrostedMenuFor(button, entries);
  co_await shown;
}

void GalleryNormalBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), P::ink());
  // The create button in the accent style: a filled rounded square behind its plus.
  if (create_ && create_->isVisible()) {
    // Children are painted over their parent, so this fill lies behind the icon. The inset of 4
    // turns the 40 pixel button into a square of 32.
    const QRect box = create_->geometry().adjusted(4, 4, -4, -4);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(P::accent());
    p.drawRoundedRect(QRectF(box), 10, 10);
    // The focus layer of an icon button would vanish in the fill: a ring around it shows the keyboard.
    if (barIconOf(create_)->hasFocus()) kitpaint::paintFocusRing(p, QRectF(create_->geometry()), 13);
  }
}

// The bar paints the focus ring of the create button, so it must repaint itself when the icon
// gains or loses the focus. The event is passed on, and the icon still handles it.
bool GalleryNormalBar::eventFilter(QObject* watched, QEvent* event) {
  if (create_ && watched == barIconOf(create_) &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    update();
  return QWidget::eventFilter(watched, event);
}

void GalleryNormalBar::resizeEvent(QResizeEvent*) {
  // Rebuilds just when the width crosses the limit, because a rebuild deletes and recreates
  // buttons and a resize delivers many of these events.
  if (compactGalleryToolbar(width(), textScale()) != compact_) rebuildActions();
}

// ---- The selection bar --------------------------------------------------------------------------------

GallerySelectionBar::GallerySelectionBar(GalleryCommands& commands, QWidget* parent)
    : QWidget(parent), commands_(commands) {
  setObjectName(QStringLiteral("gallerySelectionBar"));
  const AppLocalizations& t = texts();
  const QPointer<GalleryScreen> self(&commands.level());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, kit::kAppBarActionsPaddingRight, 8);
  row->setSpacing(2);
  cancel_ = barButton(
      QStringLiteral("gallerySelectionCancel"), glyphs::close(), t.cancel(), [this] { cancel(); }, this);
  row->addWidget(cancel_);
  title_ = makeLabel(QStringLiteral("gallerySelectionTitle"), baseFont(17 * textScale(), 600), this);
  row->addWidget(title_, 1);

  // Turns a function on the commands into a press handler that does nothing once the level has
  // gone. The function is copied into the handler, which lives as long as the button's action.
  const auto onSelection = [self](auto run) {
    return [self, run] {
      if (GalleryCommands* c = liveCommands(self)) run(*c);
    };
  };
  // The actions set here hold until refresh(), which replaces those of hide, toggle, share, move
  // and delete according to the selection.
  hide_ = barButton(QStringLiteral("gallerySelectionHide"), glyphs::eyeOff(), t.hideItems(),
                    onSelection([](GalleryCommands& c) {
                      const QStringList ids = c.selection().model().selected().toList();
                      spawnOn(c.level(), c.itemMenu().hideItems(ids, true), "gallery.hide");
                    }),
                    this);
  toggle_ = barButton(
      QStringLiteral("gallerySelectionToggleAll"), galleryGlyphs::emptySquare(), t.selectAll(), [this] { toggleAll(); },
      this);
  share_ = barButton(QStringLiteral("gallerySelectionShare"), glyphs::share(), t.share(),
                     onSelection([](GalleryCommands& c) { spawnOn(c.level(), c.itemMenu().shareSelected(), "share"); }),
                     this);
  // A secondary click and a long press both lead to the choice of how to share; a plain press
  // shares directly.
  barIconOf(share_)->onSecondary = [this](QPoint) { shareChoice(); };
  share_->setLongPressAction([this] { shareChoice(); });
  more_ = new VaultAsyncIconButton(galleryGlyphs::more(), showMenuLabel(), t.feedbackLoadFailed(), this);
  more_->setObjectName(QStringLiteral("gallerySelectionMore"));
  more_->setAction([this](QWidget* button) { return engine::toFuture(openMore(button)); });
  move_ =
      barButton(QStringLiteral("gallerySelectionMove"), glyphs::folder(), t.move(), onSelection([](GalleryCommands& c) {
                  const auto& moveTo = galleryCommandHooks().moveTo;
                  if (moveTo)
                    spawnOn(c.level(), moveTo(c.level().model(), c.selection().model().selected().toList()), "move");
                }),
                this);
  delete_ = barButton(
      QStringLiteral("gallerySelectionDelete"), glyphs::trash(), t.delete_(), onSelection([](GalleryCommands& c) {
        spawnOn(c.level(), c.deletes().softDelete(c.selection().model().selected().toList()), "gallery.delete");
      }),
      this);
  for (QWidget* w : {static_cast<QWidget*>(hide_), static_cast<QWidget*>(toggle_), static_cast<QWidget*>(share_),
                     static_cast<QWidget*>(more_), static_cast<QWidget*>(move_), static_cast<QWidget*>(delete_)})
    row->addWidget(w);
}

GallerySelectionBar::~GallerySelectionBar() = default;

// The paged timeline takes its count from the query, with 0 while there is none; the other views
// count the shown list.
qint64 GallerySelectionBar::total() const {
  GalleryScreen& level = commands_.level();
  if (level.usingPagedTimeline()) return level.state().pagedQuery ? level.state().pagedQuery->total() : 0;
  const VaultItemList shown = level.state().shownItems;
  return shown ? qint64(shown->size()) : 0;
}

// Compares counts and not ids. With 12 items, 12 selected ids give true; an empty level gives
// false although 0 equals 0, so its toggle reads as select all.
bool GallerySelectionBar::allSelected() const {
  const qint64 all = total();
  return all > 0 && qint64(commands_.selection().model().selected().size()) == all;
}

QString GallerySelectionBar::title() const { return static_cast<ElidedLine*>(title_)->fullText(); }

std::vector<QWidget*> GallerySelectionBar::actionButtons() const {
  std::vector<QWidget*> out;
  for (QWidget* w : {static_cast<QWidget*>(hide_), static_cast<QWidget*>(toggle_), static_cast<QWidget*>(share_),
                     static_cast<QWidget*>(more_), static_cast<QWidget*>(move_), static_cast<QWidget*>(delete_)})
    if (!w->isHidden()) out.push_back(w);
  return out;
}

void GallerySelectionBar::refresh() {
  GalleryScreen& level = commands_.level();
  if (level.isDisposed()) return;
  const AppLocalizations& t = texts();
  for (auto [button, label] :
       {std::pair(cancel_, t.cancel()), std::pair(hide_, t.hideItems()), std::pair(share_, t.share()),
        std::pair(move_, t.move()), std::pair(delete_, t.delete_())}) {
    button->setLabel(label);
    button->setTooltip(label);
  }
  more_->setFailureMessage(t.feedbackLoadFailed());
  LevelSelection& model = commands_.selection().model();
  compact_ = compactGalleryToolbar(width() > 0 ? width() : 1000, textScale());
  // Hide, move and delete leave the bar for the More menu when space is short, and also when
  // hidden items are included in the view or shown alone.
  const bool useMore = compact_ || level.state().hiddenVisibility != HiddenVisibility::exclude;
  const bool hasSelection = !model.selected().isEmpty();
  const bool all = allSelected();
  // While a select-all is loading, the six action buttons are hidden. Cancel and the title with
  // its progress remain.
  const bool loading = model.loadingAll() != nullptr;
  const qint64 count = total();

  // Compact: 17 points on at most two lines, the bar at least 56 high; wide: one centred line.
  title_->setFont(baseFont(17 * textScale(), 600));
  title_->setAlignment(compact_ ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
  static_cast<ElidedLine*>(title_)->setTwoLines(compact_);
  // At scale 1 the formula gives 52.2 and the floor of 56 wins; at 1.5 it gives 74.3, rounded up
  // to 75. The wide form sets 0 and so drops the minimum again.
  setMinimumHeight(compact_ ? int(std::ceil(std::max(56.0, 17 * textScale() * 2.6 + 8))) : 0);
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, P::text());
  title_->setPalette(palette);
  setElided(title_, selectionBarTitle(commands_));

  hide_->setVisible(!loading && !useMore);
  // The selection is read when the button is pressed and not captured here, so the action works on
  // what is selected then. The same holds for move and delete below.
  setEnabledAction(hide_, hasSelection, [self = QPointer<GalleryScreen>(&level)] {
    if (GalleryCommands* c = liveCommands(self))
      spawnOn(*self, c->itemMenu().hideItems(c->selection().model().selected().toList(), true), "gallery.hide");
  });

  toggle_->setVisible(!loading && !compact_);
  const QString toggleLabel = all ? t.deselectAll() : t.selectAll();
  toggle_->setLabel(toggleLabel);
  toggle_->setTooltip(toggleLabel);
  toggle_->setActive(all ? std::optional<bool>(true) : std::nullopt);
  barIconOf(toggle_)->setGlyph(all ? galleryGlyphs::checkSquareFilled() : galleryGlyphs::emptySquare());
  barIconOf(toggle_)->setIconColor(all ? P::brass() : QColor());
  setEnabledAction(toggle_, count > 0, [this] { toggleAll(); });

  // Share: busy while a share of the level runs; the corner badge and the hint when a redacted share applies.
  const auto& shareBusy = galleryCommandHooks().shareBusy;
  // Without the hook the level never counts as busy. While a share is running the button loses its
  // action, so a second one cannot be started from it.
  const bool busy = shareBusy && shareBusy(level.model());
  const bool shareEnabled = hasSelection && !busy && galleryCommandHooks().shareItems;
  share_->setVisible(!loading);
  share_->setBusy(busy);
  barIconOf(share_)->setSpinning(busy);
  setEnabledAction(share_, shareEnabled, [self = QPointer<GalleryScreen>(&level)] {
    if (GalleryCommands* c = liveCommands(self)) spawnOn(*self, c->itemMenu().shareSelected(), "gallery.share");
  });
  // In media mode the items need no look. In files mode at least one selected and shown item must
  // be a folder, an image or a video.
  const bool redactable =
      shareEnabled && (level.mode() == GalleryMode::media || redactableItems(selectedShownItems(commands_)));
  barIconOf(share_)->setCornerBadge(redactable);
  // The hint is asked for once per bar. GalleryAppBars refreshes this bar before showing it, so at
  // that first refresh the button is not visible yet and the hint waits for a later one.
  if (redactable && !hintShown_ && share_->isVisible()) {
    if (SettingsController* settings = settingsOf(&level)) {
      // Set just when settings were found, so a level without them tries again at the next
      // refresh.
      hintShown_ = true;
      const QPointer<VaultActionButton> anchor(share_);
      maybeCoachHint(
          *settings, QStringLiteral("shareRedactV2"), [anchor]() -> QWidget* { return anchor.data(); },
          t.hintRightClickShareRedact(), false, [anchor] { return anchor && anchor->isVisible(); });
    }
  }

  more_->setVisible(!loading && useMore);
  // In the compact form the button also works with nothing selected, as long as there are items,
  // because its menu then holds the select all entry that has no room in the bar.
  more_->button()->setAction(hasSelection || (compact_ && count >= 1)
                                 ? VaultActionButton::Action([m = QPointer<VaultAsyncIconButton>(more_)] {
                                     if (m) engine::spawn(m.data(), m->run(), QStringLiteral("gallery.more"));
                                     return engine::makeReadyFuture();
                                   })
                                 : VaultActionButton::Action{});
  move_->setVisible(!loading && !useMore && galleryCommandHooks().moveTo);
  setEnabledAction(move_, hasSelection, [self = QPointer<GalleryScreen>(&level)] {
    GalleryCommands* c = liveCommands(self);
    const auto& moveTo = galleryCommandHooks().moveTo;
    if (c && moveTo) spawnOn(*self, moveTo(self->model(), c->selection().model().selected().toList()), "gallery.move");
  });
  delete_->setVisible(!loading && !useMore);
  setEnabledAction(delete_, hasSelection, [self = QPointer<GalleryScreen>(&level)] {
    if (GalleryCommands* c = liveCommands(self))
      spawnOn(*self, c->deletes().softDelete(c->selection().model().selected().toList()), "gallery.delete");
  });
  barIconOf(delete_)->setIconColor(hasSelection ? P::danger() : QColor());
}

void GallerySelectionBar::cancel() {
  // Not while the level is covered or its one-item menu is open.
  if (!commands_.selection().interactive() || openItemOverlay(commands_)) return;
  commands_.selection().exitSelect();
}

void GallerySelectionBar::toggleAll() {
  // Deselecting is done at once and, unlike cancel(), does not call exitSelect(). Selecting is
  // spawned, since it may have to load, and selectionBarTitle() shows its progress meanwhile.
  if (allSelected()) {
    LevelSelection& model = commands_.selection().model();
    model.newSelectionIntent();
    model.clearSelectionTargets();
    return;
  }
  spawnOn(commands_.level(), commands_.selection().selectAll(), "gallery.selectAll");
}

void GallerySelectionBar::shareChoice() {
  // The secondary click and the long press do not go through the button's action, so an empty
  // selection or a disabled button has to be caught here.
  if (commands_.selection().model().selected().isEmpty() || !share_->isActionEnabled()) return;
  // The menu hangs from the middle of the button's lower edge, given in screen coordinates.
  const QPoint anchor = share_->mapToGlobal(QPoint(share_->width() / 2, share_->height()));
  spawnOn(commands_.level(), commands_.itemMenu().shareSelectedChoice(anchor), "gallery.shareChoice");
}

engine::Future<std::vector<VaultSheetAction>> GallerySelectionBar::moreEntries(bool withToggle, bool includeDelete) {
  return engine::toFuture(buildMoreEntries(withToggle, includeDelete));
}

// Builds the entries for a snapshot of the selection. The visibility part is asynchronous, so an
// empty list comes back if the level, the bar, the menu's source or the selection changed while it
// was loading, and openMore() then shows nothing.
QCoro::Task<std::vector<VaultSheetAction>> GallerySelectionBar::buildMoreEntries(bool withToggle, bool includeDelete) {
  GalleryScreen& level = commands_.level();
  const QPointer<GalleryScreen> self(&level);
  const QPointer<GallerySelectionBar> bar(this);
  const std::function<bool()> source = commands_.itemMenu().captureSelectionMenuSource();
  // The pointers are tested before source() and the toolbar state, so nothing is asked of a level
  // or bar that has gone.
  const auto holds = [self, bar, source] {
    GalleryCommands* c = liveCommands(self);
    return c && bar && source() && selectionToolbarActive(*c);
  };
  if (!holds()) co_return {};
  const SelectionIdSet snapshot = commands_.selection().model().selected();
  const QStringList ids = snapshot.toList();
  // Still the same targets: the source holds and the selection is the snapshot.
  const std::function<bool()> same = [self, holds, snapshot] {
    GalleryCommands* c = liveCommands(self);
    return holds() && c->selection().model().selected() == snapshot;
  };
  std::vector<VaultSheetAction> visibility;
  // With nothing selected there is no visibility to ask for; the compact menu may still offer the
  // toggle.
  if (!ids.isEmpty()) {
    const auto asked = commands_.itemMenu().visibilityMenuActions(ids, same);
    visibility = co_await asked;  // a failure goes to the button's feedback
  }
  // Must come before the next use of a member: the bar may have been deleted during the await, and
  // this test has shown that it still exists.
  if (!same()) co_return {};
  const AppLocalizations& t = texts();
  std::vector<VaultSheetAction> entries;
  if (withToggle) {
    const QString label = allSelected() ? t.deselectAll() : t.selectAll();
    // Each entry runs same() again on the tap. If the selection has changed while the menu was
    // open, the entry does nothing instead of acting on other items than those it was built for.
    entries.push_back({.icon = galleryGlyphs::checkSquare(), .label = label, .onTap = [bar, same] {
                         if (bar && same()) bar->toggleAll();
                       }});
  }
  if (!ids.isEmpty() && galleryCommandHooks().moveTo)
    entries.push_back({.icon = glyphs::folder(), .label = t.move(), .onTap = [self, same, ids] {
                         const auto& moveTo = galleryCommandHooks().moveTo;
                         if (same() && moveTo) spawnOn(*self, moveTo(self->model(), ids), "gallery.move");
                       }});
  for (VaultSheetAction& entry : visibility) entries.push_back(std::move(entry));
  if (includeDelete && !ids.isEmpty())
    entries.push_back({.icon = glyphs::trash(),
                       .label = t.delete_(),
                       .onTap =
                           [self, same, ids] {
                             // The comma form looks the level up first and then tests the
                             // snapshot, so deleting needs both a live level and an unchanged
                             // selection.
                             if (GalleryCommands* c = liveCommands(self); c && same())
                               spawnOn(*self, c->deletes().softDelete(ids), "gallery.delete");
                           },
                       .danger = true});
  co_return entries;
}

QCoro::Task<> GallerySelectionBar::openMore(QWidget* button) {
  const QPointer<QWidget> anchor(button);
  // The compact bar has no toggle button, so the menu carries that entry, provided there is
  // something to select.
  const bool withToggle = compact_ && total() >= 1;
  // Taken before the entries are built and compared afterwards, which also covers a change between
  // the end of the build and the resumption here.
  const SelectionIdSet snapshot = commands_.selection().model().selected();
  const auto built = moreEntries(withToggle, true);
  const std::vector<VaultSheetAction> entries = co_await built;
  // The anchor is tested first, because the selection is read through the bar and the button may
  // have gone together with it.
  if (!anchor || entries.empty() || commands_.selection().model().selected() != snapshot) co_return;
  const auto shown = showFrostedMenuFor(anchor, entries);
  co_await shown;
}

void GallerySelectionBar::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), P::ink()); }

void GallerySelectionBar::resizeEvent(QResizeEvent*) {
  // A change of form affects the title, the minimum height and which buttons show, so the whole
  // bar is refreshed, but just when the limit is crossed.
  if (compactGalleryToolbar(width(), textScale()) != compact_) refresh();
}

}  // namespace orlimar
