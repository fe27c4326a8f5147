/*
 * Turns a vault item into an ordered list of property lines, shows them as a card in a dialog and
 * sums a folder's contents for its size line. Free functions work out the texts, propertiesLines
 * decides which lines appear, and buildContent maps each line to a widget. showVaultItemProperties
 * hands buildContent to a VaultContentGuard as its details builder, so the card shows the item the
 * guard passes in rather than the caller's copy. A folder's size arrives later: FolderSizeRow
 * starts walkFolder, whose stop test combines the life of the row, the state of the content access
 * and the export guard.
 */
#include "gallery/gallery_properties.h"

#include "engine/async/clock.h"
#include "engine/async/spawn.h"
#include "engine/async/subscription.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_screen.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>
#include <vector>

namespace orlimar {

// ---- Pure parts --------------------------------------------------------------------------------

std::uint64_t saturatingSizeSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // The builtin reports the wrap that plain unsigned addition would hide: 2^63 + 2^63 would become
  // 0 and is returned as 2^64 − 1, while 2^63 + (2^63 − 1) still fits exactly.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// The first match wins, so the order matters: a folder called "trips.jpg" is a folder, not an
// image. The extension is the last resort, and "backup.tar.gz" ends there as "GZ".
QString propertiesTypeText(const VaultItem& item, const AppLocalizations& texts) {
  if (item.isFolder) return texts.typeFolder();
  if (isImageFileName(item.name)) return texts.typeImage();
  if (isVideoFileName(item.name)) return texts.typeVideo();
  if (isPasswordArtefact(item)) return texts.typeSecret();
  if (isTextFileName(item.name)) return texts.typeText();
  return ext(item.name).toUpper();
}

// Kinds outside the switch, such as 0 or 7, give no label, and propertiesLines then leaves out the
// source line instead of showing an empty one.
std::optional<QString> originLabel(const AppLocalizations& texts, std::uint8_t originKind) {
  switch (originKind) {
    case 1:
      return texts.originPhotoLibrary();
    case 2:
      return texts.originFiles();
    case 3:
      return texts.originCamera();
    case 4:
      return texts.originClipboard();
    case 5:
      return texts.originShareIn();
    case 6:
      return texts.originApp();
    default:
      return std::nullopt;
  }
}

QString humanTimeWeek(qint64 msSinceEpoch, const QDateTime& now, const AppLocalizations& texts) {
  if (msSinceEpoch < 1) return {};
  const QLocale locale(texts.localeTag());
  // The zone comes from now, so both dates below are calendar days of the same zone and their
  // difference is meaningful.
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, now.timeZone());
  const QString clock = at.toString(QStringLiteral("HH:mm"));
  const QString dot = QStringLiteral(" · ");
  // Counts date changes, not spans of 24 hours: 23:59 seen at 00:01 the next day is already one
  // day before.
  const qint64 daysBefore = at.date().daysTo(now.date());
  // Seven days back would repeat today's weekday name, so the short form ends at six. Seen from
  // Wednesday the 16th, the 10th is "Thursday" and the 9th gets its full date. Later days give a
  // negative count and also land here.
  if (daysBefore < 7) {
    QString day;
    if (daysBefore == 0) {
      day = texts.dayToday();
    } else if (daysBefore == 1) {
      day = texts.dayYesterday();
    } else if (daysBefore > 1) {
      day = locale.dayName(at.date().dayOfWeek());
    } else {
      // Only a day after now's date gets here; a weekday name would read as one in the past week.
      day = locale.toString(at.date(), QLocale::ShortFormat);
    }
    return day + dot + clock;
  }
  return at.toString(QStringLiteral("yyyy-MM-dd")) + dot + locale.dayName(at.date().dayOfWeek()) + dot + clock;
}

