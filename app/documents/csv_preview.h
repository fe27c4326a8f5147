#pragma once

// The table preview of a CSV document: row 0 is the header, pinned above the
// body when the view is tall enough; columns are sized from the texts of the
// first rows and stretched to fill a wider view; both axes scroll, also with
// the document keys (arrows, Page Up and Down, Space, Home and End).
//
//   auto* preview = new CsvPreview([this] { return mayAct(); }, parent);
//   preview->setText(editorText);  // parses only when the text changed
//
// The text is parsed on a worker thread: the spinner shows meanwhile, and
// the failure card with "Try again" when parsing failed. UI thread only.

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QStackedLayout;
class QTableView;

namespace orlimar {

using CsvRows = std::vector<QStringList>;

// The preview shows at most this many columns, and of each field at most
// this many code units followed by "…" when it goes on; of the rows, the
// first kCsvShownRows, and then a row of "…" when there are more.
inline constexpr qsizetype kCsvShownColumns = 256;
inline constexpr qsizetype kCsvShownFieldLength = 2000;
inline constexpr qsizetype kCsvShownRows = 1000;

// Column widths for rows in logical pixels: every column between 5·s + 24 and
// 22·s + 24 (s = 14 × textScale), widened by the one-line width of the fields
// of the first 24 rows (row 0 measured with heading, the others with body)
// plus 24; a field longer than 80 code units takes the maximum unmeasured.
std::vector<double> measureCsvColumns(const CsvRows& rows, const QFont& body, const QFont& heading, double textScale);

// The widths laid out in a view `available` wide: each cut to the view, and
// when they then fall short of it, each grown by an equal share of the rest.
std::vector<double> fitCsvColumns(std::vector<double> widths, double available);

// Whether the header (headerExtent high) stays pinned in a view `height` high.
bool csvHeaderPinned(double height, double headerExtent, double textScale);

// A header text as shown in a column `width` wide: at most two lines, the
// second ending in "…" when the text goes on.
QString csvHeaderText(const QString& text, const QFont& font, double width);

class CsvTableModel;
class PreviewProgress;

class CsvPreview : public QWidget {
  Q_OBJECT

 public:
  // canNavigate: whether the keys may scroll now (none: always).
  explicit CsvPreview(std::function<bool()> canNavigate = {}, QWidget* parent = nullptr);
  ~CsvPreview() override;

  // Shows text as a table once parsed; an unchanged text keeps the parsed
  // rows and the column widths. A text without rows shows a centred "—".
  // Rows, columns and fields past the limits above are cut.
  void setText(const QString& text);
  // The last text given is being parsed; rows() are still the earlier ones.
  bool isParsing() const { return parsing_; }

  const CsvRows& rows() const { return *rows_; }
  QTableView* table() const { return table_; }
  // The column widths of the table as laid out now.
  std::vector<double> columnWidths() const;
  bool headerPinned() const { return pinned_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void parse();
  void measure();
  void layoutTable();

  std::shared_ptr<const CsvRows> rows_;
  QString source_;
  bool parsed_ = false;
  bool parsing_ = false;
  bool failed_ = false;
  quint64 generation_ = 0;
  PreviewProgress* progress_ = nullptr;
  std::vector<double> measured_;
  QFont body_;
  QFont heading_;
  double scale_ = 1;
  bool hasOwnFont_ = false;
  bool pinned_ = true;
  const CsvRows* shown_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QLabel* empty_ = nullptr;
  QTableView* table_ = nullptr;
  QWidget* tablePage_ = nullptr;
  QLabel* limitNote_ = nullptr;  // shown when the file has more rows than the table
  CsvTableModel* model_ = nullptr;
};

}  // namespace orlimar
