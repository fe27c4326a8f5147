/*
 * Turns CSV text into a scrolling table. setText() hands the text to parse(), which works on the
 * media pool and stores the rows when they come back; measure() then derives fonts, colours and
 * raw column widths, and layoutTable() fits those widths to the widget and decides whether the
 * header is pinned. A resize repeats only the layout step, while a font, palette or direction
 * change starts again at measure(). The generation counter and the parsing and failed flags keep
 * outdated or missing results out of the table. The model shares the constant rows and offers row
 * 0 either as the horizontal header or as the first body row.
 */
#include "documents/csv_preview.h"

#include "vault/csv_parse.h"
#include "documents/document_keys.h"
#include "documents/reader_chrome.h"
#include "vault/media/media_pool.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "l10n/texts.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Measuring a fixed number of rows keeps the cost independent of the file's length; a wider field
// further down wraps instead of widening its column.
constexpr int kMeasuredRows = 24;
// What the table lays out of a file a stranger may have made: the first
// columns of each row and the start of each field (a cut one ends in "…").
constexpr CsvLimits kShownCsv{
    .maxFields = kCsvShownColumns, .maxFieldLength = kCsvShownFieldLength, .maxRows = kCsvShownRows};
constexpr qsizetype kMeasuredLength = 80;
// Both paddings go into the size arithmetic and into the style sheet set by measure(), so the two
// uses must stay equal. A column 134 wide leaves 134 - 2 * 12 = 110 for its text.
constexpr double kCellPaddingH = 12;
constexpr double kCellPaddingV = 10;

// The body text size in pixels. It is the inverse of the scale in measure(): a 21 pixel font gives
// scale 1.5, and 14 * 1.5 is 21 again.
double unit(double textScale) { return 14 * textScale; }

// Rows may differ in length, so the longest of them sets the number of columns. No rows give 0.
qsizetype widestRow(const CsvRows& rows) {
  qsizetype n = 0;
  for (const QStringList& row : rows) n = std::max(n, row.size());
  return n;
}

}  // namespace

// At text scale 1 the limits are 5 * 14 + 24 = 94 and 22 * 14 + 24 = 332. A field 100.3 wide
// rounds up to 101 and asks for 125. The result has an entry for the longest row of the whole
// list, so a column that first appears after the measured rows keeps the minimum. No rows give an
// empty result.
std::vector<double> measureCsvColumns(const CsvRows& rows, const QFont& body, const QFont& heading, double textScale) {
  const double s = unit(textScale);
  const double minWidth = 5 * s + 2 * kCellPaddingH;
  const double maxWidth = 22 * s + 2 * kCellPaddingH;
  std::vector<double> widths(static_cast<size_t>(widestRow(rows)), minWidth);
  const QFontMetricsF bodyMetrics(body);
  const QFontMetricsF headingMetrics(heading);
  const size_t measured = std::min(rows.size(), static_cast<size_t>(kMeasuredRows));
  for (size_t r = 0; r < measured; ++r) {
    const QFontMetricsF& metrics = r == 0 ? headingMetrics : bodyMetrics;
    for (qsizetype c = 0; c < rows[r].size(); ++c) {
      const QString& field = rows[r][c];
      double& width = widths[static_cast<size_t>(c)];
      // A column at its maximum cannot grow any more, so its remaining fields need no text
      // measurement.
      if (field.isEmpty() || width >= maxWidth) continue;
      if (field.size() > kMeasuredLength) {
        width = maxWidth;
        continue;
      }
      // Rounding up keeps the column from being a fraction of a pixel too narrow, which would wrap
      // a text that should fit on one line.
      const double line = std::ceil(metrics.horizontalAdvance(field));
      width = std::min(std::max(width, line + 2 * kCellPaddingH), maxWidth);
    }
  }
  return widths;
}