// The order of the pushes is the order on the card. Optional lines are left out when their value
// is missing, so callers must look at the kind and not rely on a fixed index.
std::vector<PropertiesLine> propertiesLines(const VaultItem& item, const QDateTime& now,
                                            const AppLocalizations& texts) {
  using Kind = PropertiesLine::Kind;
  std::vector<PropertiesLine> lines;
  lines.push_back({Kind::name, item.name});
  lines.push_back({Kind::type, propertiesTypeText(item, texts)});
  if (item.isFolder) {
    lines.push_back({Kind::folderSize, {}});
  } else {
    lines.push_back({Kind::size, humanSize(item.size)});
  }
  // A stored time above the signed maximum would turn negative in a plain cast, and humanTimeWeek
  // would answer with an empty text. Clamping keeps it positive.
  const auto clampMs = [](std::uint64_t ms) {
    return qint64(std::min<std::uint64_t>(ms, std::uint64_t(std::numeric_limits<qint64>::max())));
  };
  const bool media = isImageFileName(item.name) || isVideoFileName(item.name);
  if (!item.isFolder && media && item.originMs > 0)
    lines.push_back({Kind::captured, humanTimeWeek(clampMs(item.originMs), now, texts)});
  if (item.addedMs > 0) lines.push_back({Kind::added, humanTimeWeek(clampMs(item.addedMs), now, texts)});
  // Folders end here, so an origin, caption or place stored on a folder is never listed.
  if (item.isFolder) return lines;
  if (const auto origin = originLabel(texts, item.originKind)) lines.push_back({Kind::source, *origin});
  if (!item.caption.isEmpty()) lines.push_back({Kind::caption, item.caption});
  // The smallest int32 marks a missing place. Zero can't serve for that, as latitude 0 is the
  // equator.
  if (item.latE6 != std::numeric_limits<std::int32_t>::min()) lines.push_back({Kind::map, {}});
  return lines;
}

PropertiesMapCard& propertiesMapCard() {
  // Returned by reference so that assigning to the result installs the card builder for later
  // sheets. Until then it is empty, and buildContent skips the map line.
  static PropertiesMapCard card;
  return card;
}

// ---- The folder size -------------------------------------------------------------------------

namespace {

// The parameters are taken by value because the coroutine outlives the call: each listing suspends
// it, and references to the caller's arguments could dangle by then. The pending folders sit on an
// explicit stack, so deep nesting does not nest coroutines.
QCoro::Task<std::uint64_t> walkFolder(std::shared_ptr<AppVault> vault, QString folderId,
                                      std::function<bool()> stillCurrent, std::uint8_t hiddenMode) {
  std::uint64_t total = 0;
  std::vector<QString> stack{folderId};
  // The start folder counts as seen from the beginning, so a child that points back to it is not
  // listed a second time.
  QSet<QString> seen{folderId};
  while (!stack.empty()) {
    if (!stillCurrent()) throw std::runtime_error(kFolderQueryEnded);
    const QString id = stack.back();
    stack.pop_back();
    const std::vector<VaultItem> children = co_await vault->listVisible(id, hiddenMode);
    // The state may have changed while the listing was awaited, so the test is repeated before its
    // children are counted. The exception ends up in the returned future.
    if (!stillCurrent()) throw std::runtime_error(kFolderQueryEnded);
    for (const VaultItem& child : children) {
      // Without hidden access a hidden item never counts.
      if (hiddenMode == 0 && itemIsHidden(child)) continue;
      // Covers files and folders alike: a file listed under two folders counts once, and a cycle
      // of folders ends instead of looping forever.
      if (seen.contains(child.id)) continue;
      seen.insert(child.id);
      if (child.isFolder) {
        stack.push_back(child.id);
      } else {
        total = saturatingSizeSum(total, child.size);
      }
    }
  }
  co_return total;
}

}  // namespace

engine::Future<std::uint64_t> folderContentSize(std::shared_ptr<AppVault> vault, QString folderId,
                                                std::function<bool()> stillCurrent, std::uint8_t hiddenMode) {
  return engine::toFuture(walkFolder(std::move(vault), std::move(folderId), std::move(stillCurrent), hiddenMode));
}

