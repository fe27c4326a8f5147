/*
 * Runs the two bulk flows as coroutines that suspend at dialogs and vault work and then check
 * whether they may go on. An export keeps what it started under in a shared ExportRun, asks,
 * decrypts into that run, asks again where needed and writes the file last; meanwhile its
 * listeners can retire the run. An import parses the picked file, creates its rows one by one,
 * reloads the list and reports. Between steps the import checks that the screen still exists,
 * while the export tests its whole authorisation.
 */
#include "password/password_list_flows.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/subscription.h"
#include "engine/platform/fd_io.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "password/csv_import_duplicates.h"
#include "password/password_csv.h"
#include "password/password_glyphs.h"
#include "password/password_list_screen.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "security/vault_privacy_changes.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/theme.h"

#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orlimar {

namespace {

// The sample file of the information step, in a box that scrolls sideways.
QWidget* importSample() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("passwordImportSample"));
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* sample =
      new QLabel(QStringLiteral("name,url,username,password\n"
                                "Forgeport,https://forgeport.dev,wren,h1dd3n\n"
                                "Postmere,https://mail.postmere.net,lark,••••"));
  // Set explicitly, because QLabel otherwise guesses from the content whether it is rich text.
  sample->setTextFormat(Qt::PlainText);
  sample->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono(fontFamilies().mono);
  mono.setPixelSize(12);
  sample->setFont(mono);
  sample->setContentsMargins(10, 8, 10, 8);
  QPalette palette = scroll->palette();
  palette.setColor(QPalette::Window, P::slate2());
  palette.setColor(QPalette::WindowText, P::text());
  scroll->setPalette(palette);
  scroll->viewport()->setAutoFillBackground(true);
  sample->setPalette(palette);
  scroll->setWidget(sample);
  scroll->setWidgetResizable(true);  // as wide as the box, wider lines scroll
  // The height comes from the label's size hint, so the label's font and margins must be set
  // before this line.
  scroll->setFixedHeight(sample->sizeHint().height());
  return scroll;
}

}  // namespace

QStringList importReportDetails(const AppLocalizations& texts, const QStringList& duplicateTitles,
                                const QStringList& unreadColumns) {
  // Up to ten titles are joined as the locale writes a complete list, with its own word before the
  // last item where it has one. Beyond ten that word would suggest the list is complete, so the
  // first ten are joined by separators alone and end in an ellipsis: twelve titles give ten names
  // and the mark. Unread columns are not cut.
  constexpr qsizetype kNamed = 10;
  const QLocale locale(texts.localeTag());
  QStringList lines;
  if (!duplicateTitles.isEmpty()) {
    QString named = locale.createSeparatedList(duplicateTitles);
    if (duplicateTitles.size() > kNamed) {
      // Japanese and Chinese separate the items of a list with the ideographic comma.
      const bool ideographic = locale.language() == QLocale::Japanese || locale.language() == QLocale::Chinese;
      named = duplicateTitles.mid(0, kNamed).join(ideographic ? QStringLiteral("、") : QStringLiteral(", ")) +
              QStringLiteral("…");
    }
    lines.append(texts.importDuplicateNames(named));
  }
  if (!unreadColumns.isEmpty()) lines.append(texts.importColumnsNotRead(locale.createSeparatedList(unreadColumns)));
  return lines;
}