// Widths 94 and 125 in a view of 400 add up to 219, so each grows by 90.5 to 184.5 and 215.5. In a
// view of 100 they become 94 and 100, and the table scrolls sideways. A view without width or a
// list without columns gives an empty list, which also rules out a division by zero.
std::vector<double> fitCsvColumns(std::vector<double> widths, double available) {
  if (available <= 0 || widths.empty()) return {};
  double total = 0;
  for (double& w : widths) {
    // The cut comes before the sum, so the space left over is worked out from the widths that will
    // really be used.
    w = std::min(w, available);
    total += w;
  }
  if (total < available) {
    const double extra = (available - total) / static_cast<double>(widths.size());
    for (double& w : widths) w += extra;
  }
  return widths;
}

// Beside the header there must be room for two text sizes plus 20 pixels of body. At scale 1 a
// header of 54 needs a height of at least 28 + 54 + 20 = 102.
bool csvHeaderPinned(double height, double headerExtent, double textScale) {
  return height >= 2 * unit(textScale) + headerExtent + 20;
}

// Lays the text out only to learn where the second line starts and whether a third would follow. A
// text that fits in two lines comes back unchanged, as does any text when the width is zero or
// less.
QString csvHeaderText(const QString& text, const QFont& font, double width) {
  if (text.isEmpty() || width <= 0) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  first.setLineWidth(width);
  QTextLine second = layout.createLine();
  bool more = false;
  int secondStart = 0;
  // createLine() gives an invalid line once the text is used up. The third call below only asks
  // whether anything is left, so that line needs no width.
  if (second.isValid()) {
    second.setLineWidth(width);
    secondStart = second.textStart();
    more = layout.createLine().isValid();
  }
  layout.endLayout();
  if (!more) return text;
  // The rest goes on one line that ends in the ellipsis; a line break keeps
  // the first line where the layout broke it.
  const QString head = text.left(secondStart).trimmed();
  // Line feeds in the rest would start further lines, so they become spaces before the text is
  // shortened to the width.
  const QString rest = text.mid(secondStart).trimmed().replace(QLatin1Char('\n'), QLatin1Char(' '));
  return head + QLatin1Char('\n') + QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
}