FolderSizeRow::FolderSizeRow(Load walk, RowBuilder rowBuilder, QWidget* parent)
    : QWidget(parent), load_(std::move(walk)), rowBuilder_(std::move(rowBuilder)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Puts a row in place at once. No size is known yet, so it shows the calculating text even
  // before load() runs from the event loop.
  rebuild();
  // The walk starts once the sheet around the row has been let through.
  QMetaObject::invokeMethod(this, &FolderSizeRow::load, Qt::QueuedConnection);
}

// Clears the flag that load() hands out weakly, so a walk still running gets false from its test
// after the row is gone.
FolderSizeRow::~FolderSizeRow() { *alive_ = false; }

QString FolderSizeRow::shownValue() const { return failed_ ? QString() : value_; }

void FolderSizeRow::load() {
  // Keeps a single walk at a time. The flag is set before rebuild() emits stateChanged, so a
  // listener that calls load() again returns here.
  if (calculating_) return;
  calculating_ = true;
  failed_ = false;
  rebuild();
  // The test holds the flag weakly and never touches the row itself, so the walk can call it after
  // the row's destruction.
  std::weak_ptr<bool> weak = alive_;
  const auto mounted = [weak] {
    const auto alive = weak.lock();
    return alive && *alive;
  };
  // The lambda captures nothing and takes the row and the future as parameters. Parameters are
  // kept in the coroutine's frame, while captures would vanish with the temporary closure at the
  // first suspension.
  engine::spawn(
      this,
      [](QPointer<FolderSizeRow> self, engine::Future<std::uint64_t> walk) -> QCoro::Task<> {
        std::optional<std::uint64_t> size;
        bool failed = false;
        try {
          size = co_await walk;
        } catch (...) {
          // A stopped walk and a failed listing look the same from here on: both lead to the
          // failure card.
          failed = true;
        }
        // The row may have been destroyed during the await; the QPointer is null then, and no
        // member may be touched.
        if (!self) co_return;
        // Assigned only on success, so a failed retry leaves the last known size in size_.
        if (size) self->size_ = size;
        self->failed_ = failed;
        self->calculating_ = false;
        self->rebuild();
      }(QPointer<FolderSizeRow>(this), load_(mounted)),
      QStringLiteral("gallery.folderSize"));
}

// Replaces the shown widget to match the current flags, so the flags must be set before the call.
// card_ is set only in the failed state, and stateChanged goes out last, when the new widget is in
// the layout.
void FolderSizeRow::rebuild() {
  const AppLocalizations& t = AppLocalizations::current();
  delete shown_;
  shown_ = nullptr;
  card_ = nullptr;
  if (failed_) {
    value_.clear();
    VaultFeedbackCard::Fields fields;
    fields.message = t.folderSizeFailed();
    fields.actionLabel = t.retry();
    fields.onAction = [this] { load(); };
    fields.tone = VaultFeedbackTone::error;
    card_ = new VaultFeedbackCard(fields);
    shown_ = card_;
  } else {
    // A known size stays hidden while a new walk runs, so an old total is not taken for the new
    // result.
    value_ = !calculating_ && size_ ? humanSize(*size_) : t.calculating();
    shown_ = rowBuilder_(value_);
  }
  layout()->addWidget(shown_);
  updateGeometry();
  emit stateChanged();
}

// ---- The sheet -----------------------------------------------------------------------------------

namespace {

// A label in one of the theme's text colours, following light and dark.
class ThemedLabel : public QLabel {
 public:
  // Takes a function for the colour, not a colour, so that apply() can ask for it again when the
  // theme changes. The first apply() is needed because the listener only covers later changes.
  ThemedLabel(const QString& text, QColor (*color)()) : QLabel(text), color_(color) {
    apply();
    themeSub_ = P::listen([this] { apply(); });
  }

 private:
  void apply() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color_());
    setPalette(palette);
  }

  QColor (*color_)();
  engine::Subscription themeSub_;
};