PasswordFlowDialogs passwordFlowDialogs(const QWidget* context) {
  // Built once, on first use, and shared by later calls. The texts are looked up inside the
  // functions, when a dialog is asked for, so the language of the first call is not fixed here.
  static const PasswordFlowDialogs real = [] {
    PasswordFlowDialogs h;
    h.confirm = [](QWidget* context, const PasswordFlowQuestion& question) {
      VaultConfirmOptions options;
      options.cancelLabel = AppLocalizations::current().cancel();
      options.danger = question.danger;
      options.followsSource = true;
      options.summary = question.summary;
      options.detail = question.detail;
      options.onRoute = question.onRoute;
      return showVaultConfirm(context, question.confirmLabel, question.icon, question.message, question.title, options);
    };
    h.importInfo = [](QWidget* context) {
      const auto& texts = AppLocalizations::current();
      VaultConfirmOptions options;
      options.cancelLabel = texts.cancel();
      options.followsSource = true;
      options.extra = importSample();
      options.maxWidth = 440;
      return showVaultConfirm(context, texts.chooseFile(), password_glyphs::downloadTray(), texts.importFormatsBody(),
                              texts.importPasswords(), options);
    };
    return h;
  }();
  const PasswordFlowDialogs* provided = context ? engine::Scope<PasswordFlowDialogs>::of(context) : nullptr;
  if (!provided) return real;
  // Works on a copy, so filling the gaps leaves the provider's object untouched. A provider that
  // sets confirm alone gets the real information step beside it.
  PasswordFlowDialogs dialogs = *provided;
  if (!dialogs.confirm) dialogs.confirm = real.confirm;
  if (!dialogs.importInfo) dialogs.importInfo = real.importInfo;
  return dialogs;
}

// ---- Export ---------------------------------------------------------------------------------------

namespace {

// One export: what it started under, and its retirement.
}  // namespace

// State shared by the export's coroutines and its listeners, alive as long as one of them holds
// it. vault, visibility, token, access and session record the conditions at the start and are
// tested again later.
struct PasswordListFlows::ExportRun {
  QPointer<PasswordListScreen> screen;
  std::vector<VaultItem> snapshot;  // the entries it writes
  std::shared_ptr<AppVault> vault;
  HiddenVisibility visibility = HiddenVisibility::exclude;
  // The screen's action token at the start. A different value on the screen means this run no
  // longer owns the list's action.
  quint64 token = 0;
  std::shared_ptr<HiddenMenuAccess> access;
  std::function<bool()> session;
  // Decrypted entries with their titles; emptied when the run retires or finishes.
  std::vector<std::pair<SecretData, QString>> records;
  // Route of the question now open, null between questions, so that retiring can close it.
  QPointer<engine::Route> confirmation;
  // Goes from false to true once and is not reset.
  bool retired = false;
};

namespace {

// Removal waits for the end of a frame because it can be requested from a dialog's own onRoute,
// while that dialog is still opening. By then the route may be gone or inactive, hence the two
// tests. The frame is requested explicitly, as an idle window might otherwise not produce one.
void removeAfterFrame(QPointer<engine::Route> route) {
  engine::FrameScheduler::instance().addPostFrameCallback([route] {
    if (route && route->isActive()) removeSourceDialog(route);
  });
  engine::FrameScheduler::instance().requestFrame();
}

}  // namespace