// Row 0 is the header while pinned; otherwise it is the first body row.
class CsvTableModel final : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Pinning changes the row count by one and new rows can change everything, so the swap is
  // announced as a full model reset. The shortened header texts belong to the old rows and are
  // dropped; until setHeaderWidths() runs again, headerText() falls back to the whole field.
  void reset(std::shared_ptr<const CsvRows> rows, bool pinned, QFont heading) {
    beginResetModel();
    rows_ = std::move(rows);
    pinned_ = pinned;
    heading_ = std::move(heading);
    columns_ = rows_ ? static_cast<int>(widestRow(*rows_)) : 0;
    headerTexts_.clear();
    endResetModel();
  }

  // The header fields as shown at these inner column widths.
  void setHeaderWidths(const std::vector<double>& widths) {
    if (!rows_ || rows_->empty()) return;
    QStringList texts;
    // layoutTable() cuts column widths to whole pixels, so the real inner width may be up to one
    // pixel below the one given here. Breaking the text one pixel earlier keeps its line break
    // valid in the narrower column.
    for (int c = 0; c < columns_; ++c)
      texts.append(csvHeaderText(field(0, c), heading_, c < static_cast<int>(widths.size()) ? widths[c] - 1 : 0));
    // Many resizes leave the shortened texts as they were; returning here spares the views a
    // needless repaint.
    if (texts == headerTexts_) return;
    headerTexts_ = texts;
    // Without columns the ranges below would end at -1.
    if (columns_ == 0) return;
    // Row 0 lives in the horizontal header while pinned and in the body otherwise, and each place
    // listens to a different signal.
    if (pinned_)
      emit headerDataChanged(Qt::Horizontal, 0, columns_ - 1);
    else
      emit dataChanged(index(0, 0), index(0, columns_ - 1));
  }

  // Five parsed rows make four table rows while the first is pinned. The subtraction relies on
  // layoutTable() returning before reset() when there are no rows.
  int rowCount(const QModelIndex& parent) const override {
    if (parent.isValid() || !rows_) return 0;
    return static_cast<int>(rows_->size()) - (pinned_ ? 1 : 0);
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : columns_; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    // Maps the table row to the parsed row. While pinned, table row 0 is parsed row 1, so the
    // header branches below apply only to an unpinned header.
    const size_t r = static_cast<size_t>(index.row() + (pinned_ ? 1 : 0));
    const bool header = r == 0;
    if (role == Qt::DisplayRole) return header ? headerText(index.column()) : field(r, index.column());
    // The displayed header may be shortened, so the tooltip and the accessible text are taken from
    // the full field.
    if (header && (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)) return fullHeader(index.column());
    if (role == Qt::FontRole && header) return heading_;
    if (role == Qt::ForegroundRole && header) return P::brass();
    if (role == Qt::BackgroundRole && header) return tint();
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    return {};
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || !rows_ || rows_->empty()) return {};
    if (role == Qt::DisplayRole) return headerText(section);
    if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) return fullHeader(section);
    if (role == Qt::FontRole) return heading_;
    if (role == Qt::ForegroundRole) return P::brass();
    if (role == Qt::BackgroundRole) return tint();
    return {};
  }

  static QColor tint() {
    QColor c = P::brass();
    c.setAlphaF(0.10);
    return c;
  }

 private:
  // A row may be shorter than the widest one; its missing cells read as empty.
  QString field(size_t row, int column) const {
    const QStringList& fields = (*rows_)[row];
    return column < fields.size() ? fields[column] : QString();
  }

  QString headerText(int column) const {
    return column < headerTexts_.size() ? headerTexts_[column] : field(0, column);
  }
  // The whole header text, for the tooltip and assistive technology; none
  // for an empty one.
  QVariant fullHeader(int column) const {
    const QString text = field(0, column);
    return text.isEmpty() ? QVariant() : QVariant(text);
  }

  // Shared with the widget. The rows are constant and a new parse brings a new list, so the model
  // can go on showing the old one until reset().
  std::shared_ptr<const CsvRows> rows_;
  bool pinned_ = true;
  QFont heading_;
  int columns_ = 0;
  QStringList headerTexts_;
};

// The table moves no current cell of its own: its keys are the document
// keys, which act only while the page may.
class CsvTableView final : public QTableView {
 public:
  using QTableView::QTableView;

 protected:
  QModelIndex moveCursor(CursorAction, Qt::KeyboardModifiers) override { return {}; }
};

// rows_ starts as an empty list, not as null, because rows() and the measure() call at the end of
// the constructor dereference it.
CsvPreview::CsvPreview(std::function<bool()> canNavigate, QWidget* parent)
    : QWidget(parent), rows_(std::make_shared<const CsvRows>()), stack_(new QStackedLayout(this)) {
  empty_ = new QLabel(QStringLiteral("—"), this);
  empty_->setAlignment(Qt::AlignCenter);
  table_ = new CsvTableView(this);
  table_->setObjectName(QStringLiteral("csvTable"));
  model_ = new CsvTableModel(table_);
  table_->setModel(model_);
  table_->setWordWrap(true);
  table_->setShowGrid(false);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The user cannot drag the columns; layoutTable() alone sets their widths.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap));
  table_->horizontalHeader()->setHighlightSections(false);
  // The pinned header sits outside the table's viewport, so a page step
  // already leaves it out: nothing more to reserve.
  new DocumentNavigation(table_, {.enabled = std::move(canNavigate), .horizontal = true});
  // The callback goes straight to parse(), because setText() returns early for a text it already
  // holds, even after a failure.
  progress_ = new PreviewProgress([this] { parse(); }, this);
  // Above the table when the file goes on past its rows: the source view
  // holds the rest.
  static_assert(kCsvShownRows == 1000, "the note names the number of rows");
  tablePage_ = new QWidget(this);
  auto* page = new QVBoxLayout(tablePage_);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  limitNote_ = new QLabel(tablePage_);
  limitNote_->setObjectName(QStringLiteral("csvLimitNote"));
  limitNote_->setWordWrap(true);
  limitNote_->setContentsMargins(int(kCellPaddingH), 6, int(kCellPaddingH), 6);
  limitNote_->hide();
  page->addWidget(limitNote_);
  page->addWidget(table_, 1);
  stack_->addWidget(empty_);
  stack_->addWidget(tablePage_);
  stack_->addWidget(progress_);
  // Must come last, since it uses the labels, the table and the stack. With no rows yet it brings
  // up the empty page.
  measure();
}