QWidget* propertyRow(const QString& label, const QString& value, bool mono = false) {
  auto* row = new QWidget;
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(2);
  auto* caption = new ThemedLabel(label, &P::mist);
  caption->setFont(baseFont(12, 500));
  auto* text = new ThemedLabel(value, &P::text);
  text->setObjectName(QStringLiteral("propertyValue"));
  text->setFont(mono ? monoFont(13.5) : baseFont(14));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(caption);
  layout->addWidget(text);
  row->setAccessibleName(label);
  return row;
}

// Pops only when the route around the widget is the current one. Otherwise pop() would close
// whatever lies above it, for instance on a second request while the sheet is already on its way
// out.
void popIfCurrent(QWidget* inside) {
  engine::Route* route = engine::Route::of(inside);
  if (route && route->isCurrent() && route->navigator()) route->navigator()->pop();
}

// Sizes the dialog to the checked content (a small box while the check runs).
class PropertiesFrame : public QWidget {
 public:
  explicit PropertiesFrame(QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // outer holds guard (and takes the frame's whole room).
  void hold(VaultContentGuard* guard, QWidget* outer) {
    guard_ = guard;
    layout()->addWidget(outer);
  }
  // The content changed: the dialog page places the frame again.
  void contentChanged() {
    // Deferred to the next turn of the event loop because the details builder calls this before it
    // returns the new content. At that moment the guard can't have it yet, and the frame would be
    // measured by the old state.
    QTimer::singleShot(0, this, [this] { updateGeometry(); });
  }
  QSize sizeHint() const override {
    QWidget* content = guard_ ? guard_->content() : nullptr;
    return content ? content->sizeHint() : QSize(360, 160);
  }
  bool hasHeightForWidth() const override { return true; }
  // Wrapped text needs more height when the width shrinks, so the question goes on to the content.
  // Without content the answer matches the height in sizeHint().
  int heightForWidth(int width) const override {
    QWidget* content = guard_ ? guard_->content() : nullptr;
    if (!content) return 160;
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  }

 private:
  QPointer<VaultContentGuard> guard_;
};

QWidget* buildContent(QWidget* sheet, const std::shared_ptr<AppVault>& vault, const VaultItem& item,
                      std::uint8_t hiddenMode, VaultContentAccess* access, const std::function<bool()>& exportGuard) {
  const AppLocalizations& t = AppLocalizations::current();

  auto* header = new QWidget;
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  auto* title = new ThemedLabel(t.properties(), &P::brass);
  title->setObjectName(QStringLiteral("propertiesTitle"));
  title->setFont(baseFont(18, 700));
  title->setAccessibleName(t.properties());
  auto* close = makeFeedbackCloseButton(P::mist());
  close->setObjectName(QStringLiteral("properties-close"));
  QObject::connect(close, &QAbstractButton::clicked, sheet, [sheet] { popIfCurrent(sheet); });
  headerLayout->addWidget(title, 1);
  headerLayout->addWidget(close);

  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 12, 0, 0);
  layout->setSpacing(4);
  using Kind = PropertiesLine::Kind;
  // The current time is read once per build, so "Today" and "Yesterday" refer to the moment the
  // card was built and do not move on while it stays open.
  for (const PropertiesLine& line : propertiesLines(item, engine::Clock::instance().wallNow(), t)) {
    switch (line.kind) {
      case Kind::name:
        layout->addWidget(propertyRow(t.nameHint(), displayedName(line.value), /*mono*/ true));
        break;
      case Kind::type:
        layout->addWidget(propertyRow(t.propType(), line.value));
        break;
      case Kind::size:
        layout->addWidget(propertyRow(t.sortSize(), line.value));
        break;
      case Kind::folderSize: {
        const QString folderId = item.id;
        // Everything the walk needs is captured by value or through a QPointer, since a retry may
        // call this long after buildContent has returned.
        auto load = [vault, folderId, hiddenMode, access = QPointer<VaultContentAccess>(access),
                     exportGuard](std::function<bool()> mounted) {
          // Taken anew for each walk. If the access changes its generation in between, the running
          // walk stops even when access is allowed again, and only a retry starts with the new
          // number.
          const quint64 generation = access ? access->generation() : 0;
          auto test = [mounted, access, generation, exportGuard] {
            // The order matters: access is checked for null before it is used, and a deleted
            // access object makes the test false.
            return mounted() && access && access->isAllowed() && access->generation() == generation && exportGuard();
          };
          return folderContentSize(vault, folderId, std::move(test), hiddenMode);
        };
        auto* row =
            new FolderSizeRow(std::move(load), [&t](const QString& value) { return propertyRow(t.sortSize(), value); });
        row->setObjectName(QStringLiteral("folderSizeRow"));
        layout->addWidget(row);
        break;
      }
      case Kind::captured:
        layout->addWidget(propertyRow(t.captureTime(), line.value));
        break;
      case Kind::added:
        layout->addWidget(propertyRow(t.addedTime(), line.value));
        break;
      case Kind::source:
        layout->addWidget(propertyRow(t.sourceLabel(), line.value));
        break;
      case Kind::caption:
        layout->addWidget(propertyRow(t.captionLabel(), line.value));
        break;
      case Kind::map:
        // Needs an installed builder as well as a vault; without either one the line is dropped
        // silently.
        if (const PropertiesMapCard& card = propertiesMapCard(); card && vault)
          layout->addWidget(card(vault, item, hiddenMode, body));
        break;
    }
  }
  VaultCard* card = vaultCard(P::accent(), body, false, nullptr, header);
  card->setObjectName(QStringLiteral("propertiesCard"));
  card->setAccessibleDescription(QStringLiteral("primary"));
  return card;
}

}  // namespace

