/*
 * Opens the settings screen on a navigator, builds its rows from one table and pushes a page for
 * each row clicked. The installed opener leads to a coroutine that claims the navigator, runs the
 * preparation steps one by one, pushes the screen and keeps the claim until the screen closes, so
 * quick repeated requests give one screen. The screen stays in place and rewrites its texts when
 * settings or language change, while a page is wrapped and built anew for a new language. The
 * privacy lock and the vault source are checked again after waits.
 */
#include "settings_pages/settings_screen.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "settings_pages/about_page.h"
#include "settings_pages/advanced_settings_page.h"
#include "settings_pages/data_storage_page.h"
#include "settings_pages/search_page.h"
#include "settings_pages/settings_pages.h"
#include "settings_pages/share_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "sync/sync_status_views.h"
#include "vault/sync_services.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QApplication>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>

namespace orlimar {

namespace {

// Navigators on which a settings screen is being opened or is open, with
// the token of the call that owns the entry.
std::map<const QObject*, std::shared_ptr<int>>& navigationOwners() {
  // The keys are only compared as addresses and not dereferenced, so an entry does no harm after
  // its navigator is gone.
  static std::map<const QObject*, std::shared_ptr<int>> owners;
  return owners;
}

// Any of these can change while a preparation step runs, so the answer holds only until the next
// co_await and has to be asked for again after it.
bool contextIsCurrent(const QPointer<QWidget>& context) {
  return context && !appPrivacyLocked().value() && vaultSourceIsCurrent(context);
}

QString themeLabel(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::dark:
      return texts().themeDark();
    case ThemeMode::light:
      return texts().themeLight();
    case ThemeMode::system:
      return texts().themeSystem();
  }
  return {};
}

// A widget that is not below a scope is a normal case here, so the exception becomes null.
SettingsController* scopeController(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// A null name marks a break between two cards. Otherwise the name is both the key for openPage and
// the end of the row's object name. fallback says whether failures that arrive after the page
// closed are reported on the screen.
struct RowSpec {
  const char* name;
  QWidget* (*make)(const SettingsPageContext& context);
  VaultGlyph (*icon)();
  QString (AppLocalizations::*title)() const;
  bool fallback;
};

// Rows appear in this order. refresh() looks up several of these names as literals to set
// subtitles, so a name changed only here would silently lose its subtitle.
const RowSpec kRowSpecs[] = {
    {"dataStorage", &makeDataStorageSettingsPage, &glyphs::cloud, &AppLocalizations::dataStorage, true},
    {nullptr, nullptr, nullptr, nullptr, false},
    {"general", &makeGeneralSettingsPage, &glyphs::globe, &AppLocalizations::general, true},
    {"display", &makeDisplaySettingsPage, &glyphs::paintBrush, &AppLocalizations::displaySection, true},
    {"playback", &makePlaybackSettingsPage, &glyphs::playCircle, &AppLocalizations::playbackSection, true},
    {"share", &makeShareSettingsPage, &glyphs::share, &AppLocalizations::shareSettings, true},
    {nullptr, nullptr, nullptr, nullptr, false},
    {"visualSearch", &makeSearchSettingsPage, &glyphs::sparkles, &AppLocalizations::visualSearch, true},
    {"security", &makeSecuritySettingsPage, &glyphs::padlock, &AppLocalizations::security, true},
    {nullptr, nullptr, nullptr, nullptr, false},
    {"advanced", &makeAdvancedSettingsPage, &glyphs::sliders, &AppLocalizations::advancedSettings, false},
    {nullptr, nullptr, nullptr, nullptr, false},
    {"about", &makeAboutSettingsPage, &glyphs::info, &AppLocalizations::about, false},
};

// A page of the settings made again, with the same context, whenever the
// interface language changes, so that every text on it reads in the new
// language at once.
class RetranslatedPage final : public QWidget {
 public:
  // Calls make at once and may end up without a page; openPage checks page() for that before it
  // pushes the wrapper.
  explicit RetranslatedPage(std::function<QWidget*()> make) : make_(std::move(make)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = make_();
    if (page_) layout->addWidget(page_);
    handFocusTo(page_);
    if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { remake(); });
  }
  QWidget* page() const { return page_; }

 private:
  void remake() {
    // The new page is made before the old one is touched, so a null result leaves the old page in
    // use.
    QWidget* next = make_();
    if (!next) return;
    QWidget* old = page_;
    // Has to be read before the old page is hidden, since hiding a widget takes the focus from it.
    QWidget* focus = QApplication::focusWidget();
    const bool hadFocus = old && focus && (focus == old || old->isAncestorOf(focus));
    page_ = next;
    handFocusTo(next);
    if (old) {
      layout()->replaceWidget(old, next);
      // The language can be changed from a row of the old page itself, so that page may still be
      // running a handler and is deleted later. Until then it is hidden, to keep it off the new
      // page.
      old->hide();
      old->deleteLater();
    } else {
      layout()->addWidget(next);
    }
    // The keyboard stays on the page (and Escape with it) across the change.
    if (hadFocus) setFocus(Qt::OtherFocusReason);
  }

  // The route focuses this wrapper when the page comes up: it hands the focus
  // on to the page, which passes it to the scope that answers Escape.
  void handFocusTo(QWidget* page) {
    const bool focusable = page && page->focusPolicy() != Qt::NoFocus;
    setFocusProxy(focusable ? page : nullptr);
    setFocusPolicy(focusable ? Qt::ClickFocus : Qt::NoFocus);
  }

  std::function<QWidget*()> make_;
  QPointer<QWidget> page_;
};

}  // namespace

