/*
 * Turns a tap on a sort field into a stored order. The free sortActions builds the menu entries
 * from the stored choice; the member of the same name supplies the level's settings and sends each
 * tap to saveSort, which derives the next choice, starts the write and waits for it. While
 * pendingSortField_ is set, the level offers no entries and ignores further choices. After the
 * wait the level reports a failure if it still concerns it, clears the pending field and rebuilds.
 */
#include "gallery/gallery_sort.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/content_guard.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"

#include <QPainter>
#include <QPainterPath>

namespace orlimar {

// A stored descending order takes the first branch too: time descending with time chosen gives
// time ascending. Only a field stored as ascending flips to descending.
SortChoice nextSortChoice(SortChoice stored, SortField chosen) {
  if (chosen != stored.field || !stored.ascending) return {chosen, true};
  return {chosen, false};
}

QString sortLabel(const AppLocalizations& texts, SortField field) {
  switch (field) {
    case SortField::size:
      return texts.sortSize();
    case SortField::type:
      return texts.sortType();
    case SortField::time:
      return texts.sortTime();
    case SortField::name:
      break;
  }
  return texts.nameHint();
}

namespace {

// The pen grows with the box, 2 wide for a box of 24, but stays at 1.2 or more, a limit that
// applies to boxes under 14.4. The drawing area is inset by 15 % on each side, 16.8 of 24, which
// leaves room for the round line ends.
VaultGlyph strokedGlyph(std::function<void(QPainter&, const QRectF&)> draw) {
  return VaultGlyph([draw = std::move(draw)](QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, std::max(1.2, box.width() / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    draw(painter, box.adjusted(box.width() * 0.15, box.height() * 0.15, -box.width() * 0.15, -box.height() * 0.15));
    painter.restore();
  });
}

// The icons of the fields: lines of text, a pie, a 2 × 2 grid, a clock.
VaultGlyph fieldGlyph(SortField field) {
  switch (field) {
    case SortField::name:
      return strokedGlyph([](QPainter& p, const QRectF& b) {
        p.drawLine(QPointF(b.left(), b.top() + b.height() * 0.15), QPointF(b.right(), b.top() + b.height() * 0.15));
        p.drawLine(QPointF(b.center().x(), b.top() + b.height() * 0.15), QPointF(b.center().x(), b.bottom()));
      });
    case SortField::size:
      return strokedGlyph([](QPainter& p, const QRectF& b) {
        p.drawEllipse(b);
        p.drawLine(b.center(), QPointF(b.center().x(), b.top()));
        p.drawLine(b.center(), QPointF(b.right(), b.center().y()));
      });
    case SortField::type:
      return strokedGlyph([](QPainter& p, const QRectF& b) {
        // Two squares of 42 % of the width leave a gap of 16 % between them.
        const double w = b.width() * 0.42;
        for (const QPointF& at : {b.topLeft(), QPointF(b.right() - w, b.top()), QPointF(b.left(), b.bottom() - w),
                                  QPointF(b.right() - w, b.bottom() - w)})
          p.drawRoundedRect(QRectF(at, QSizeF(w, w)), w * 0.2, w * 0.2);
      });
    case SortField::time:
      break;
  }
  return strokedGlyph([](QPainter& p, const QRectF& b) {
    p.drawEllipse(b);
    p.drawLine(b.center(), QPointF(b.center().x(), b.top() + b.height() * 0.22));
    p.drawLine(b.center(), QPointF(b.center().x() + b.width() * 0.22, b.center().y() + b.height() * 0.1));
  });
}

}  // namespace

VaultGlyph sortDirectionGlyph(bool ascending) {
  // Both glyphs are built once, on the first call, and later calls return copies of them. The
  // strokes of the arrow head take the box width for x and y alike, so they run at 45 degrees in a
  // box of any shape.
  static const VaultGlyph up = strokedGlyph([](QPainter& p, const QRectF& b) {
    p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x(), b.bottom()));
    p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x() - b.width() * 0.3, b.top() + b.width() * 0.3));
    p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x() + b.width() * 0.3, b.top() + b.width() * 0.3));
  });
  static const VaultGlyph down = strokedGlyph([](QPainter& p, const QRectF& b) {
    p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x(), b.bottom()));
    p.drawLine(QPointF(b.center().x(), b.bottom()),
               QPointF(b.center().x() - b.width() * 0.3, b.bottom() - b.width() * 0.3));
    p.drawLine(QPointF(b.center().x(), b.bottom()),
               QPointF(b.center().x() + b.width() * 0.3, b.bottom() - b.width() * 0.3));
  });
  return ascending ? up : down;
}