CsvPreview::~CsvPreview() = default;

void CsvPreview::setText(const QString& text) {
  // parsed_ separates "nothing given yet" from an empty text: source_ starts empty, so without the
  // flag a first empty text would count as unchanged.
  if (parsed_ && text == source_) return;
  parsed_ = true;
  source_ = text;
  parse();
}

// Each run takes a new generation number. rows_ keeps the earlier rows until the new ones arrive.
void CsvPreview::parse() {
  const quint64 generation = ++generation_;
  parsing_ = true;
  failed_ = false;
  progress_->showWorking();
  stack_->setCurrentWidget(progress_);
  // The worker gets its own copy of the text and touches no member of the widget.
  auto parsed = runOnMediaPool([text = source_] {
    // A byte order mark belongs to the file, not to the first header cell.
    const bool mark = text.startsWith(QChar(0xFEFF));
    return std::make_shared<const CsvRows>(parseCsv(mark ? text.mid(1) : text, kShownCsv));
  });
  parsed.then(this, [this, generation](const engine::Future<std::shared_ptr<const CsvRows>>& rows) {
    // If a second text arrives during run 1, generation_ is 2 when run 1 ends; its rows are
    // dropped and parsing_ stays set for run 2.
    if (generation != generation_) return;
    parsing_ = false;
    try {
      // An exception leaving result() leads to the failure card and leaves rows_ as they were.
      // failed_ then keeps a later measure() or resize from replacing the card.
      rows_ = rows.result();
    } catch (...) {
      failed_ = true;
      progress_->showFailed();
      return;
    }
    // measure() switches pages only when parsing_ and failed_ are both clear, so it has to follow
    // them.
    measure();
  });
}

void CsvPreview::measure() {
  // The host may set a text size of its own (the editor's text zoom) through
  // the widget's font; without one the kit's text scale applies.
  if (hasOwnFont_ && font().pixelSize() > 0) {
    scale_ = font().pixelSize() / 14.0;
    body_ = font();
    body_.setWeight(QFont::Medium);
  } else {
    scale_ = kitTextScale(this);
    body_ = kitFont(this, 14, 500);
  }
  heading_ = body_;
  heading_.setWeight(QFont::Bold);
  measured_ = measureCsvColumns(*rows_, body_, heading_, scale_);
  // The model holds a copy of the heading font, so forgetting the shown rows makes layoutTable()
  // reset it even when the rows are the same.
  shown_ = nullptr;
  QPalette pal = empty_->palette();
  pal.setColor(QPalette::WindowText, P::mist());
  empty_->setPalette(pal);
  table_->setFont(body_);
  QColor tint = P::brass();
  tint.setAlphaF(0.10);
  // The first two arguments are the vertical and horizontal padding, in the order CSS expects. The
  // rule and the tint are written with their alpha, which a plain colour name would drop.
  table_->setStyleSheet(QStringLiteral("QTableView { outline: 0; }"
                                       "QTableView::item { padding: %1px %2px; border-bottom: 0.5px solid %3; }"
                                       "QHeaderView::section { background-color: %4; color: %5; padding: %1px %2px;"
                                       " border: none; border-bottom: 0.5px solid %3; font-weight: 700; }")
                            .arg(kCellPaddingV)
                            .arg(kCellPaddingH)
                            .arg(P::line().name(QColor::HexArgb), tint.name(QColor::HexArgb), P::brass().name()));
  // Fonts, colours and widths are up to date by now, but the progress page stays in front until a
  // parse succeeds.
  if (parsing_ || failed_) return;
  limitNote_->setText(texts().csvPreviewFirstRows());
  QPalette notePalette = limitNote_->palette();
  notePalette.setColor(QPalette::WindowText, P::mist());
  limitNote_->setPalette(notePalette);
  limitNote_->setFont(kitFont(this, 12.5, 400));
  // A longer file carries an extra "…" row past the limit, so 1001 entries show the note and
  // exactly 1000 do not.
  limitNote_->setVisible(qsizetype(rows_->size()) > kCsvShownRows);
  stack_->setCurrentWidget(rows_->empty() ? static_cast<QWidget*>(empty_) : tablePage_);
  layoutTable();
}