QCoro::Task<> PasswordListFlows::exportCsv(QPointer<PasswordListScreen> screen) {
  if (!screen) co_return;
  // Every loaded entry the hidden visibility in force shows, whatever the tag, issues or search filter.
  std::vector<VaultItem> snapshot;
  for (const VaultItem& item : screen->model_->entries())
    if (hiddenItemMatchesVisibility(item, screen->model_->hiddenVisibility())) snapshot.push_back(item);
  if (snapshot.empty()) co_return;

  auto run = std::make_shared<ExportRun>();
  run->screen = screen;
  // Fixed before the first question, so the number the user confirms and the entries read agree
  // even if the list changes in between.
  run->snapshot = std::move(snapshot);
  run->vault = screen->vault_;
  run->visibility = screen->model_->hiddenVisibility();
  run->token = screen->actionToken_;
  run->access = HiddenMenuAccess::capture(screen);
  run->session = SensitiveLease::captureSession(run->vault);

  // Compares the present with the conditions recorded in the run. The screen pointer is tested
  // before it is followed, so this can be called after the screen is destroyed.
  const auto authorized = [run] {
    PasswordListScreen* s = run->screen.data();
    if (run->retired || !s || s->actionToken_ != run->token || s->vault_ != run->vault ||
        s->model_->hiddenVisibility() != run->visibility)
      return false;
    if (run->access->isDisposed() || !run->access->canDisplay() || !run->session()) return false;
    return VaultSectionScope::isCurrentOf(s);
  };
  // Adds the screen's source to authorized(). The listeners test authorized() alone, so losing
  // just the source does not retire the run; the steps end at their next check instead.
  const auto current = [run, authorized] { return authorized() && vaultSourceIsCurrent(run->screen); };
  // The flag is set first, so a repeated or nested call returns at once. The busy state is cleared
  // only while the screen still carries this run's token; with another value it may belong to a
  // later action, which must keep it.
  const auto retire = [run] {
    if (run->retired) return;
    run->retired = true;
    run->records.clear();
    if (run->confirmation) removeAfterFrame(run->confirmation);
    closeExportDialogs(run->screen);
    if (PasswordListScreen* s = run->screen.data(); s && s->actionToken_ == run->token) {
      ++s->actionToken_;  // no run holds this value: the action's own end leaves busy alone
      s->busy_ = false;
      s->setWorking(false);
    }
  };

  // Listeners for the whole run.
  const QMetaObject::Connection lapse =
      QObject::connect(run->access.get(), &HiddenMenuAccess::lapsedChanged, run->access.get(), [authorized, retire] {
        if (!authorized()) retire();
      });
  engine::Subscription leases = SensitiveLease::sessionRevision().listen([authorized, retire](const qint64&) {
    if (!authorized()) retire();
  });
  // Retires without asking authorized(), so the outcome does not depend on whether the model's
  // visibility has already been updated when this notice arrives.
  engine::Subscription privacy = VaultPrivacyChanges::revision().listen([run, retire](const qint64&) {
    if (VaultPrivacyChanges::lastVaultIs(run->vault.get()) && VaultPrivacyChanges::lastVisibility()) retire();
  });
  const auto finish = [&] {
    // The connection's function holds the run, and the run holds access, the sender. Disconnecting
    // breaks that cycle; without it neither would be freed.
    QObject::disconnect(lapse);
    leases.cancel();
    privacy.cancel();
    run->access->dispose();
    run->records.clear();
  };

  try {
    co_await exportSteps(screen, run, current, authorized, retire);
  } catch (...) {
    // A failure is reported only to a run that is still current; a lapsed one ends silently.
    // current() also establishes that the screen still exists before it is used.
    if (current()) screen->showFeedback(AppLocalizations::current().shareFailed(), VaultFeedbackTone::error);
  }
  finish();
}

// The export's steps from its first question to the written file; it ends
// early, without a word, once it is no longer current.
QCoro::Task<> PasswordListFlows::exportSteps(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                             std::function<bool()> current, std::function<bool()> authorized,
                                             std::function<void()> retire) {
  // The listeners react to changes, so a condition that did not hold from the start has to be
  // caught here.
  if (!current()) co_return;
  const auto confirmed = confirmExport(screen, run, current, authorized, retire);
  if (!co_await confirmed) co_return;
  const auto collected = collectRecords(screen, run, current);
  if (!co_await collected) co_return;
  const auto& texts = AppLocalizations::current();
  // Some entries could not be read, so the user decides whether a partial file is wanted. With 10
  // entries confirmed and 8 read, the message gets 8 and 2.
  if (run->records.size() < run->snapshot.size()) {
    const auto count = static_cast<qint64>(run->records.size());
    PasswordFlowQuestion again{
        .title = texts.exportPasswords(),
        .message = texts.feedbackBatchResult(count, static_cast<qint64>(run->snapshot.size()) - count),
        .confirmLabel = texts.export_(),
        .icon = glyphs::warning(),
        .onRoute = [run](engine::Route* route) {
          // The run may have retired after the question was asked but before its route existed.
          // retire() then had nothing to close, so the route is removed as soon as it arrives.
          run->confirmation = route;
          if (run->retired) removeAfterFrame(route);
        }};
    const auto askedAgain = passwordFlowDialogs(screen).confirm(screen, again);
    const std::optional<bool> sure = co_await askedAgain;
    // Cleared once answered, so a later retirement does not go after a dialog that is finished.
    // Cancelling and dismissing both end the export, since only an explicit true passes the next
    // test.
    run->confirmation = nullptr;
    if (sure != std::optional<bool>(true) || !current()) co_return;
  }
  // A copy that leaves the hidden area is confirmed once more.
  const auto leaving = confirmHiddenExport(screen, [run](engine::Route* route) { run->confirmation = route; });
  const bool mayLeave = co_await leaving;
  run->confirmation = nullptr;
  if (!mayLeave || !current()) co_return;
  // The path is asked for last, after the confirmations, so giving up earlier leaves no file
  // behind.
  const auto picked = passwordListDialogs(screen).pickExportPath(screen);
  const std::optional<QString> path = co_await picked;
  if (!path || !current()) co_return;
  // The plaintext is built only here, after the final check, and there is no suspension between
  // that check and the write.
  engine::writePrivateFile(*path, buildPasswordCsv(run->records).toUtf8());
}