// No code means the system language. For example, "de" gives "Deutsch", while the unknown "xx"
// comes back as "xx".
QString settingsLanguageLabel(const std::optional<QString>& code) {
  if (!code) return texts().systemDefault();
  for (const SupportedLanguage& language : supportedLanguages())
    if (language.code == *code) return language.name;
  return *code;
}

// The result may be called long after the page closed. It says nothing when the list is gone or
// when its route is covered or leaving; a list outside any route still gets the message.
SettingsFailureFallback settingsFailureAfterClose(QWidget* list) {
  const QPointer<QWidget> context(list);
  return [context](const QString& message) {
    if (!context) return;
    const engine::Route* route = engine::Route::of(context);
    if (route && !(route->isActive() && route->isCurrent())) return;
    showVaultSnack(context, message, {.tone = VaultFeedbackTone::error});
  };
}

// ---- The screen ---------------------------------------------------------------------------------

SettingsScreen::SettingsScreen(std::shared_ptr<AppVault> vault, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)) {
  setObjectName(QStringLiteral("settingsScreen"));
  std::vector<QWidget*> children;
  for (const RowSpec& spec : kRowSpecs) {
    if (!spec.name) {
      children.push_back(settingsGroupBreak());
      continue;
    }
    const QString name = QString::fromLatin1(spec.name);
    auto* row = new SettingsListRow({.icon = spec.icon(),
                                     .title = (texts().*spec.title)(),
                                     .chevron = true,
                                     .accentIcon = name == QLatin1String("dataStorage")});
    // The "general" row becomes "settings-general", the name that row() puts together again.
    row->setObjectName(QStringLiteral("settings-") + name);
    connect(row, &QAbstractButton::clicked, this, [this, name] { openPage(name); });
    children.push_back(row);
  }
  list_ = settingsGrouped(children);
  installSettingsScaffold(this, texts().settings(), list_);
  if (auto* scope = LocaleScope::instance()) connect(scope, &LocaleScope::changed, this, [this] { refresh(); });
}

// ~QObject would cut this connection only after the members of this class are destroyed; here it
// is cut while they still exist.
SettingsScreen::~SettingsScreen() { QObject::disconnect(changed_); }

SettingsListRow* SettingsScreen::row(const QString& name) const {
  // Not a Q_OBJECT class: found by name, checked by its dynamic type.
  return dynamic_cast<SettingsListRow*>(findChild<QWidget*>(QStringLiteral("settings-") + name));
}

// The scope is found through the parents, which a screen under construction need not have yet, so
// the controller is looked up on show.
void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void SettingsScreen::refresh() {
  SettingsController* c = scopeController(this);
  // Connects only when the controller is another one. Otherwise each show would add a connection
  // and one change would run refresh() several times.
  if (c != controller_) {
    QObject::disconnect(changed_);
    controller_ = c;
    if (c) changed_ = connect(c, &SettingsController::changed, this, [this] { refresh(); });
  }
  // Titles in the language now in force.
  if (auto* title = findChild<QLabel*>(QStringLiteral("settingsTitle"))) {
    title->setText(texts().settings());
    title->setAccessibleName(texts().settings());
  }
  for (const RowSpec& spec : kRowSpecs)
    if (spec.name)
      if (SettingsListRow* r = row(QString::fromLatin1(spec.name))) r->setTitle((texts().*spec.title)());
  // The titles above need no controller and are already translated at this point; the subtitles
  // wait until the screen is below a scope.
  if (!c) return;
  if (SettingsListRow* r = row(QStringLiteral("dataStorage"))) {
    r->setSubtitle(syncLabel(SyncLocationStore::instance()->location().channel));
  }
  if (SettingsListRow* r = row(QStringLiteral("general"))) r->setSubtitle(settingsLanguageLabel(c->locale()));
  if (SettingsListRow* r = row(QStringLiteral("display"))) r->setSubtitle(themeLabel(c->themeMode()));
  if (SettingsListRow* r = row(QStringLiteral("visualSearch")))
    r->setSubtitle(c->visualSearchEnabled() ? texts().stateOn() : texts().stateOff());
  if (SettingsListRow* r = row(QStringLiteral("advanced"))) r->setSubtitle(texts().maintenanceDiagnostics());
}