void CsvPreview::layoutTable() {
  if (rows_->empty() || parsing_ || failed_) return;
  // The viewport is only asked whether it has a width. The widget's own width is used because it
  // stays the same when a vertical scroll bar appears, so the columns do not shift.
  const double available = table_->viewport()->width() > 0 ? width() - 2 * table_->frameWidth() : width();
  const std::vector<double> widths = fitCsvColumns(measured_, available);
  // The header: at most two lines of each field at its column's inner width.
  double h = 0;
  const QFontMetricsF metrics(heading_);
  for (size_t c = 0; c < widths.size(); ++c) {
    const QString text =
        c < static_cast<size_t>((*rows_)[0].size()) ? (*rows_)[0][static_cast<qsizetype>(c)] : QString();
    const double inner = std::max(0.0, widths[c] - 2 * kCellPaddingH);
    const QRectF box = metrics.boundingRect(QRectF(0, 0, inner, 1e6), Qt::TextWordWrap, text);
    // The tallest field counts, but with no more than two lines. With a line spacing of 17, a
    // header that wraps to five lines counts as 34, and the extent becomes 34 + 20 = 54.
    h = std::max(h, std::min(box.height(), 2 * metrics.lineSpacing()));
  }
  const double extent = std::ceil(h) + 2 * kCellPaddingV;
  const bool pinned = csvHeaderPinned(height(), extent, scale_);
  // A plain resize keeps the model as it is; only new rows, new fonts or a change of pinning call
  // for a reset.
  if (pinned != pinned_ || shown_ != rows_.get()) {
    pinned_ = pinned;
    shown_ = rows_.get();
    model_->reset(rows_, pinned_, heading_);
  }
  table_->horizontalHeader()->setVisible(pinned_);
  // The section's bottom rule takes a pixel of its own below the text.
  table_->horizontalHeader()->setFixedHeight(static_cast<int>(extent) + 1);
  // The columns exist in the view only after the reset above. Dropping fractions keeps the sum
  // within the available width, so 184.5 becomes 184.
  for (size_t c = 0; c < widths.size(); ++c) table_->setColumnWidth(static_cast<int>(c), static_cast<int>(widths[c]));
  std::vector<double> inner;
  for (double w : widths) inner.push_back(std::max(0.0, w - 2 * kCellPaddingH));
  // Must follow reset(), which clears the shortened texts.
  model_->setHeaderWidths(inner);
}

std::vector<double> CsvPreview::columnWidths() const {
  std::vector<double> out;
  for (int c = 0; c < model_->columnCount({}); ++c) out.push_back(table_->columnWidth(c));
  return out;
}

void CsvPreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutTable();
}

void CsvPreview::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The attribute tells a font set on this widget from one inherited from its parent. It is read
  // before measure(), which picks the text size by it.
  if (event->type() == QEvent::FontChange) hasOwnFont_ = testAttribute(Qt::WA_SetFont);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::LayoutDirectionChange)
    measure();
}

}  // namespace orlimar