// The first confirmation, with the number of entries it covers and, while
// hidden entries are not shown, how many it leaves out.
QCoro::Task<bool> PasswordListFlows::confirmExport(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                                   std::function<bool()> current, std::function<bool()> authorized,
                                                   std::function<void()> retire) {
  const auto& texts = AppLocalizations::current();
  qint64 leftOut = 0;
  if (run->visibility == HiddenVisibility::exclude) {
    try {
      // The listing's stop test is the inverse of current(), so a run that lapses meanwhile can
      // end the listing early. If it throws, leftOut stays 0 and the question shows no note, just
      // as when there are no hidden entries.
      const auto hidden = screen->model_->store().listAll([current] { return !current(); },
                                                          static_cast<int>(hiddenModeOf(HiddenVisibility::only)));
      leftOut = static_cast<qint64>((co_await hidden).size());
    } catch (...) {}  // the count is left out with the listing; the export goes on
    if (!current()) co_return false;
  }
  PasswordFlowQuestion first{
      .title = texts.exportPasswords(),
      .message = texts.exportWarnBody(),
      .confirmLabel = texts.export_(),
      .icon = password_glyphs::warningFilled(),
      .danger = true,
      .summary = texts.itemsCount(static_cast<qint64>(run->snapshot.size())),
      .detail = leftOut > 0 ? std::optional<QString>(texts.exportHiddenLeftOut(leftOut, texts.showHiddenFiles()))
                            : std::nullopt,
      .onRoute = [run, authorized, retire](engine::Route* route) {
        // Stored before the tests below, because retire() closes the dialog through this field.
        // The first branch covers a run that retired before the route arrived, where another
        // retire() would return without doing anything.
        run->confirmation = route;
        if (run->retired)
          removeAfterFrame(route);
        else if (!authorized())
          retire();
      }};
  const auto asked = passwordFlowDialogs(screen).confirm(screen, first);
  const std::optional<bool> yes = co_await asked;
  run->confirmation = nullptr;
  // A yes given after the run has lapsed does not count.
  co_return yes == std::optional<bool>(true) && current();
}

// Decrypts the entries; an unreadable one is left out, none at all is
// reported. False when nothing was read or the run is no longer current.
QCoro::Task<bool> PasswordListFlows::collectRecords(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                                    std::function<bool()> current) {
  screen->setWorking(true);
  // Reads one entry at a time and checks before each, so after a lapse no further entry is
  // decrypted.
  for (const VaultItem& item : run->snapshot) {
    if (!current()) co_return false;
    std::optional<SecretData> data;
    try {
      const auto read = screen->model_->store().read(item.id);
      data = co_await read;
    } catch (...) {}  // an unreadable entry is left out; none at all is reported below
    // Must come before the entry is stored: retire() has already emptied records, and adding to it
    // now would put decrypted data back into a retired run.
    if (!current()) co_return false;
    if (data) run->records.emplace_back(std::move(*data), secretTitleOf(item.name));
  }
  if (run->records.empty()) {
    screen->showFeedback(AppLocalizations::current().feedbackLoadFailed(), VaultFeedbackTone::error);
    co_return false;
  }
  // Ends the working display before the caller goes on to its next question.
  screen->setWorking(false);
  co_return true;
}