void SettingsScreen::openPage(const QString& name) {
  if (!sourceAcceptsInput(this)) return;
  const auto spec = std::find_if(std::begin(kRowSpecs), std::end(kRowSpecs),
                                 [&name](const RowSpec& row) { return row.name && name == QLatin1String(row.name); });
  if (spec == std::end(kRowSpecs)) return;
  engine::Navigator* navigator = engine::Navigator::of(list_);
  if (!navigator) return;
  const auto make = spec->make;
  // Bound to the screen's list and not to the new page, because the list is still there to show a
  // failure after the page has closed.
  SettingsPageContext context{vault_, spec->fallback ? settingsFailureAfterClose(list_) : SettingsFailureFallback{}};
  // make and context are captured by value: the wrapper calls them again on each language change,
  // long after this function has returned.
  auto* page = new RetranslatedPage([make, context] { return make(context); });
  if (!page->page()) {
    delete page;
    return;
  }
  navigator->push(engine::fadeThrough(page));
}

// ---- Opening ------------------------------------------------------------------------------------

namespace {

// The parameters are taken by value because the coroutine goes on after its caller has returned.
// The QPointer turns null if the context is deleted during a wait.
QCoro::Task<> openSettingsTask(QPointer<QWidget> context, std::shared_ptr<AppVault> vault,
                               std::vector<std::function<engine::Future<void>()>> preSteps) {
  if (!contextIsCurrent(context)) co_return;
  engine::Navigator* navigator = engine::Navigator::of(context);
  if (!navigator) co_return;
  auto& owners = navigationOwners();
  // No co_await stands between this check and the entry made below, so a second request cannot
  // slip in between.
  if (owners.count(navigator)) co_return;
  // Marks the entry as this call's own. If the navigator dies and a new one gets the same address
  // and its own entry, a late release from here finds another token and leaves that entry alone.
  const auto token = std::make_shared<int>(0);
  owners[navigator] = token;
  const QPointer<engine::Navigator> nav(navigator);
  const auto release = [nav, token, key = static_cast<const QObject*>(navigator)] {
    auto& all = navigationOwners();
    const auto it = all.find(key);
    if (it != all.end() && it->second == token) all.erase(it);
  };
  // A navigator destroyed during a wait frees its entry at once. The release at the end of the
  // coroutine then finds nothing of its own, so running both is harmless.
  QObject::connect(navigator, &QObject::destroyed, [release] { release(); });
  try {
    bool current = true;
    for (const auto& step : preSteps) {
      if (!contextIsCurrent(context)) {
        current = false;
        break;
      }
      const engine::Future<void> done = step ? step() : engine::makeReadyFuture();
      co_await done;
    }
    // Checked once more because the last step was followed by a wait and no check of its own; nav
    // is tested too, since the navigator may have been destroyed meanwhile.
    if (current && contextIsCurrent(context) && nav) {
      const auto closed = nav->push(engine::fadeThrough(new SettingsScreen(vault)));
      // Waits until the screen is closed. Leaving earlier would release the navigator and let a
      // second screen open over the first.
      co_await closed;
    }
  } catch (...) {
    release();
    throw;
  }
  release();
}

}  // namespace

engine::Future<void> openVaultSettings(QWidget* context, std::shared_ptr<AppVault> vault,
                                       std::vector<std::function<engine::Future<void>()>> preSteps) {
  return engine::toFuture(openSettingsTask(QPointer<QWidget>(context), std::move(vault), std::move(preSteps)));
}

void installSettingsScreen() {
  shellHooks().sections.settingsOpener = [](QWidget* context, std::shared_ptr<AppVault> vault,
                                            std::vector<std::function<engine::Future<void>()>> prepare) {
    const engine::Future<void> opened = openVaultSettings(context, std::move(vault), std::move(prepare));
    // A failing preparation step reaches Diag through the spawned wait.
    engine::spawn(
        context, [](engine::Future<void> f) -> QCoro::Task<> { co_await f; }(opened), QStringLiteral("settings.open"));
  };
}

}  // namespace orlimar
