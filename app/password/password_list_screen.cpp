/*
 * Shows the password entries of a vault as a list that can be searched, filtered, swiped and
 * edited, and registers it as a section of the shell. Input changes the PasswordListModel or
 * starts an action, and rebuild() then copies the model and the screen's flags into the widgets,
 * with rebuildRows() handing the rows to RowModel. Favourite, tags, delete, import and export run
 * through runAction(), which admits one at a time behind busy_. The coroutines hold a QPointer to
 * the screen and check it after a wait before they use the screen again, since it can be destroyed
 * meanwhile.
 */
#include "password/password_list_screen.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/scope.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "gallery/gallery_small_views.h"
#include "password/password_list_flows.h"
#include "password/password_list_hidden.h"
#include "password/csv_import_duplicates.h"
#include "password/password_glyphs.h"
#include "password/password_tag_editor.h"
#include "password/password_csv.h"
#include "password/secret_screen.h"
#include "security/hidden_resources.h"
#include "security/vault_privacy_changes.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/human_format.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/action_shortcut.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QCoreApplication>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QApplication>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSpacerItem>
#include <QTimer>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orlimar {

namespace {

constexpr int kIdRole = kPasswordRowIdRole;
// Set on export dialogs by pickFile() and searched for by closeExportDialogs(). Import dialogs do
// not get it and so stay open there.
const QString kExportDialogName = QStringLiteral("passwordExportDialog");

// A file dialog that runs without blocking: the future completes when it closes.
engine::Future<std::optional<QString>> pickFile(QWidget* context, bool save) {
  // Both handlers hold a copy of the promise, which therefore outlives this function. A chosen
  // file gives the path through fileSelected. A cancelled dialog gives no value when it is
  // destroyed.
  engine::Promise<std::optional<QString>> promise;
  auto future = promise.future();
  auto* dialog = new QFileDialog(context->window());
  // Deletion on closing is what reports a cancelled dialog. Without it the dialog would live on as
  // a child of the window, and the future would stay unfinished.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (save) {
    dialog->setObjectName(kExportDialogName);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(QStringLiteral("orlimar-passwords.csv"));
  } else {
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("CSV (*.csv *.txt)"));
  }
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [promise](const QString& path) mutable { promise.setValue(std::optional<QString>(path)); });
  QObject::connect(dialog, &QObject::destroyed, [promise]() mutable { promise.setValue(std::optional<QString>()); });
  // open() returns at once and makes the dialog modal to its window, where exec() would run a
  // nested event loop.
  dialog->open();
  return future;
}

QString titleOf(const VaultItem& item) { return secretTitleOf(item.name); }

// Line icons of the list that the shared set lacks, drawn on the same 24-unit grid.
VaultGlyph lineGlyph(std::function<void(QPainter&)> draw) { return VaultGlyph::lineDrawing(std::move(draw)); }

VaultGlyph listSearchGlyph() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p) {
    p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
    // The handle starts just outside the circle: on the diagonal the rim lies at 10.5 + 6 × 0.707,
    // about 14.74, and the line begins at 15.
    p.drawLine(QPointF(15, 15), QPointF(20, 20));
  });
  return glyph;
}
VaultGlyph listMoreGlyph() { return password_glyphs::more(); }
VaultGlyph listTagGlyph() { return password_glyphs::tag(); }
VaultGlyph listCardGlyph() { return password_glyphs::card(); }
VaultGlyph listDownloadGlyph() {
  static const VaultGlyph glyph = lineGlyph([](QPainter& p) {
    p.drawLine(QPointF(12, 4), QPointF(12, 15));
    p.drawPolyline(QPolygonF({{7, 10}, {12, 15}, {17, 10}}));
    p.drawLine(QPointF(5, 20), QPointF(19, 20));
  });
  return glyph;
}

QIcon iconOf(const VaultGlyph& glyph, const QColor& color) {
  // A new pixmap has undefined content, so it is filled with transparency before the glyph is
  // painted.
  QPixmap pixmap(QSize(40, 40));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  glyph.paint(painter, QRectF(0, 0, 40, 40), color);
  // Painting has to be finished before the pixmap is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

// Searches from the window, because pickFile() makes the window the parent of its dialogs.
// Rejecting closes and so deletes the dialog, and the waiting export gets no path.
void closeExportDialogs(QWidget* context) {
  if (!context) return;
  for (QFileDialog* dialog : context->window()->findChildren<QFileDialog*>(kExportDialogName)) dialog->reject();
}

// Gives the dialogs to use for a widget: the built-in ones, or those provided in a scope around
// it, with the callbacks left empty there filled from the built-in ones. A test can so replace
// confirm alone. The scope is looked up on every call, and the result is a copy.
PasswordListDialogs passwordListDialogs(const QWidget* context) {
  static const PasswordListDialogs real = [] {
    PasswordListDialogs h;
    h.pickExportPath = [](QWidget* context) { return pickFile(context, true); };
    h.pickImportFile = [](QWidget* context) -> engine::Future<std::optional<QByteArray>> {
      // The context is passed as a parameter and not captured. Parameters are copied into the
      // coroutine's frame, while captures would go with the temporary lambda at the end of this
      // statement.
      return engine::toFuture([](QPointer<QWidget> context) -> QCoro::Task<std::optional<QByteArray>> {
        const auto picked = pickFile(context, false);
        const std::optional<QString> path = co_await picked;
        if (!path) co_return std::nullopt;
        QFile file(*path);
        // A file that cannot be opened ends like a cancelled dialog, with no value. An empty file
        // gives an empty byte array.
        if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
        co_return file.readAll();
      }(context));
    };
    h.editTags = [](QWidget* context, const QStringList& tags) { return showSecretTagEditor(context, tags); };
    h.itemActions = [](QWidget* context, std::optional<QRect> anchor, bool ownMark, bool hidden,
                       std::optional<QPoint> position, const QString& title) {
      return showPasswordItemActions(context, anchor, ownMark, hidden, position, title);
    };
    h.confirm = [](QWidget* context, const QString& title, const QString& message, const QString& confirmLabel,
                   bool danger) {
      VaultConfirmOptions options;
      options.cancelLabel = AppLocalizations::current().cancel();
      options.danger = danger;
      options.followsSource = true;
      return showVaultConfirm(context, confirmLabel, danger ? glyphs::trash() : glyphs::warning(), message, title,
                              options);
    };
    return h;
  }();
  const PasswordListDialogs* provided = context ? engine::Scope<PasswordListDialogs>::of(context) : nullptr;
  if (!provided) return real;
  PasswordListDialogs dialogs = *provided;
  if (!dialogs.pickExportPath) dialogs.pickExportPath = real.pickExportPath;
  if (!dialogs.pickImportFile) dialogs.pickImportFile = real.pickImportFile;
  if (!dialogs.editTags) dialogs.editTags = real.editTags;
  if (!dialogs.itemActions) dialogs.itemActions = real.itemActions;
  if (!dialogs.confirm) dialogs.confirm = real.confirm;
  return dialogs;
}

// The shown rows, built lazily: only the rows in view are ever asked for.
class PasswordListScreen::RowModel final : public QAbstractListModel {
 public:
  RowModel(PasswordListScreen* screen) : QAbstractListModel(screen), screen_(screen) {}

  // The reset makes the view drop its current row and its indexes, which is why rebuildRows()
  // avoids the call when the rows are the same. The icons go with the rows they were made for.
  void setRows(VaultItemRows rows) {
    beginResetModel();
    rows_ = std::move(rows);
    icons_.clear();
    endResetModel();
  }
  const VaultItemRows& rows() const { return rows_; }

  // Items in a list have no children, so a valid parent has no rows. rows_ is null until the first
  // setRows().
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!rows_ || index.row() < 0 || index.row() >= rowCount()) return {};
    const VaultItem& item = (*rows_)[static_cast<size_t>(index.row())];
    // Can be null for an entry without metadata. The roles then fall back to kind "login", no
    // favourite or weak mark and no tags.
    const PasswordMeta* meta = screen_->model_->meta()->find(item.id);
    const QString title = titleOf(item);
    switch (role) {
      case kIdRole:
        return item.id;
      case Qt::ToolTipRole:
      case kPasswordRowTitleRole:
        return title;
      case kPasswordRowKindRole:
        return meta ? meta->kind : QStringLiteral("login");
      case kPasswordRowFavoriteRole:
        return meta && meta->favorite;
      case kPasswordRowWeakRole:
        return meta && meta->weak;
      case kPasswordRowReusedRole:
        return screen_->model_->reuses(item.id);
      case kPasswordRowTagsRole:
        return meta ? meta->tags : QStringList();
      // The text form of a row. A favourite Mail that is weak and tagged work reads "★ Mail", and
      // on a second line the weak badge, " · " and work. Without badges there is no second line.
      case Qt::DisplayRole: {
        const auto& texts = AppLocalizations::current();
        QStringList badges;
        if (meta && meta->weak) badges << texts.weakPassword();
        if (screen_->model_->reuses(item.id)) badges << texts.reusedPassword();
        if (meta) badges << meta->tags;
        QString text = (meta && meta->favorite ? QStringLiteral("★ ") : QString()) + title;
        if (!badges.isEmpty()) text += QLatin1Char('\n') + badges.join(QStringLiteral(" · "));
        return text;
      }
      case Qt::DecorationRole: {
        const QString kind = meta ? meta->kind : QStringLiteral("login");
        // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
        const bool dark = screen_->palette().color(QPalette::Window).lightness() < 128;
        // The kind chooses the glyph and the title the colour, so these two make the key, as in
        // "note|Mail". Entries that agree in both share one icon.
        const QString key = kind + QLatin1Char('|') + title;
        auto it = icons_.find(key);
        if (it == icons_.end())
          it = icons_.insert(key, iconOf(kind == u"note"   ? glyphs::document()
                                         : kind == u"card" ? listCardGlyph()
                                                           : glyphs::padlock(),
                                         avatarColor(title, dark)));
        return *it;
      }
      default:
        return {};
    }
  }

 private:
  PasswordListScreen* screen_;
  VaultItemRows rows_;
  // Filled on demand from data(), which is const, hence mutable.
  mutable QHash<QString, QIcon> icons_;
};