// ---- Import ---------------------------------------------------------------------------------------

QCoro::Task<> PasswordListFlows::importCsv(QPointer<PasswordListScreen> screen) {
  if (!screen) co_return;
  const auto& texts = AppLocalizations::current();
  const auto informed = passwordFlowDialogs(screen).importInfo(screen);
  const std::optional<bool> choose = co_await informed;
  // The screen can be destroyed while a dialog is open, so the pointer is tested again after each
  // await before it is used. Only an explicit true leads on to the file picker.
  if (!screen || choose != std::optional<bool>(true)) co_return;
  const auto picked = passwordListDialogs(screen).pickImportFile(screen);
  const std::optional<QByteArray> bytes = co_await picked;
  if (!screen || !bytes || bytes->isEmpty()) co_return;
  const CsvImportResult parsed = importPasswordCsv(*bytes);
  // A file without usable rows is reported in a neutral tone, whereas an empty or unpicked file
  // ends the flow above without a message.
  if (parsed.rows.empty()) {
    screen->showFeedback(texts.importNoValid(), VaultFeedbackTone::neutral);
    co_return;
  }
  // The model may have no metadata yet; an empty map then stands in. The local pointer keeps the
  // map alive through the awaits below, whatever the model does with its own.
  const PasswordMetaView meta =
      screen->model_->meta() ? screen->model_->meta() : std::make_shared<const PasswordMetaMap>();
  CsvImportDuplicates known(screen->model_->entries(), *meta);
  // A copy, so creating entries does not reach through the screen, which may disappear during an
  // await.
  const PasswordStore store = screen->model_->store();
  screen->setWorking(true);
  qint64 imported = 0;
  qint64 failed = 0;
  qint64 duplicates = 0;
  QStringList duplicateTitles;
  for (const CsvImportRow& row : parsed.rows) {
    if (known.checkAndAdd(row)) {
      ++duplicates;
      // The counter takes each skipped row, the list each title once: three duplicate rows titled
      // Mail count as 3 but are named once.
      if (!duplicateTitles.contains(row.title)) duplicateTitles.append(row.title);
      continue;
    }
    // A row that cannot be stored is counted and the loop goes on, so one failure does not cost
    // the remaining rows.
    try {
      const auto created = store.create(secretFromCsvRow(row), row.title);
      co_await created;
      ++imported;
    } catch (...) {
      ++failed;
    }
    // Ends the import without a report when the screen has gone. Entries created up to here stay
    // in the vault; nothing is rolled back.
    if (!screen) co_return;
  }
  const auto reloaded = screen->reload(true);
  co_await reloaded;
  if (!screen) co_return;
  // Failures take precedence over duplicates in the summary: with 8 imported, 2 failed and 1
  // skipped, the text gives 8 and 2, and the skipped row shows only by its title in the details
  // below. Without failures the skipped count is appended when it is not zero.
  QString outcome;
  if (failed > 0)
    outcome = texts.feedbackBatchResult(imported, failed);
  else if (duplicates == 0)
    outcome = texts.importedCount(imported);
  else
    outcome = texts.importedCount(imported) + QStringLiteral(" · ") + texts.duplicatesSkipped(duplicates);
  const VaultFeedbackTone tone = failed > 0 ? VaultFeedbackTone::error : VaultFeedbackTone::success;
  // What did not come over as it stood in the file stays on screen until closed.
  const QStringList details = importReportDetails(texts, duplicateTitles, parsed.unreadColumns);
  if (details.isEmpty())
    screen->showFeedback(outcome, tone);
  else
    screen->showFeedback(outcome + u'\n' + details.join(u'\n'), tone, true);
}

}  // namespace orlimar