engine::Future<void> showVaultItemProperties(QWidget* context, std::shared_ptr<AppVault> vault, VaultItem item,
                                             std::uint8_t hiddenMode) {
  // Taken from the caller's context before the dialog exists, and kept for every folder walk the
  // sheet starts.
  const std::function<bool()> exportGuard = hiddenExportGuard(context);
  auto* frame = new PropertiesFrame;
  auto* access = new VaultContentAccess(frame);
  QPointer<PropertiesFrame> frameRef(frame);
  VaultContentGuardOptions options;
  options.itemId = item.id;
  options.hiddenMode = hiddenMode;
  options.access = access;
  // Runs whenever the guard asks for details, with the mode and item it supplies. The frame is
  // held through a QPointer because the builder is stored in the guard's options.
  options.detailsBuilder = [frameRef, vault, access, exportGuard](std::uint8_t mode, const VaultItem& fresh) {
    QWidget* content = buildContent(frameRef, vault, fresh, mode, access, exportGuard);
    if (frameRef) frameRef->contentChanged();
    return content;
  };
  auto* guard = new VaultContentGuard(vault, nullptr, std::move(options));
  guard->setObjectName(QStringLiteral("propertiesGuard"));
  QWidget* protectedGuard = protectHiddenPage(context, guard);
  auto* scope = new VaultEscapeScope(protectedGuard, [frameRef] {
    if (frameRef) popIfCurrent(frameRef);
  });
  // The frame gets the outermost wrapper for its layout but keeps the guard itself, because its
  // size follows the guard's content.
  frame->hold(guard, scope);
  frame->setObjectName(QStringLiteral("itemProperties"));
  engine::Future<engine::RouteResult> shown = showVaultDialog(context, frame);
  // Drops the route result, so callers learn only that the sheet has closed.
  return shown.then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

void showItemProperties(GalleryScreen* level, const VaultItem& item) {
  if (!level) return;
  engine::spawn(
      level,
      [](engine::Future<void> sheet) -> QCoro::Task<> {
        // The coroutine only waits. The sheet's future is created while the arguments are
        // evaluated, so the dialog is requested before spawn() is entered.
        co_await sheet;
      }(showVaultItemProperties(level, level->vault(), item, level->hiddenModeValue())),
      QStringLiteral("gallery.properties"));
}

}  // namespace orlimar