// The model gets a reference to this screen before any widget exists, so the load is started at
// the very end. The build steps come first because the connections, retranslate() and rebuild()
// use the widgets they create.
PasswordListScreen::PasswordListScreen(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QWidget(parent),
      vault_(vault),
      model_(std::make_unique<PasswordListModel>(vault, static_cast<PasswordListModelView&>(*this))) {
  setObjectName(QStringLiteral("passwordListScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 8, 16, 0);

  buildBar();
  outer->addWidget(normalBar_);
  buildSearchBar();
  outer->addWidget(searchBar_);

  // Everything below the app bar: at most 880 wide, centred.
  auto* column = new QWidget(this);
  column->setObjectName(QStringLiteral("passwordBody"));
  column->setMaximumWidth(880);
  auto* inner = new QVBoxLayout(column);
  inner->setContentsMargins(0, 0, 0, 0);
  auto* centre = new QHBoxLayout;
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  // The large stretch gives the column nearly all the width until it reaches its maximum, and the
  // side stretches share what is left. In a window 1280 wide, 1248 remain inside the margins, and
  // about 184 go to each side of the 880.
  centre->addWidget(column, 1000);
  centre->addStretch(1);
  outer->addLayout(centre, 1);

  // Despite its name this is the column's inner layout, the one that holds failureHost_. rebuild()
  // sets the stretch of the failure card on it.
  outerLayout_ = inner;
  buildBanners(inner);
  buildBody(inner);
  connectControls();
  addShortcuts();
  followChanges();
  retranslate();
  rebuild();
  (void)model_->load(false, false);
}

// The app bar: the heading with its count, the issues switch and the tools.
void PasswordListScreen::buildBar() {
  const auto& texts = AppLocalizations::current();
  normalBar_ = new QWidget(this);
  auto* bar = new QHBoxLayout(normalBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QVBoxLayout;
  title_ = new QLabel(normalBar_);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  subtitle_ = new QLabel(normalBar_);
  subtitle_->setObjectName(QStringLiteral("passwordSubtitle"));
  subtitle_->setFont(baseFont(12.5, 400));
  heading->addWidget(title_);
  heading->addWidget(subtitle_);
  bar->addLayout(heading);
  // Creates a button without an icon and notes its glyph in glyphButtons_. tintIcons() draws the
  // icons from that list, so a button left out of it would stay blank.
  const auto tool = [this](const VaultGlyph& glyph, const QString& tip, const char* name) {
    auto* button = new QToolButton(normalBar_);
    glyphButtons_.emplace_back(button, glyph);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    return button;
  };
  issuesButton_ = tool(glyphs::warning(), texts.onlyIssues(), "passwordIssues");
  issuesButton_->setCheckable(true);
  bar->addWidget(issuesButton_);
  bar->addStretch(1);
  searchButton_ = tool(listSearchGlyph(), texts.search(), "passwordSearch");
  clearFiltersButton_ = tool(glyphs::close(), texts.clearFilters(), "passwordClearFilters");
  moreButton_ = tool(listMoreGlyph(), QCoreApplication::translate("QPlatformTheme", "Show menu"), "passwordMore");
  createButton_ = tool(glyphs::add(), texts.create(), "passwordFab");
  for (QToolButton* b : {searchButton_, clearFiltersButton_, moreButton_, createButton_}) bar->addWidget(b);
}

// The search bar that replaces the app bar in search mode.
void PasswordListScreen::buildSearchBar() {
  searchBar_ = new QWidget(this);
  auto* sbar = new QHBoxLayout(searchBar_);
  sbar->setContentsMargins(0, 0, 0, 0);
  auto* back = new QToolButton(searchBar_);
  searchBack_ = back;
  glyphButtons_.emplace_back(back, glyphs::chevronBack());
  back->setAutoRaise(true);
  searchField_ = new QLineEdit(searchBar_);
  searchField_->setObjectName(QStringLiteral("passwordSearchField"));
  searchField_->setFont(baseFont(16, 400));
  searchField_->setClearButtonEnabled(true);
  // Lets the screen see Escape and Arrow Down before the line edit handles them.
  searchField_->installEventFilter(this);
  (void)vaultInputIsComposing(searchField_);  // watches compositions from the first input-method event on
  sbar->addWidget(back);
  sbar->addWidget(searchField_, 1);
  // The screen starts in browse mode. rebuild() shows one of the two bars according to searching_.
  searchBar_->hide();
}

// Hidden entries, the progress line and the banners.
void PasswordListScreen::buildBanners(QVBoxLayout* inner) {
  const auto& texts = AppLocalizations::current();
  // The callback is how a change of the visibility reaches the model, including one that did not
  // start from this screen's own menu.
  hidden_ = new PasswordHiddenView(this, [this](HiddenVisibility visibility) { adoptVisibility(visibility); });
  inner->addWidget(hidden_->bar());
  progress_ = makePasswordProgressLine(this);
  inner->addWidget(progress_);

  // The active filters, shown in search mode: a tag and the issues switch.
  filterSummary_ = new QWidget(this);
  filterSummary_->setObjectName(QStringLiteral("password-search-filter-summary"));
  auto* summaryRow = new QHBoxLayout(filterSummary_);
  summaryRow->setContentsMargins(4, 2, 0, 2);
  filterIcon_ = new QLabel(filterSummary_);
  summaryRow->addWidget(filterIcon_, 0, Qt::AlignVCenter);
  filterSummaryText_ = new QLabel(filterSummary_);
  filterSummaryText_->setWordWrap(true);
  // Tags are free text, so one that contains markup must appear as it was typed.
  filterSummaryText_->setTextFormat(Qt::PlainText);
  // Room for two wrapped lines. rebuild() puts the full text in the tool tip for the case that it
  // is longer.
  filterSummaryText_->setMaximumHeight(2 * filterSummaryText_->fontMetrics().lineSpacing());
  summaryRow->addWidget(filterSummaryText_, 1);
  auto* summaryClear = new QToolButton(filterSummary_);
  summaryClear->setObjectName(QStringLiteral("password-clear-filters"));
  glyphButtons_.emplace_back(summaryClear, glyphs::close());
  summaryClear->setToolTip(texts.clearFilters());
  summaryClear->setAccessibleName(texts.clearFilters());
  summaryClear->setAutoRaise(true);
  connect(summaryClear, &QToolButton::clicked, this, &PasswordListScreen::clearFilters);
  summaryRow->addWidget(summaryClear, 0, Qt::AlignVCenter);
  filterSummary_->hide();
  inner->addWidget(filterSummary_);

  failureCard_ = new VaultFeedbackCard({.actionLabel = texts.retry(), .onAction = [this] { (void)refresh(); }}, this);
  failureCard_->setObjectName(QStringLiteral("passwordLoadFailure"));
  failureCard_->hide();
  // A failed first load leaves the list area out and centres its card in the
  // whole height: the spacers around the card grow then.
  failureHost_ = new QWidget(this);
  auto* failureColumn = new QVBoxLayout(failureHost_);
  failureColumn->setContentsMargins(0, 0, 0, 0);
  failureColumn->setSpacing(0);
  // Starts with no height and fixed. rebuild() turns both spacers to expanding when the card is to
  // stand alone in the middle.
  failureAbove_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  failureBelow_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  failureColumn->addItem(failureAbove_);
  failureColumn->addWidget(failureCard_);
  failureColumn->addItem(failureBelow_);
  failureHost_->hide();
  inner->addWidget(failureHost_);
  feedbackCard_ = new VaultFeedbackCard({}, this);
  feedbackCard_->setObjectName(QStringLiteral("password-action-feedback"));
  feedbackCard_->hide();
  inner->addWidget(feedbackCard_);
  // Kept for entriesApplied(), which calls it after silent loads. It may be empty and is tested
  // there.
  onEntriesChanged_ = autofillRefreshOnEntriesChanged(this, vault_);
  // ---- end ----
}

// The spinner, the empty states and the list of rows.
void PasswordListScreen::buildBody(QVBoxLayout* inner) {
  const auto& texts = AppLocalizations::current();
  bodyHost_ = new QWidget(this);
  QWidget* bodyHost = bodyHost_;
  // Shows one page at a time: spinner, no matches, no entries or the list. rebuildRows() chooses
  // the page.
  body_ = new QStackedLayout(bodyHost);
  spinner_ = spinnerColumn(texts.loading(), palette().color(QPalette::WindowText));
  spinner_->setAccessibleName(texts.loading());
  noMatches_ =
      new VaultEmptyState(listSearchGlyph(), texts.searchNoResults(), std::nullopt, {}, false, false, bodyHost);
  noMatches_->setObjectName(QStringLiteral("passwordNoMatches"));
  noEntries_ = new VaultEmptyState(glyphs::padlock(), texts.passwordsEmpty(), std::nullopt, {}, false, false, bodyHost);
  noEntries_->setObjectName(QStringLiteral("passwordEmpty"));
  list_ = new QListView(bodyHost);
  list_->setObjectName(QStringLiteral("passwordList"));
  // The view measures one row and takes its size for all, which keeps long lists fast. Rows must
  // therefore not differ in height.
  list_->setUniformItemSizes(true);
  rowModel_ = new RowModel(this);
  list_->setModel(rowModel_);
  list_->setSpacing(4);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->installEventFilter(this);
  // ---- Rows and search mode ----
  rows_ = new PasswordRows(list_,
                           {.open = [this](const QString& id) { openEntry(id); },
                            .toggleFavorite = [this](const QString& id) { (void)toggleFavorite(id); },
                            .menu =
                                [this](const QString& id, std::optional<QRect> anchor, std::optional<QPoint> position) {
                                  // The menu runs as a coroutine tied to this screen. The row gets
                                  // control back at once while the menu is open.
                                  engine::spawn(this, rowMenu(id, anchor, position), QStringLiteral("password.row"));
                                },
                            .editTags = [this](const QString& id) { (void)editTags(id); },
                            .remove = [this](const QString& id) { (void)deleteEntry(id); },
                            .busy = [this] { return busy_; },
                            .swipedToEnd =
                                [this] {
                                  // A swipe towards the end edge has a meaning in search mode
                                  // only. In browse mode it does nothing here.
                                  if (searching_ && vaultSourceIsCurrent(this)) exitSearch();
                                }});
  pinyin_ = new PinyinWarmup(this, [this] {
    // Results without pinyin give way to the full ones of the query shown now.
    if (!model_->query().isEmpty()) rebuildRows();
  });
  // ---- end rows and search mode ----
  body_->addWidget(spinner_);
  body_->addWidget(noMatches_);
  body_->addWidget(noEntries_);
  body_->addWidget(list_);
  inner->addWidget(bodyHost, 1);
}

void PasswordListScreen::connectControls() {
  connect(issuesButton_, &QToolButton::clicked, this, [this] {
    // Sends the opposite of the model's value and keeps the tag. The click has already toggled the
    // button, and the rebuild sets it back to what the model holds.
    if (vaultSourceIsCurrent(this)) setFilters(model_->selectedTag(), !model_->issuesOnly());
    rebuild();  // a refused click leaves the toggle as it was
  });
  connect(searchButton_, &QToolButton::clicked, this, &PasswordListScreen::enterSearch);
  connect(clearFiltersButton_, &QToolButton::clicked, this, &PasswordListScreen::clearFilters);
  connect(moreButton_, &QToolButton::clicked, this,
          [this] { engine::spawn(this, showMoreMenu(), QStringLiteral("password.more")); });
  connect(createButton_, &QToolButton::clicked, this,
          [this] { engine::spawn(this, newEntryMenu(), QStringLiteral("password.new")); });
  connect(searchBack_, &QToolButton::clicked, this, &PasswordListScreen::exitSearch);
  connect(searchField_, &QLineEdit::textChanged, this, &PasswordListScreen::setQuery);
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
    // Below the last row there is no valid index and so no menu. The pointer position is passed in
    // screen coordinates, and no anchor is given.
    const QModelIndex index = list_->indexAt(at);
    if (!index.isValid() || busy_ || menuOpen_) return;
    engine::spawn(this, rowMenu(index.data(kIdRole).toString(), std::nullopt, list_->viewport()->mapToGlobal(at)),
                  QStringLiteral("password.row"));
  });
}

void PasswordListScreen::addShortcuts() {
  auto* create = new QShortcut(QKeySequence::New, this);
  // The shortcut answers while the focus is on this screen or a widget inside it, so pages
  // elsewhere in the window can use the same keys.
  create->setContext(Qt::WidgetWithChildrenShortcut);
  connect(create, &QShortcut::activated, this, [this] {
    // In search mode the new-entry key does nothing.
    if (!searching_) engine::spawn(this, newEntryMenu(), QStringLiteral("password.new"));
  });
  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, &PasswordListScreen::enterSearch);
  auto* refresh = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  refresh->setContext(Qt::WidgetWithChildrenShortcut);
  // Holding Ctrl+R starts one refresh and not a series of them.
  refresh->setAutoRepeat(false);
  connect(refresh, &QShortcut::activated, this, [this] { (void)this->refresh(); });
}

// A privacy change lists again; the theme and the language redraw.
void PasswordListScreen::followChanges() {
  privacy_ = VaultPrivacyChanges::revision().listen([this](const qint64&) {
    // The revision reports changes for other vaults as well, and those need no new listing here.
    if (!VaultPrivacyChanges::lastVaultIs(vault_.get())) return;
    model_->forget();
    (void)reload(true);
  });

  tintIcons();
  theme_ = P::listen([this] {
    // rebuild() redraws the icons only when the issues switch has changed, so a new theme has to
    // ask for them itself.
    tintIcons();
    rebuild();
  });
  // The heading, its count, the bar's tips and the empty list's text follow
  // the interface language.
  if (LocaleScope* scope = LocaleScope::instance())
    connect(scope, &LocaleScope::changed, this, [this] {
      // retranslate() sets the fixed texts, and the rebuild then renews the ones that depend on
      // state, such as the count and the cards.
      retranslate();
      rebuild();
    });
}

// The icons of the bars in the colours of the theme in force; the issues
// toggle is filled and in the warning colour while it is on.
void PasswordListScreen::tintIcons() {
  for (const auto& [button, glyph] : glyphButtons_) {
    // Only the issues button changes its glyph, from outline to filled. The other buttons just
    // take the text colour.
    const bool issuesOn = button == issuesButton_ && model_->issuesOnly();
    button->setIcon(iconOf(issuesOn ? password_glyphs::warningFilled() : glyph, issuesOn ? P::danger() : P::text()));
  }
  filterIcon_->setPixmap(iconOf(password_glyphs::filter(), P::mist()).pixmap(18, 18));
  // Remembers which state the icons were drawn for, so that rebuild() can tell whether they must
  // be drawn again.
  iconsShowIssuesOnly_ = model_->issuesOnly();
}

PasswordListScreen::~PasswordListScreen() = default;

// ---- Loading, hidden entries and the progress line ----

engine::Future<void> PasswordListScreen::refresh() {
  if (!vaultSourceIsCurrent(this)) return engine::makeReadyFuture();
  // While the refresh that refreshes_ tracks can be joined, a second caller gets the future of
  // that one and no new load is started.
  if (refreshes_.joins(model_->loadGeneration())) return refreshes_.result();
  auto result = model_->load(false, true);
  refreshes_.track(this, result, model_->loadGeneration(), [this] { rebuild(); });
  // Shows the progress line right away. The callback given to track() rebuilds again later.
  rebuild();
  return result;
}

// Switches the progress line. This is separate from busy_, which locks the controls for a whole
// action: working_ falls while the tag editor waits for the user, and busy_ stays up.
void PasswordListScreen::setWorking(bool on) {
  if (working_ == on) return;
  working_ = on;
  rebuild();
}

engine::Future<void> PasswordListScreen::setHiddenVisibility(HiddenVisibility visibility) {
  return engine::toFuture(runSetHiddenVisibility(visibility));
}

QCoro::Task<> PasswordListScreen::runSetHiddenVisibility(HiddenVisibility visibility) {
  if (visibility == model_->hiddenVisibility()) co_return;
  QPointer<PasswordListScreen> self(this);
  // Stays false when the request throws, so a failed request counts as refused.
  bool granted = false;
  try {
    const auto asked = hidden_->request(visibility);
    granted = co_await asked;
  } catch (...) {}  // not granted: the visibility stays as it is
  if (!self || !granted) co_return;
  // The session's change usually reached adoptVisibility already; then its reload is awaited.
  if (model_->hiddenVisibility() != visibility) adoptVisibility(visibility);
  // A copy, because visibilityLoad_ can be replaced by another change while this one waits. It is
  // invalid when no visibility change has been loaded yet.
  const engine::Future<void> loading = visibilityLoad_;
  if (loading.isValid()) co_await loading;
}

// The bar is told in any case, but the model loads only when the value differs. This matters
// because a change made through runSetHiddenVisibility() can arrive here twice.
void PasswordListScreen::adoptVisibility(HiddenVisibility visibility) {
  hidden_->showVisibility(visibility);
  if (visibility == model_->hiddenVisibility()) return;
  visibilityLoad_ = model_->adoptVisibility(visibility);
}
// ---- end ----

engine::Future<void> PasswordListScreen::reload(bool silent, bool reuseUnchanged) {
  // silent is passed for both of the first two arguments. refresh() calls the model directly
  // because it needs them to differ, as false and true.
  return model_->load(silent, silent, reuseUnchanged);
}

void PasswordListScreen::entriesApplied(bool silent) {
  // Silent loads follow changes, as after a save or a delete. The first load and a refresh by hand
  // do not count as such and skip the callback.
  if (silent && onEntriesChanged_) onEntriesChanged_();
  // ---- Rows and search mode: the first query finds the pinyin keys ready ----
  QStringList titles;
  titles.reserve(static_cast<qsizetype>(model_->entries().size()));
  for (const VaultItem& item : model_->entries()) titles << titleOf(item);
  pinyin_->warm(titles);
  // ---- end rows and search mode ----
}

QStringList PasswordListScreen::allTags() { return model_->allTags(); }

// Asks the model afresh instead of reading shownRows_, so the answer is right even before the next
// rebuild. Pinyin matches are included once the keys are ready.
std::vector<QString> PasswordListScreen::shownIds() {
  std::vector<QString> ids;
  const VaultItemRows rows = model_->shownRows(PinyinWarmup::ready());
  for (const VaultItem& item : *rows) ids.push_back(item.id);
  return ids;
}

// The selected tag takes the place of the count. Before the first rows exist the count is 0.
QString PasswordListScreen::subtitle() const {
  if (model_->selectedTag()) return *model_->selectedTag();
  return AppLocalizations::current().itemsCount(shownRows_ ? static_cast<qint64>(shownRows_->size()) : 0);
}

bool PasswordListScreen::filtered() const { return model_->filtered(searching_); }

QString PasswordListScreen::emptyText() const {
  const auto& texts = AppLocalizations::current();
  return filtered() ? texts.searchNoResults() : texts.passwordsEmpty();
}

void PasswordListScreen::setFilters(const std::optional<QString>& tag, bool issuesOnly) {
  // The model answers false when nothing changed. The list then keeps its scroll position.
  if (!model_->setFilters(tag, issuesOnly)) return;
  list_->scrollToTop();
  rebuild();
}

void PasswordListScreen::clearFilters() {
  if (!vaultSourceIsCurrent(this)) return;
  setFilters(std::nullopt, false);
  // The clear button disappears with the filters, so the keyboard goes back to the field.
  if (searching_) searchField_->setFocus();
}

// Wraps the action of a menu entry with the filter generation in force when the menu was built. If
// the filters change, the vault source goes or the screen is destroyed while the menu is open, the
// tap does nothing. Since the screen is checked first, the wrapped action itself may capture this.
std::function<void()> PasswordListScreen::filterControlAction(std::function<void()> action) {
  return [self = QPointer<PasswordListScreen>(this), gen = model_->filterGeneration(), action = std::move(action)] {
    if (self && vaultSourceIsCurrent(self) && self->model_->filterGeneration() == gen) action();
  };
}

// ---- Rows and search mode ----

void PasswordListScreen::enterSearch() {
  if (!vaultSourceIsCurrent(this)) return;
  if (searching_) {
    searchField_->setFocus();
    return;
  }
  // The new number ends what an earlier session left queued, such as a scroll position still
  // waiting to be restored.
  const quint64 gen = ++searchGen_;
  model_->bumpFilters();
  // Read before the rebuild and before any query, since both can move the list.
  browseOffset_ = list_->verticalScrollBar()->value();
  searching_ = true;
  rebuild();
  searchField_->setFocus();
  // Once shown, the field takes focus again, unless this search session ended.
  QTimer::singleShot(0, this, [this, gen] {
    if (searching_ && searchGen_ == gen && vaultSourceIsCurrent(this)) searchField_->setFocus();
  });
}

void PasswordListScreen::exitSearch() {
  if (!searching_ || !vaultSourceIsCurrent(this)) return;
  const quint64 gen = ++searchGen_;
  model_->bumpFilters();
  // Has to fall before the field is cleared. Clearing emits textChanged, which can rebuild the
  // rows, and these must already be those of browse mode.
  searching_ = false;
  searchField_->clear();
  model_->clearQuery();
  rebuild();
  // Comes after the rebuild, when the search bar is hidden and the list is visible again if it has
  // rows.
  focusListScope();
  // The exchange empties the stored offset, so it serves one return only. An offset of 0 is not
  // restored. The first attempt is followed by up to 400 more.
  if (const std::optional<int> offset = std::exchange(browseOffset_, std::nullopt); offset && *offset > 0)
    restoreBrowseOffset(*offset, gen, 400);
}

// The browse list comes back where it stood once it has laid out enough rows
// again (a long list lays them out in batches), unless search mode began anew.
void PasswordListScreen::restoreBrowseOffset(int offset, quint64 searchGen, int tries) {
  // One attempt per turn of the event loop. With an offset of 900 and a bar that reaches 300, it
  // tries again, and sets 900 as soon as the bar reaches that far. When the tries run out the bar
  // itself limits the value to its maximum.
  QTimer::singleShot(0, this, [this, offset, searchGen, tries] {
    if (searching_ || searchGen_ != searchGen) return;
    QScrollBar* bar = list_->verticalScrollBar();
    if (bar->maximum() >= offset || tries <= 0)
      bar->setValue(offset);
    else
      restoreBrowseOffset(offset, searchGen, tries - 1);
  });
}

// Back from a page of its own (the entry screen): the keyboard returns to
// the list, unless a control elsewhere in the window (the sidebar) holds it.
void PasswordListScreen::takeFocusBack() {
  if (!isVisible() || !vaultSourceIsCurrent(this)) return;
  const QWidget* focused = QApplication::focusWidget();
  // Another control keeps the focus if it is outside this screen, in the same window, visible and
  // able to take focus. With no focus widget at all, or one that is hidden, the list takes it.
  const bool elsewhere = focused && focused != this && !isAncestorOf(focused) && focused->window() == window() &&
                         focused->isVisible() && focused->focusPolicy() != Qt::NoFocus;
  if (!elsewhere) requestKeyboardFocus();
}

void PasswordListScreen::focusListScope() {
  if (list_->isVisible())
    list_->setFocus();
  else
    setFocus();  // an empty list: the screen's own keys (new, find, refresh) still answer
}

bool PasswordListScreen::searchComposing() const { return vaultInputIsComposing(searchField_); }

// focusRow() takes this twice, at the key press and again when the queued move runs, so that the
// request can be checked against what has changed in between.
SearchSnapshot PasswordListScreen::searchSnapshot() const {
  return {.searchGeneration = searchGen_,
          .filterGeneration = model_->filterGeneration(),
          .searching = searching_,
          .fieldText = searchField_->text(),
          .composing = searchComposing(),
          .busy = busy_,
          .shown = shownRows_,
          .focused = QApplication::focusWidget()};
}

// ---- end rows and search mode ----

void PasswordListScreen::setQuery(const QString& text) {
  // An unchanged query leaves the scroll position alone. The bars do not depend on the query, so
  // the rows are all that is rebuilt.
  if (!model_->setQuery(text)) return;
  list_->scrollToTop();
  rebuildRows();
}

void PasswordListScreen::requestKeyboardFocus() {
  if (!vaultSourceIsCurrent(this)) return;
  if (searching_)
    searchField_->setFocus();
  else
    focusListScope();
}

void PasswordListScreen::serveHomeShortcut(HomeShortcutAction action) {
  // Other home actions are not meant for this section and are passed over.
  if (action == HomeShortcutAction::newPassword) createKind(QStringLiteral("login"));
}

// Sets the texts that do not depend on state. What depends on it is written by rebuild(), so the
// two are called together, in this order.
void PasswordListScreen::retranslate() {
  const auto& texts = AppLocalizations::current();
  title_->setText(texts.tabPasswords());
  title_->setToolTip(texts.tabPasswords());
  const auto tip = [](QToolButton* button, const QString& text) {
    button->setToolTip(text);
    button->setAccessibleName(text);
  };
  tip(issuesButton_, texts.onlyIssues());
  tip(searchButton_, texts.search());
  tip(clearFiltersButton_, texts.clearFilters());
  tip(createButton_, texts.create());
  searchBack_->setToolTip(texts.cancel());
  searchField_->setPlaceholderText(texts.searchPasswordHint());
  noMatches_->setTitle(texts.searchNoResults());
  noEntries_->setTitle(texts.passwordsEmpty());
}

// Derives what the widgets show from the model, searching_, busy_, working_ and the feedback text.
// It can be called after any change of these and as often as needed, since the costly steps
// compare first. Code that changes one of them has to see to it that this runs.
void PasswordListScreen::rebuild() {
  const auto& texts = AppLocalizations::current();
  const bool hasEntries = !model_->entries().empty();
  normalBar_->setVisible(!searching_);
  searchBar_->setVisible(searching_);
  // Hidden during the first load and while no entry has an issue, as the switch would then filter
  // to nothing.
  issuesButton_->setVisible(!model_->loading() && model_->projection().hasIssues());
  issuesButton_->setChecked(model_->issuesOnly());
  if (iconsShowIssuesOnly_ != model_->issuesOnly()) tintIcons();
  // Brass for a selected tag, mist for the plain count. The palette is set only on a difference,
  // because setting it makes the label handle a change and repaint.
  if (const QColor ink = model_->selectedTag() ? P::brass() : P::mist();
      subtitle_->palette().color(QPalette::WindowText) != ink) {
    QPalette subtitlePalette = subtitle_->palette();
    subtitlePalette.setColor(QPalette::WindowText, ink);
    subtitle_->setPalette(subtitlePalette);
  }
  searchButton_->setVisible(hasEntries);
  clearFiltersButton_->setVisible(model_->selectedTag().has_value() || model_->issuesOnly());
  moreButton_->setEnabled(!busy_);
  createButton_->setEnabled(!busy_);
  list_->viewport()->update();  // the rows' star and more buttons follow busy
  QStringList summary;
  if (model_->selectedTag()) summary << texts.tags() + QStringLiteral(": ") + *model_->selectedTag();
  if (model_->issuesOnly()) summary << texts.onlyIssues();
  // With the tag work and the issues switch on, this reads the word for tags, ": work", " · " and
  // the label of the switch.
  filterSummaryText_->setText(summary.join(QStringLiteral(" · ")));
  filterSummaryText_->setToolTip(filterSummaryText_->text());
  filterSummary_->setVisible(searching_ && !summary.isEmpty());
  // ---- The progress line and the cards ----
  progress_->setVisible(working_ || (refreshing() && !model_->loading()));
  if (model_->loadFailed()) {
    // The present fields are copied and only the message is replaced, so the retry button keeps
    // its label and handler. The message tells a failed first load from a failed refresh of
    // entries still shown.
    VaultFeedbackCard::Fields failure = failureCard_->fields();
    failure.message = model_->entries().empty() ? texts.feedbackLoadFailed() : texts.feedbackRefreshFailed();
    failureCard_->setFields(failure);
  }
  failureCard_->setVisible(model_->loadFailed());
  // With no entries to fall back on, the spacers expand, the card's host takes the stretch and the
  // list area is hidden. With entries, the card sits in its own height above the list.
  const bool centred = model_->loadFailed() && model_->entries().empty();
  const QSizePolicy::Policy grow = centred ? QSizePolicy::Expanding : QSizePolicy::Fixed;
  failureAbove_->changeSize(0, 0, QSizePolicy::Minimum, grow);
  failureBelow_->changeSize(0, 0, QSizePolicy::Minimum, grow);
  // A layout does not notice changeSize() on a spacer by itself and would go on using its cached
  // sizes.
  failureHost_->layout()->invalidate();
  failureHost_->setVisible(model_->loadFailed());
  outerLayout_->setStretchFactor(failureHost_, centred ? 1 : 0);
  bodyHost_->setVisible(!centred);
  if (!feedbackText_.isEmpty() &&
      (feedbackCard_->fields().message != feedbackText_ || feedbackCard_->fields().tone != feedbackTone_))
    feedbackCard_->setFields({.message = feedbackText_,
                              .actionLabel = QCoreApplication::translate("QPlatformTheme", "Close"),
                              .onAction =
                                  [this, shown = feedbackText_] {
                                    // The card was made for one message. If another has replaced
                                    // it by the time of the click, that one stays.
                                    if (feedbackText_ != shown || !vaultSourceIsCurrent(this)) return;
                                    feedbackText_.clear();
                                    rebuild();
                                  },
                              .tone = feedbackTone_});
  feedbackCard_->setVisible(!feedbackText_.isEmpty());
  // ---- end ----
  rebuildRows();
}

// Chooses the page and fills the rows without touching the bars. Typing a query comes straight
// here, and rebuild() ends with it.
void PasswordListScreen::rebuildRows() {
  if (model_->loading()) {
    body_->setCurrentWidget(spinner_);
    return;
  }
  VaultItemRows rows = model_->shownRows(PinyinWarmup::ready());
  // Counts the rows shown, after search and filters, and not all the entries. A selected tag
  // replaces the number.
  subtitle_->setText(model_->selectedTag() ? *model_->selectedTag()
                                           : AppLocalizations::current().itemsCount(static_cast<qint64>(rows->size())));
  // The row model is left with its older rows here, as the list page is not on view. Code that
  // asks rowModel_ for its count must also check which page is shown.
  if (rows->empty()) {
    shownRows_ = rows;
    body_->setCurrentWidget(filtered() ? noMatches_ : noEntries_);
    return;
  }
  body_->setCurrentWidget(list_);
  // Both comparisons are needed, since the empty case above changes shownRows_ without giving the
  // rows to the model. Leaving early keeps the list's current row and scroll position.
  if (rows == shownRows_ && rowModel_->rows() == rows) return;
  shownRows_ = rows;
  rowModel_->setRows(rows);
}

// ---- Rows and search mode ----

// Moves focus to a result (or, below 0, to the search field) once the list
// has settled, and only while the results are still the ones the key saw.
void PasswordListScreen::focusRow(int row) {
  if (row < 0) {
    searchField_->setFocus();
    return;
  }
  if (row >= rowModel_->rowCount()) return;
  // Records the search as it is at the key press. The queued step compares it with the state then
  // in force, and gives up if the query, the rows or the mode no longer fit.
  const ResultFocusRequest request(searchSnapshot());
  QTimer::singleShot(0, this, [this, row, request] {
    if (!request.valid(searchSnapshot()) || row >= rowModel_->rowCount()) return;
    // The row is made current before the list gets the focus, so the view does not choose a row of
    // its own on receiving it.
    list_->setCurrentIndex(rowModel_->index(row));
    list_->scrollTo(rowModel_->index(row));
    list_->setFocus();
  });
}

// Escape and Ctrl+Period in search mode: from a result back to the field,
// from anywhere else out of search mode. A held key acts once; a composing
// input method keeps the key; a screen whose vault went away swallows it.
bool PasswordListScreen::cancelKey(const QKeyEvent& key) {
  // True means that the key is used up and the caller must stop it. False passes it on, so outside
  // search mode Escape is free for whatever lies around this screen.
  if (!searching_ || !isVaultCancelKey(key)) return false;
  if (!vaultSourceIsCurrent(this)) return true;
  // Stands before the step that leaves the search, because Escape during a composition belongs to
  // the input method and cancels its text.
  if (searchComposing()) return false;
  if (key.isAutoRepeat()) return true;
  const QWidget* focused = QApplication::focusWidget();
  if (focused && (focused == list_ || list_->isAncestorOf(focused)))
    searchField_->setFocus();
  else
    exitSearch();
  return true;
}

// Reached by keys that the focused child did not use, such as Escape on the back button. The field
// and the list are served earlier, in eventFilter().
void PasswordListScreen::keyPressEvent(QKeyEvent* event) {
  if (cancelKey(*event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Sees the keys of the search field and the list before they do. Returning true keeps a key from
// the widget. Outside search mode everything passes through.
bool PasswordListScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && searching_) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Tests the four modifiers by name and not for an empty set, because arrow keys on macOS carry
    // the keypad modifier as well.
    const bool plain =
        (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier)) == 0;
    if ((watched == searchField_ || watched == list_) && cancelKey(*key)) return true;
    // While the input method composes, its keys stay its own.
    if (searchComposing()) return QWidget::eventFilter(watched, event);
    if (watched == searchField_) {
      // The count alone would not do: the row model keeps its last rows when a search finds
      // nothing, so the list must also be the page shown.
      if (key->key() == Qt::Key_Down && plain && !busy_ && rowModel_->rowCount() > 0 &&
          body_->currentWidget() == list_) {
        focusRow(0);
        return true;
      }
    } else if (watched == list_) {
      if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && plain) {
        // While an action runs, the arrow keys are taken from the list so that the current row
        // stays put.
        if (busy_) return true;
        const int row = list_->currentIndex().row();
        if (key->key() == Qt::Key_Up && row == 0) {
          focusRow(-1);
          return true;
        }
        // Used up here, so that Arrow Down on the last row has no further effect.
        if (key->key() == Qt::Key_Down && row == rowModel_->rowCount() - 1) return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- end rows and search mode ----

void PasswordListScreen::showFeedback(const QString& message, VaultFeedbackTone tone, bool lasting) {
  // A passing message goes to a snack and clears the card. Errors, lasting messages and those of a
  // screen whose vault source is no longer current go to the card, which stays until it is closed,
  // replaced or cleared by the next action.
  if (tone != VaultFeedbackTone::error && !lasting && vaultSourceIsCurrent(this)) {
    showVaultSnack(this, message, {.tone = tone});
    feedbackText_.clear();
  } else {
    feedbackText_ = message;
    feedbackTone_ = tone;
  }
  rebuild();
}

// Runs one action at a time and turns an exception from it into the failure message. A second call
// while one is running ends at once without an error, and so does one after the vault source has
// changed.
QCoro::Task<> PasswordListScreen::runAction(std::function<QCoro::Task<>()> action) {
  if (busy_ || !vaultSourceIsCurrent(this)) co_return;
  QPointer<PasswordListScreen> self(this);
  const quint64 token = ++actionToken_;
  // Raised before the first wait, so a second click in the same turn of the event loop already
  // finds it.
  busy_ = true;
  feedbackText_.clear();
  rebuild();
  bool failed = false;
  try {
    // action is a parameter and lives in this coroutine's frame, which keeps the captures of the
    // lambda alive for as long as the action waits.
    co_await action();
  } catch (...) {
    failed = true;
  }
  // The state is put back only by the run that set it, on a screen that still exists.
  if (!self || actionToken_ != token) co_return;
  if (failed) showFeedback(AppLocalizations::current().feedbackUpdateFailed(), VaultFeedbackTone::error);
  busy_ = false;
  working_ = false;
  rebuild();
}

engine::Future<void> PasswordListScreen::toggleFavorite(const QString& id) {
  return engine::toFuture(runAction([this, id] { return doToggleFavorite(id); }));
}
engine::Future<void> PasswordListScreen::editTags(const QString& id) {
  return engine::toFuture(runAction([this, id] { return doEditTags(id); }));
}
engine::Future<void> PasswordListScreen::deleteEntry(const QString& id) {
  return engine::toFuture(runAction([this, id] { return doDelete(id); }));
}
// Goes around runAction(), so busy_ is not raised for it. From the row menu it is covered by
// menuOpen_, which stays set until it has finished.
engine::Future<void> PasswordListScreen::hideEntry(const QString& id) { return engine::toFuture(doHide(id)); }
engine::Future<void> PasswordListScreen::exportCsv() {
  return engine::toFuture(runAction([this] { return doExport(); }));
}
engine::Future<void> PasswordListScreen::importCsv() {
  return engine::toFuture(runAction([this] { return doImport(); }));
}

// The id is taken by value here and in the other steps, because a reference could be gone after
// the first wait. Exceptions are left to runAction().
QCoro::Task<> PasswordListScreen::doToggleFavorite(QString id) {
  QPointer<PasswordListScreen> self(this);
  setWorking(true);
  const auto flipped = engine::toFuture(model_->flipFavorite(id));
  co_await flipped;
  if (!self) co_return;
  const auto reloaded = reload(true);
  co_await reloaded;
}

QCoro::Task<> PasswordListScreen::doEditTags(QString id) {
  QPointer<PasswordListScreen> self(this);
  setWorking(true);
  // Reads the whole record, not just its tags, because save() gets the whole record back and the
  // other fields must survive.
  const auto read = model_->store().read(id);
  SecretData data = co_await read;
  // The editor opens only over the Passwords section it was asked from.
  if (!self || !vaultSourceIsCurrent(this) || !VaultSectionScope::isCurrentOf(this)) co_return;
  // The progress line is off while the editor is open, since the wait is then for the user. It
  // comes back for the save.
  setWorking(false);
  const auto asked = passwordListDialogs(this).editTags(this, data.tags);
  const std::optional<QStringList> tags = co_await asked;
  // No value means the editor was cancelled, and nothing is written. An empty list is an answer
  // and removes the tags.
  if (!self || !tags) co_return;
  setWorking(true);
  data.tags = *tags;
  const auto saved = model_->store().save(id, data);
  co_await saved;
  if (!self) co_return;
  const auto reloaded = reload(true);
  co_await reloaded;
  if (self) showFeedback(AppLocalizations::current().saved(), VaultFeedbackTone::success);
}

QCoro::Task<> PasswordListScreen::doDelete(QString id) {
  QPointer<PasswordListScreen> self(this);
  // The pointer leads into the model's entries and may not outlast a reload, so the title is
  // copied out before the first wait. An id that is no longer listed ends the action quietly.
  const VaultItem* item = model_->entryById(id);
  if (!item) co_return;
  const QString title = titleOf(*item);
  const auto& texts = AppLocalizations::current();
  const auto asked = passwordListDialogs(this).confirm(this, texts.delete_(), texts.deleteConfirm(displayedName(title)),
                                                       texts.delete_(), true);
  const std::optional<bool> yes = co_await asked;
  // Goes on only for a clear yes. A dialog closed without an answer has no value and counts as no.
  if (!self || yes != std::optional<bool>(true)) co_return;
  setWorking(true);
  const auto deleted = model_->store().delete_(id);
  co_await deleted;
  if (!self) co_return;
  const auto reloaded = reload(true);
  co_await reloaded;
  if (self) showFeedback(AppLocalizations::current().deletedCount(1), VaultFeedbackTone::success);
}

QCoro::Task<> PasswordListScreen::doHide(QString id) {
  QPointer<PasswordListScreen> self(this);
  const VaultItem* item = model_->entryById(id);
  if (!item) co_return;
  // An unset flag counts as not hidden, so the entry is hidden. With the flag true, hide is false
  // and the entry is shown again.
  const bool hide = !item->hidden.value_or(false);
  const auto changed = hideResources(this, vault_, {id}, hide);
  const bool done = co_await changed;
  // When nothing was changed the list is left as it is, without a reload.
  if (!self || !done) co_return;
  const auto reloaded = reload(true);
  co_await reloaded;
}

// Opens the menu of one row and runs the choice. The more button passes an anchor, a right click a
// position, and a long press neither.
QCoro::Task<> PasswordListScreen::rowMenu(QString id, std::optional<QRect> anchor, std::optional<QPoint> position) {
  QPointer<PasswordListScreen> self(this);
  const VaultItem* item = model_->entryById(id);
  if (!item || busy_ || menuOpen_ || !vaultSourceIsCurrent(this)) co_return;
  // Stays set until the chosen action has ended, so no second row menu can open during the menu or
  // the action.
  menuOpen_ = true;
  // ---- Rows and search mode: a menu without an anchor drops the gesture that opened it ----
  if (!anchor)
    QTimer::singleShot(0, this, [self] {
      // Runs one turn later, and a menu that has already closed by then leaves the swipe alone.
      if (self && self->menuOpen_) self->rows_->resetSwipe();
    });
  // ---- end rows and search mode ----
  const bool ownMark = item->hiddenMark.value_or(false);
  // Both flags and the title are read from item before the wait, after which the pointer may no
  // longer be good. Unset flags count as false.
  const bool hidden = item->hidden.value_or(false);
  std::optional<QString> choice;
  try {
    const auto asked = passwordListDialogs(this).itemActions(this, anchor, ownMark, hidden, position, titleOf(*item));
    choice = co_await asked;
  } catch (...) {}  // no choice: the menu closed
  if (!self) co_return;
  // The vault may have gone away while the menu was open, and a choice made for it must not act
  // any more.
  if (!vaultSourceIsCurrent(this)) choice.reset();
  try {
    if (choice == u"tags") {
      const auto run = editTags(id);
      co_await run;
    } else if (choice == u"hide") {
      const auto run = hideEntry(id);
      co_await run;
    } else if (choice == u"delete") {
      const auto run = deleteEntry(id);
      co_await run;
    }
  } catch (...) {}  // the actions report their own failures
  if (self) menuOpen_ = false;
}

void PasswordListScreen::openEntry(const QString& id) {
  const VaultItem* item = model_->entryById(id);
  if (!item || busy_ || !vaultSourceIsCurrent(this)) return;
  auto* navigator = engine::Navigator::of(this);
  if (!navigator) return;
  // Shared between the page, which sets it, and the coroutine, which reads it after the route has
  // ended and the page may be gone.
  auto changed = std::make_shared<bool>(false);
  QPointer<PasswordListScreen> self(this);
  auto* page =
      new SecretScreen(vault_, {.id = item->id,
                                .name = item->name,
                                .onChanged = [changed] { *changed = true; },
                                .reusedFingerprints = QSet<QString>(model_->reused().begin(), model_->reused().end())});
  auto pushed = navigator->push(hiddenRoute(this, page));
  // The route is awaited in the background, so the click returns at once. The coroutine gets its
  // values as parameters, which stay in its frame after the lambda itself is gone.
  engine::spawn(
      this,
      [](QPointer<PasswordListScreen> self, engine::Future<engine::RouteResult> pushed,
         std::shared_ptr<bool> changed) -> QCoro::Task<> {
        try {
          co_await pushed;
        } catch (...) {}  // the route's end is all that matters here
        if (!self) co_return;
        // The focus returns before the reload, so the list answers keys while it loads.
        self->takeFocusBack();
        // After a visit without changes the reload is allowed to reuse what is unchanged. After a
        // change it is not.
        co_await self->reload(true, !*changed);
        // The list may show only now (a first entry): the keyboard moves on from the screen to it.
        if (self && QApplication::focusWidget() == self.data()) self->requestKeyboardFocus();
      }(self, pushed, changed),
      QStringLiteral("password.open"));
}

// Opens the entry page in edit mode with an empty draft of the given kind. Nothing is stored until
// the page calls onCreate.
void PasswordListScreen::createKind(const QString& kind) {
  if (busy_ || !vaultSourceIsCurrent(this)) return;
  auto* navigator = engine::Navigator::of(this);
  if (!navigator) return;
  // A copy for the page's callback, which therefore does not depend on this screen being alive
  // when the entry is saved.
  PasswordStore store = model_->store();
  QPointer<PasswordListScreen> self(this);
  auto* page = new SecretScreen(
      vault_, {.name = QStringLiteral(".pvsecret"),
               .editOnOpen = true,
               .onCreate = [store](const QString& title, const SecretData& data) { return store.create(data, title); },
               .draft = emptySecretFor(kind),
               .reusedFingerprints = QSet<QString>(model_->reused().begin(), model_->reused().end())});
  auto pushed = navigator->push(hiddenRoute(this, page));
  engine::spawn(
      this,
      [](QPointer<PasswordListScreen> self, engine::Future<engine::RouteResult> pushed) -> QCoro::Task<> {
        try {
          co_await pushed;
        } catch (...) {}  // the route's end is all that matters here
        if (!self) co_return;
        self->takeFocusBack();
        // Reloads in full without asking whether an entry was created, since the route's end does
        // not tell.
        co_await self->reload(true);
        if (self && QApplication::focusWidget() == self.data()) self->requestKeyboardFocus();
      }(self, pushed),
      QStringLiteral("password.create"));
}

QCoro::Task<> PasswordListScreen::newEntryMenu() {
  if (busy_ || !vaultSourceIsCurrent(this)) co_return;
  QPointer<PasswordListScreen> self(this);
  const auto& texts = AppLocalizations::current();
  // The taps only record a choice, and it is acted on after the menu has closed. Shared ownership
  // keeps the string valid for handlers held by the menu.
  auto choice = std::make_shared<QString>();
  std::vector<VaultSheetAction> entries{
      {.icon = glyphs::padlock(), .label = texts.kindLogin(), .onTap = [choice] { *choice = "login"; }},
      {.icon = glyphs::document(), .label = texts.kindNote(), .onTap = [choice] { *choice = "note"; }},
      {.icon = listCardGlyph(), .label = texts.kindCard(), .onTap = [choice] { *choice = "card"; }},
      VaultSheetAction::separator(),
      {.icon = listDownloadGlyph(), .label = texts.importPasswords(), .onTap = [choice] { *choice = "import"; }}};
  FrostedMenuOptions options;
  options.title = texts.newSecret();
  // The menu wants its anchor in screen coordinates, so the button's corner is mapped and its size
  // added.
  options.anchorRect = QRect(createButton_->mapToGlobal(QPoint(0, 0)), createButton_->size());
  const auto shown = showFrostedMenu(this, entries, options);
  co_await shown;
  // The string is still empty when the menu was closed without a tap.
  if (!self || choice->isEmpty()) co_return;
  if (*choice == u"import") {
    const auto run = importCsv();
    co_await run;
  } else {
    createKind(*choice);
  }
}

QCoro::Task<> PasswordListScreen::showMoreMenu() {
  // The menu hangs on the more button, which is hidden with the app bar in search mode, so there
  // is nothing to open it from then.
  if (busy_ || !vaultSourceIsCurrent(this) || !moreButton_->isVisible()) co_return;
  QPointer<PasswordListScreen> self(this);
  const auto& texts = AppLocalizations::current();
  std::vector<VaultSheetAction> entries;
  entries.push_back(
      {.icon = glyphs::refresh(), .label = texts.refresh(), .shortcut = macCommandShortcut(Qt::Key_R), .onTap = [self] {
         if (self) (void)self->refresh();
       }});
  // ---- Hidden entries ----
  std::vector<VaultSheetAction> hiddenChoices =
      hidden_->menuChoices(model_->hiddenVisibility(), [self](HiddenVisibility visibility) {
        if (self) (void)self->setHiddenVisibility(visibility);
      });
  // The separator goes in only together with choices, so an empty group leaves no stray line.
  if (!hiddenChoices.empty()) {
    entries.push_back(VaultSheetAction::separator());
    entries.insert(entries.end(), hiddenChoices.begin(), hiddenChoices.end());
  }
  // ---- end ----
  const QStringList tags = allTags();
  // With entries but no tags the menu goes on with one separator and the export. With tags it has
  // a separator, the header, the entry for all, the tags, another separator and the export.
  if (!tags.isEmpty() || !model_->entries().empty()) entries.push_back(VaultSheetAction::separator());
  if (!tags.isEmpty()) {
    entries.push_back(VaultSheetAction::header(texts.tags()));
    entries.push_back({.icon = model_->selectedTag() ? listTagGlyph() : glyphs::check(),
                       .label = texts.tagAll(),
                       .selected = !model_->selectedTag().has_value(),
                       .onTap = filterControlAction([this] { setFilters(std::nullopt, model_->issuesOnly()); })});
    // Choosing a tag keeps the issues switch as it is at the time of the tap. The check mark
    // replaces the tag icon on the one selected.
    for (const QString& tag : tags)
      entries.push_back({.icon = model_->selectedTag() == tag ? glyphs::check() : listTagGlyph(),
                         .label = tag,
                         .selected = model_->selectedTag() == tag,
                         .onTap = filterControlAction([this, tag] { setFilters(tag, model_->issuesOnly()); })});
    entries.push_back(VaultSheetAction::separator());
  }
  if (!model_->entries().empty())
    entries.push_back({.icon = glyphs::share(), .label = texts.exportPasswords(), .onTap = [self] {
                         if (self) (void)self->exportCsv();
                       }});
  FrostedMenuOptions options;
  options.anchorRect = QRect(moreButton_->mapToGlobal(QPoint(0, 0)), moreButton_->size());
  const auto shown = showFrostedMenu(this, entries, options);
  co_await shown;
}

// The export itself lives in PasswordListFlows. Going through runAction() gives it the same lock
// and failure message as the other actions.
QCoro::Task<> PasswordListScreen::doExport() { co_await PasswordListFlows::exportCsv(this); }

QCoro::Task<> PasswordListScreen::doImport() { co_await PasswordListFlows::importCsv(this); }

// ---- The section ------------------------------------------------------------------------------

namespace {

// The section is a navigator with the list as its first page. openEntry() and createKind() look
// for the navigator around the list and push their pages on it, so the list stays below them.
// root_ is guarded, and calls that come after the list is gone do nothing.
class PasswordSection final : public engine::Navigator, public ShellSectionScreen {
 public:
  explicit PasswordSection(std::shared_ptr<AppVault> vault) {
    setObjectName(QStringLiteral("passwordSection"));
    root_ = new PasswordListScreen(std::move(vault));
    (void)push(engine::fadeThrough(root_));
  }
  void requestKeyboardFocus() override {
    if (root_) root_->requestKeyboardFocus();
  }
  void serveHomeShortcut(HomeShortcutAction action) override {
    if (root_) root_->serveHomeShortcut(action);
  }
  // The list's search, while the list is the page shown.
  void serveSearchShortcut() override {
    // While an entry page covers the list, the shortcut must not start a search underneath it.
    const engine::Route* route = currentRoute();
    if (root_ && route && route->page() == root_) root_->enterSearch();
  }

 private:
  QPointer<PasswordListScreen> root_;
};

}  // namespace

// Registers a factory, and a section is built when the shell calls it with itself as the argument.
// This has to run before the shell asks for the section.
void installPasswordListScreen() {
  shellHooks().sections.passwords = [](VaultShell& shell) -> QWidget* {
    auto* section = new PasswordSection(shell.vault());
    // Looks at the shell's direct children only, so a session deeper in the tree is not picked up.
    // Without a session the section is returned unbound.
    if (auto* session = shell.findChild<HiddenViewSession*>(QString(), Qt::FindDirectChildrenOnly))
      bindHiddenScope(section, session);
    return section;
  };
}

}  // namespace orlimar