std::vector<VaultSheetAction> sortActions(const AppLocalizations& texts, SortChoice stored, bool categoryIcons,
                                          std::function<void(SortField)> choose) {
  std::vector<VaultSheetAction> out;
  for (const SortField field : {SortField::name, SortField::size, SortField::type, SortField::time}) {
    VaultSheetAction entry;
    entry.label = sortLabel(texts, field);
    entry.selected = field == stored.field;
    if (field == stored.field) {
      entry.icon = sortDirectionGlyph(stored.ascending);
      entry.subtitle = stored.ascending ? texts.sortAscending() : texts.sortDescending();
    } else if (categoryIcons) {
      entry.icon = fieldGlyph(field);
    }
    // The entry owns copies of choose and field, because the tap comes after this function has
    // returned.
    entry.onTap = [choose, field] {
      if (choose) choose(field);
    };
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<VaultSheetAction> GalleryScreen::sortActions(bool categoryIcons) {
  // An empty list tells the menu that no order can be chosen now. The same two state checks stand
  // at the top of saveSort, since a menu opened earlier may still deliver a tap.
  if (pendingSortField_ || state_.viewModeSwitching || !LocaleScope::instance()) return {};
  const SettingsController* controller = settings();
  SortChoice stored;
  // Without settings the default of SortChoice stays, time ascending.
  if (controller) stored = {controller->sortField(), controller->sortAsc()};
  // The entries may outlive the level, so a tap goes through a QPointer and does nothing once the
  // level is gone.
  const QPointer<GalleryScreen> self(this);
  return orlimar::sortActions(AppLocalizations::current(), stored, categoryIcons, [self](SortField field) {
    if (self) engine::spawn(self.data(), self->saveSort(field), QStringLiteral("gallery.sort"));
  });
}

engine::Future<void> GalleryScreen::chooseSort(SortField field) { return engine::toFuture(saveSort(field)); }

QCoro::Task<> GalleryScreen::saveSort(SortField field) {
  if (pendingSortField_ || state_.viewModeSwitching || disposed_) co_return;
  SettingsController* settings = this->settings();
  if (!settings || !isVisible() || searchReplacesListing() || timelineNoCtx()) co_return;

  // The level this choice belongs to: a failure is reported only while it is current.
  const std::shared_ptr<AppVault> vault = vault_;
  const QString parent = parentId();
  const quint64 epoch = state_.privacyEpoch;
  const QPointer<SettingsController> captured(settings);
  const QPointer<GalleryScreen> self(this);
  const auto ownsGallery = [self, vault, parent, epoch, captured] {
    return self && !self->disposed_ && self->vault_ == vault && self->parentId() == parent &&
           self->state_.privacyEpoch == epoch && captured && self->settings() == captured.data();
  };
  VaultSourceAccess access(this, ownsGallery);
  if (sortFeedback_) sortFeedback_->clear();
  // Set before the first suspension, so a second choice made during the write returns at the top
  // of this function.
  pendingSortField_ = field;
  rebuild();

  SortChoice stored;
  stored.field = settings->sortField();
  stored.ascending = settings->sortAsc();
  const SortChoice next = nextSortChoice(stored, field);
  engine::Future<void> write = settings->setSort(next.field, next.ascending);
  // Read after this write was started and before it is awaited. If the revision differs
  // afterwards, someone has written the order since, and the failure of this older write no longer
  // matters.
  const qint64 revision = settings->sortRevision();

  // The level can be destroyed during the wait; the guard is tested before any member is touched
  // again.
  const engine::Guard guard(this);
  bool failed = false;
  try {
    co_await write;
  } catch (...) {
    failed = true;
  }
  if (!guard) co_return;
  if (failed && access.isCurrent() && captured && captured->sortRevision() == revision && LocaleScope::instance()) {
    const AppLocalizations& texts = AppLocalizations::current();
    const QString choice = texts.sortBy() + QStringLiteral(" · ") + sortLabel(texts, field);
    if (!sortFeedback_) sortFeedback_ = std::make_unique<VaultActionFeedback>();
    sortFeedback_->report(this, texts.settingsChoiceSaveUnconfirmed(choice));
  }
  access.dispose();
  // Cleared on success and failure alike, even if the level has moved to another folder meanwhile;
  // a field left pending would block every later choice.
  pendingSortField_.reset();
  rebuild();
}

}  // namespace orlimar
