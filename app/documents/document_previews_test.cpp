// The preview pieces of documents: the lossy UTF-8 decoder, CSV rows and the
// table's column sizing, the HTML sanitiser against hostile documents,
// Markdown images, the viewport rule of the web reader and page numbers.

#include "vault/csv_parse.h"
#include "support/wait_until.h"
#include "documents/csv_preview.h"
#include "documents/document_install.h"
#include "documents/document_keys.h"
#include "documents/document_previews.h"
#include "documents/html_preview.h"
#include "documents/html_web_view.h"
#include "documents/markdown_preview.h"
#include "documents/pdf_viewer_screen.h"
#include "documents/preview_text.h"
#include "documents/reader_chrome.h"
#include "documents/safe_html.h"
#include "documents/testkit/documents_test_support.h"
#include "engine/platform/scoped_override.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "vault/media/media_pool.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include "l10n/app_localizations.h"

#include <functional>

#include <QApplication>
#include <QBuffer>
#include <QTextCursor>
#include <QTimer>
#include <QPlainTextEdit>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QStackedLayout>
#include <QScrollBar>
#include <QSemaphore>
#include <QTableView>
#include <QTest>
#include <QCoreApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

#include <cmath>

namespace orlimar {
namespace {

using testing::pngDataAddress;
using testsupport::waitUntil;

// A QString rather than a QChar, so the cases below can join several with + and compare the result
// directly.
const QString kFffd(QChar::ReplacementCharacter);

// Pins how many replacements a broken sequence yields, not just that it yields some. A prefix that
// could still have become a valid character counts once as a whole; a byte that can't follow the
// one before it starts a new error of its own.
TEST(PreviewText, EachMalformedSequenceBecomesOneReplacement) {
  struct Case {
    const char* hex;
    QString text;
  };
  // Given as hex so that the broken bytes stay readable and show in the failure message. E2 82 is
  // a valid start of a three-byte character, so "61e282" gives one replacement after the a. E0
  // must be followed by A0 to BF, so in "e08080" the E0 fails alone and both 80 bytes are then
  // stray: three. F4 allows at most 8F next, so "f4908080" gives four.
  const Case cases[] = {
      {"61c3a9e282ac", QStringLiteral("aé€")},
      {"f09f9880", QString::fromUtf8("\xF0\x9F\x98\x80")},
      {"efbbbf61", QStringLiteral("\uFEFFa")},      // a byte order mark stays
      {"6180", QStringLiteral("a") + kFffd},        // stray continuation byte
      {"61e282", QStringLiteral("a") + kFffd},      // cut at the end: one
      {"e28261", kFffd + QStringLiteral("a")},      // cut before ASCII
      {"c0af", kFffd + kFffd},                      // overlong lead bytes are never valid
      {"e08080", kFffd + kFffd + kFffd},            // overlong three-byte form
      {"eda080", kFffd + kFffd + kFffd},            // a surrogate
      {"f4908080", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"f09f98", kFffd},                            // cut four-byte sequence
      {"fe", kFffd},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8Lossy(QByteArray::fromHex(c.hex)), c.text) << c.hex;
}

// Without limits the parser accepts whatever it is given: LF, CRLF and a lone CR each end a row,
// and no input is refused as malformed.
TEST(CsvRows, SplitsFieldsRowsAndQuotes) {
  using Rows = std::vector<QStringList>;
  struct Case {
    QString text;
    Rows rows;
  };
  const Rows abc = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  // The edge cases: empty text has no rows, while a lone line break is one row with one empty
  // field. A final line break adds no row, but a second one does. Inside quotes, commas and line
  // breaks are data and a doubled quote is one quote. A quote may also open in mid-field, so
  // ab"c,d"e is the one field abc,de, and a quote left open runs to the end of the text.
  const Case cases[] = {
      {"a,b\nc,d\ne,f\n", abc},
      {"a,b\nc,d\ne,f", abc},
      {"a,b\r\nc,d\r\ne,f\r\n", abc},
      {"a,b\rc,d\re,f", abc},
      {"", {}},
      {"\n", {{""}}},
      {"a,b\n\n", {{"a", "b"}, {""}}},
      {"\"x, y\nz\",w", {{"x, y\nz", "w"}}},
      {"\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      {"ab\"c,d\"e", {{"abc,de"}}},
      {"a,\"open\nrest", {{"a", "open\nrest"}}},
      {"a\n,b,c", {{"a"}, {"", "b", "c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCsv(c.text), c.rows) << c.text.toStdString();
}

TEST(CsvRows, LimitsCutColumnsAndLongFieldsButReadToTheEnd) {
  using Rows = std::vector<QStringList>;
  // Limits this small let a short literal cross them: a third field in a row is dropped and a
  // fourth character in a field is cut.
  const CsvLimits limits{.maxFields = 2, .maxFieldLength = 3};
  struct Case {
    QString text;
    Rows rows;
  };
  const QString cut = QStringLiteral("abc\u2026");
  // The length is counted after unquoting: "ab""cd" reads as ab"cd, five characters, and keeps ab"
  // plus the ellipsis, while "abc" is exactly three and gets no mark. Dropped columns leave no
  // mark in the row, and the parser still has to read through them to find where the next row
  // starts, as "end" shows.
  const Case cases[] = {
      {"a,b,c,d\ne,f", {{"a", "b"}, {"e", "f"}}},
      {"abcdef,x\n", {{cut, "x"}}},
      {"\"ab\"\"cd\",\"abc\"", {{"ab\"\u2026", "abc"}}},
      {"1,2,3,abcdefgh\nend", {{"1", "2"}, {"end"}}},
      {"abcd", {{cut}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCsv(c.text, limits), c.rows) << c.text.toStdString();
}

TEST(CsvRows, RowsPastTheLimitEndReadingWithAMarkerRow) {
  using Rows = std::vector<QStringList>;
  // Exactly two rows must come back unmarked, with or without a final line break. The marker is a
  // third row of one field, so a result can hold maxRows + 1 rows, and callers that size by the
  // limit have to allow for it.
  const CsvLimits limits{.maxRows = 2};
  struct Case {
    QString text;
    Rows rows;
  };
  const QString more(QChar(0x2026));
  const Case cases[] = {
      {"a\nb\n", {{"a"}, {"b"}}},
      {"a\nb", {{"a"}, {"b"}}},
      {"a\nb\nc\n", {{"a"}, {"b"}, {more}}},
      {"a\r\nb\r\nc", {{"a"}, {"b"}, {more}}},
      {"a\n\"b\nc\"\nd,e\n", {{"a"}, {"b\nc"}, {more}}},  // a line break in quotes ends no row
  };
  for (const Case& c : cases) EXPECT_EQ(parseCsv(c.text, limits), c.rows) << c.text.toStdString();
}

class CsvTable : public ::testing::Test {
 protected:
  QFont body{QStringLiteral("DejaVu Sans"), 14};
  QFont heading{QStringLiteral("DejaVu Sans"), 14, 700};
  // The bounds in numbers for a 14 point font at text scale 1: 5 * 14 + 24 = 94 and 22 * 14 + 24 =
  // 332. The 24 is a fixed addition that does not grow with the text scale, as the check at scale
  // 2.0 shows with 5 * 28 + 24 = 164.
  static constexpr double kMin = 5 * 14 + 24;
  static constexpr double kMax = 22 * 14 + 24;
};

// Column widths come from a sample of the rows, so the cost of measuring does not grow with the
// file. The price is that a wide value further down does not widen its column.
TEST_F(CsvTable, ColumnsAreSizedFromTheFirstRowsOnly) {
  std::vector<QStringList> rows(30, QStringList{QStringLiteral("a"), QStringLiteral("b"), QString()});
  rows[3][1] = QString(81, QLatin1Char('x'));   // too long to measure: the maximum
  // Sixty w characters would pass the minimum of 94 by far if they were measured, so a first
  // column still at kMin proves that index 24 lies outside the sample.
  rows[24][0] = QString(60, QLatin1Char('w'));  // the 25th row widens nothing
  rows[1][2] = QStringLiteral("medium text");
  rows[0].append(QStringLiteral("h"));  // the header has one more column
  // The result has as many columns as the widest sampled row: four here, because the first row was
  // given one more field than the others.
  const std::vector<double> widths = measureCsvColumns(rows, body, heading, 1.0);
  ASSERT_EQ(widths.size(), 4u);
  EXPECT_EQ(widths[0], kMin);
  EXPECT_EQ(widths[1], kMax);
  // The expected width is worked out from the font on this machine rather than written as a
  // number, since text metrics differ between font versions. It is rounded up so that the text is
  // not short of a fraction of a pixel.
  const double medium = std::ceil(QFontMetricsF(body).horizontalAdvance(QStringLiteral("medium text"))) + 24;
  EXPECT_EQ(widths[2], std::max(kMin, medium));
  EXPECT_EQ(widths[3], kMin);
  // At twice the text scale every bound doubles its unit.
  EXPECT_EQ(measureCsvColumns({{"a"}}, body, heading, 2.0)[0], 5 * 28 + 24);
}

TEST_F(CsvTable, ColumnsStretchToAWiderViewAndAreCutToANarrowOne) {
  // Spare width is shared equally, not in proportion: 500 - (100 + 200) leaves 200, so both
  // columns grow by 100. In the next line the sum of 700 already exceeds the view, so nothing
  // stretches, and just the column wider than the view is cut, to 400; the total may still exceed
  // the view and scroll.
  EXPECT_EQ(fitCsvColumns({100, 200}, 500), (std::vector<double>{200, 300}));
  EXPECT_EQ(fitCsvColumns({100, 600}, 400), (std::vector<double>{100, 400}));
  // A view that has no width yet gives no widths at all, so callers must expect an empty result
  // rather than one entry per column.
  EXPECT_TRUE(fitCsvColumns({100}, 0).empty());
  // The exact border for a header of 40: with 48 more, 88 in all, it is pinned; at 87 it is not.
  EXPECT_TRUE(csvHeaderPinned(28 + 40 + 20, 40, 1.0));
  EXPECT_FALSE(csvHeaderPinned(28 + 40 + 19, 40, 1.0));
}

// Parsed off the UI thread: an event posted while the parse runs is
// handled before it ends.
void showParsed(CsvPreview& preview, const QString& text) {
  preview.setText(text);
  preview.show();
  // An ASSERT leaves just this helper, not the test that called it. After a timeout the caller
  // goes on with a preview that is still parsing, and its own checks then fail as well.
  ASSERT_TRUE(waitUntil([&] { return !preview.isParsing(); }));
}

TEST_F(CsvTable, HostileFilesAreCutToWhatTheTableLaysOut) {
  // A million columns, one field of 50 MB and five million rows: each parsed
  // while the window answers, laid out cut, and within the memory bound.
  QString wide;
  wide.reserve(2'000'000);
  for (int i = 0; i < 1'000'000; ++i) wide += QStringLiteral("x,");
  // Two rows, the first with a field of 50 * 1024 * 1024 characters. A QString holds two bytes for
  // each, so the input alone takes about 100 MB.
  const QString deep = QStringLiteral("a,") + QString(50 * 1024 * 1024, QLatin1Char('y')) + QStringLiteral("\nb,c\n");
  const QString tall = QStringLiteral("x\n").repeated(5'000'000);
  const QString* hostile[] = {&wide, &deep, &tall};
  // Created after the three inputs, so that building them comes before the measurement and not
  // within it.
  const testing::MemoryPeak memory;
  for (const QString* text : hostile) {
    CsvPreview preview;
    preview.resize(800, 600);
    preview.show();
    // setText() has to return before the parse is done, or no event could be handled in between.
    // The second function tells the helper when the work is over.
    EXPECT_TRUE(testing::uiAnsweredBefore([&] { preview.setText(*text); }, [&] { return !preview.isParsing(); }));
    QApplication::processEvents();
    QAbstractItemModel* model = preview.table()->model();
    // The cast relies on the preview's layout being a QStackedLayout. The table sits inside a page
    // together with the note, so the current page is the table's parent and not the table itself.
    EXPECT_EQ(static_cast<QStackedLayout*>(preview.layout())->currentWidget(), preview.table()->parentWidget());
    EXPECT_LE(model->columnCount(), kCsvShownColumns);
    // One more than the limit, for the marker row. The field bound below has one more for the same
    // reason: a cut field ends in an ellipsis.
    EXPECT_LE(model->rowCount(), kCsvShownRows + 1);
    for (int c = 0; c < model->columnCount(); ++c)
      EXPECT_LE(model->index(0, c).data().toString().size(), kCsvShownFieldLength + 1);
  }
  // The rows left out are marked by a last row of "…", and a note above the
  // table says that the source view holds them; a file that fits has none.
  CsvPreview preview;
  preview.resize(800, 600);
  showParsed(preview, tall);
  ASSERT_EQ(preview.rows().size(), size_t(kCsvShownRows + 1));
  EXPECT_EQ(preview.rows().back(), QStringList{QString(QChar(0x2026))});
  auto* note = preview.findChild<QLabel*>(QStringLiteral("csvLimitNote"));
  ASSERT_TRUE(note);
  // Asked relative to the preview, so the answer depends on whether the note itself is hidden and
  // not on the state of the window.
  EXPECT_TRUE(note->isVisibleTo(&preview));
  EXPECT_EQ(note->text(), AppLocalizations::current().csvPreviewFirstRows());
  // A file of exactly the limit is complete: no marker row and no note. Loading it into the same
  // preview also shows that the note left by the earlier text is taken away again.
  showParsed(preview, QStringLiteral("x\n").repeated(int(kCsvShownRows)));
  ASSERT_EQ(preview.rows().size(), size_t(kCsvShownRows));
  EXPECT_FALSE(note->isVisibleTo(&preview));
  EXPECT_LT(memory.taken(), testing::kHostileFileMemoryBound);
}

TEST_F(CsvTable, PreviewShowsTheTableOrADash) {
  CsvPreview preview;
  preview.resize(800, 600);
  // Three rows of different lengths: two fields, one and three. The table takes its column count
  // from the longest, so the header and the row "ann" are the ones that need filling up.
  showParsed(preview, QStringLiteral("\uFEFFname,age\nann\nbob,42,extra\n"));
  auto* stack = static_cast<QStackedLayout*>(preview.layout());
  EXPECT_EQ(stack->currentWidget(), preview.table()->parentWidget());
  QAbstractItemModel* model = preview.table()->model();
  // The byte order mark is not part of the first header; short rows get empty cells.
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("name"));
  EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), QString());
  // With the header pinned, row 0 of the file is served as header data and the body starts at the
  // file's second row. Model rows and file rows are therefore one apart here, and equal once the
  // header is unpinned.
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(model->columnCount(), 3);
  EXPECT_EQ(model->index(0, 1).data().toString(), QString());
  EXPECT_EQ(model->index(1, 2).data().toString(), QStringLiteral("extra"));
  EXPECT_TRUE(preview.headerPinned());
  double total = 0;
  for (double w : preview.columnWidths()) total += w;
  // The three columns together fill the viewport. The tolerance of 3 allows for about one pixel of
  // rounding in each column.
  EXPECT_NEAR(total, preview.table()->viewport()->width(), 3);

  // Too low for a pinned header: row 0 scrolls with the body.
  preview.resize(800, 60);
  // The resize alone switches the mode, without a new parse. The model pointer taken earlier is
  // still used: the same model now reports three rows, with the header text as its first body row.
  EXPECT_FALSE(preview.headerPinned());
  EXPECT_EQ(model->rowCount(), 3);
  EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("name"));

  // Columns wider in total than the view scroll sideways.
  preview.resize(300, 600);
  // Ninety characters are more than the measuring accepts, so both long columns start from the
  // maximum width and cannot fit side by side in a view of 300.
  showParsed(preview, QStringLiteral("a,b,c\n") + QString(90, QLatin1Char('x')) + QStringLiteral(",") +
                          QString(90, QLatin1Char('y')) + QStringLiteral(",z\n"));
  // The scroll bar's range follows from layout work that may still be queued; reading it before
  // the events are handled could give the old maximum.
  testsupport::drainEvents();
  EXPECT_GT(preview.table()->horizontalScrollBar()->maximum(), 0);

  showParsed(preview, QString());
  // Empty text has no rows, so the stack turns to its other page, a plain label with a dash.
  EXPECT_NE(stack->currentWidget(), preview.table()->parentWidget());
  EXPECT_EQ(qobject_cast<QLabel*>(stack->currentWidget())->text(), QStringLiteral("—"));
}

// One document with many ways to run code or reach the network: event attributes, styles, a base
// address, a refresh, refused link schemes, forms, SVG, an object and a noscript block. The result
// is checked both for what must be gone and for what must survive.
TEST(SafeHtml, HostileMarkupLeavesNothingActive) {
  const QString hostile = QStringLiteral(
      "<!doctype html><html><head><title>T</title><base href=\"http://evil.test/\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=http://evil.test/\">"
      "<link rel=\"stylesheet\" href=\"http://evil.test/a.css\">"
      "<style>@import url(http://evil.test/b.css); body { background: url(http://evil.test/bg) }</style></head>"
      "<body onload=\"steal()\"><p style=\"background:url(http://evil.test/p)\" onclick=\"steal()\">Hello "
      "<b>bold</b></p><script>steal()</script><a href=\"javascript:steal()\">js link</a>"
      "<a href=\" https://example.org/ok \" onmouseover=\"steal()\">web link</a>"
      "<a href=\"file:///etc/passwd\">file link</a><a href=\"data:text/html,<script>x</script>\">data</a>"
      "<img src=\"http://evil.test/track.png\" onerror=\"steal()\">"
      "<svg><script>steal()</script><image href=\"http://evil.test/s\"/></svg>"
      "<form action=\"http://evil.test/\"><input name=q value=secret><button>Go</button></form>"
      "<table><tr><td colspan=\"2\" background=\"http://evil.test/t\">cell</td></tr></table>"
      "<object data=\"http://evil.test/o\"></object><noscript><img src=\"http://evil.test/n\"></noscript>"
      "</body></html>");
  int images = 0;
  QStringList media;
  SafeHtmlOptions options;
  // The sanitiser writes no image or media markup of its own here: it inserts what these callbacks
  // return. Counting the calls shows which tags reached them.
  options.image = [&](const QString&, const std::optional<QString>&) {
    ++images;
    return QStringLiteral("[img]");
  };
  options.media = [&](const QString& tag) {
    media << tag;
    return QStringLiteral("[media]");
  };
  const QString safe = sanitizeHtml(hostile, options);
  // Searched without regard to case in the whole output, so a leftover counts wherever it stands,
  // in a tag, an attribute or the text. "script" would therefore also find a javascript: address,
  // and "secret" would find the value of the dropped input.
  for (const char* gone :
       {"evil.test", "steal", "script", "javascript", "@import", "style", "onload", "onclick", "onerror", "<form",
        "<input", "secret", "file:", "data:", "<base", "<meta", "<link", "<title"})
    EXPECT_FALSE(safe.contains(QLatin1String(gone), Qt::CaseInsensitive)) << gone << "\n" << safe.toStdString();
  // Dropping a link address keeps the words inside the link, hence "js link" and "file link". The
  // kept address has lost the blanks around it, and the cell keeps colspan while its background is
  // dropped.
  for (const char* kept : {"<p>Hello <b>bold</b></p>", "<a href=\"https://example.org/ok\">web link</a>", "js link",
                           "file link", "<td colspan=\"2\">cell</td>"})
    EXPECT_TRUE(safe.contains(QLatin1String(kept))) << kept << "\n" << safe.toStdString();
  EXPECT_EQ(images, 1);  // the one outside noscript and svg
  // Media reach the callback by tag name, once per element.
  EXPECT_EQ(media, QStringList{QStringLiteral("object")});
}

// Beyond some nesting depth the sanitiser gives up on structure and returns the text alone in one
// paragraph. The y from the script element appears as well, but as plain characters in a paragraph
// with no element around it. At 300 levels the markup is still kept, so ordinary deep pages are
// not flattened.
TEST(SafeHtml, HostileNestingShowsAsText) {
  const QString deep = QStringLiteral("<div>").repeated(200000) + QStringLiteral("x");
  EXPECT_EQ(sanitizeHtml(deep + QStringLiteral("<script>y</script>")), QStringLiteral("<p>xy</p>"));
  const QString fine = QStringLiteral("<div>").repeated(300) + QStringLiteral("<b>x</b>");
  EXPECT_TRUE(sanitizeHtml(fine).contains(QLatin1String("<b>x</b>")));
}

// Tables keep at most kMaxTableCells cells in all; the first part left out
// (a cell, a row or a whole table) shows as one ellipsis.
TEST(SafeHtml, TablesAreCutToTheCellLimit) {
  const QString cell = QStringLiteral("<td>c</td>");
  const auto table = [](const QString& rows) { return QStringLiteral("<table>") + rows + QStringLiteral("</table>"); };
  const auto row = [&](int cells) { return QStringLiteral("<tr>") + cell.repeated(cells) + QStringLiteral("</tr>"); };
  // Two cells per row times half the limit gives exactly the limit, which needs kMaxTableCells to
  // be even.
  const int half = kMaxTableCells / 2;
  struct Case {
    const char* name;
    QString html;
    int cells;
    QString marker;  // empty: nothing cut
  };
  // The marker has the shape of what was left out first: a whole row, a cell within a row, or a
  // whole table, which becomes a paragraph. The last case has rows of 200 cells and expects a row
  // marker, so the limit has to fall between two such rows, that is, be a multiple of 200.
  const Case cases[] = {
      {"small", table(row(3).repeated(2)), 6, {}},
      {"at the limit", table(row(2).repeated(half)), kMaxTableCells, {}},
      {"rows past it", table(row(2).repeated(half + 5)), kMaxTableCells, QStringLiteral("<tr><td>\u2026</td></tr>")},
      {"cells past it", table(row(kMaxTableCells + 7)), kMaxTableCells, QStringLiteral("<td>\u2026</td>")},
      {"tables past it", table(row(1)).repeated(kMaxTableCells + 9), kMaxTableCells, QStringLiteral("<p>\u2026</p>")},
      {"200,000 cells", table(row(200).repeated(1000)), kMaxTableCells, QStringLiteral("<tr><td>\u2026</td></tr>")},
  };
  for (const Case& c : cases) {
    const QString safe = sanitizeHtml(c.html);
    // The marker cell holds an ellipsis instead of c, so it is not counted: the output may have
    // one cell more than the limit.
    EXPECT_EQ(safe.count(QLatin1String("<td>c</td>")), c.cells) << c.name;
    // One ellipsis however much is cut: the nine surplus tables or the many surplus rows do not
    // get one each.
    EXPECT_EQ(safe.count(QChar(0x2026)), c.marker.isEmpty() ? 0 : 1) << c.name;
    if (!c.marker.isEmpty()) EXPECT_TRUE(safe.contains(c.marker)) << c.name;
  }
}

TEST(SafeHtml, OnlyWebAndMailLinksAreKept) {
  // Schemes are matched without regard to case and with blanks around the address ignored. What
  // matches neither web nor mail is refused, including a relative address, which has no scheme to
  // judge.
  for (const char* ok : {"http://a.test", "HTTPS://a.test/x?y#z", " mailto:ann@a.test "})
    EXPECT_TRUE(safeLinkAddress(QLatin1String(ok))) << ok;
  for (const char* refused : {"javascript:alert(1)", "JaVaScRiPt:x", "file:///etc", "data:text/html,x", "vbscript:x",
                              "ftp://a.test", "relative/page.html", ""})
    EXPECT_FALSE(safeLinkAddress(QLatin1String(refused))) << refused;
}

// The restricted rendering: images and media become boxes naming them, and
// the browser loads nothing at all.
TEST(RestrictedHtml, ImagesAndMediaBecomeBlockedBoxes) {
  struct Case {
    QString html;
    QString label;
  };
  const QString blocked = QStringLiteral("Blocked remote content");
  // The label prefers the alt text, then the address, and for other media the tag name. An alt
  // attribute that is present but empty still counts as the label, so it must be told apart from a
  // missing one. Embedded data: images are blocked here too, unlike in the Markdown preview.
  const Case cases[] = {
      {"<img alt=\"Logo\" src=\"http://a.test/l.png\">", blocked + " · Logo"},
      {"<img src=\"pic.png\">", blocked + " · pic.png"},
      {"<img>", blocked},
      {"<img alt=\"\" src=\"spacer.gif\">", blocked},  // an empty alt text is an empty label, not the address
      {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", blocked + " · data:image/png;base64,iVBORw0KGgo="},
      {"<video src=\"v.mp4\"></video>", blocked + " · video"},
      {"<iframe src=\"http://a.test\"></iframe>", blocked + " · iframe"},
  };
  for (const Case& c : cases) {
    SafeTextBrowser browser;
    browser.setHtml(restrictedHtml(c.html));
    // The box begins with other characters before its label; the first three are skipped, so this
    // comparison says nothing about them.
    EXPECT_EQ(browser.toPlainText().trimmed().mid(3).trimmed(), c.label) << c.html.toStdString();
    bool image = false;
    // Plain text would not reveal an image that is still in the document, so the formats of all
    // fragments are checked as well.
    for (QTextBlock b = browser.document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it) image |= it.fragment().charFormat().isImageFormat();
    EXPECT_FALSE(image);
  }
  // Asked directly, the browser returns an invalid QVariant for a local file and for a remote
  // style sheet alike. This holds even if some address were to get past the sanitiser.
  SafeTextBrowser browser;
  EXPECT_FALSE(
      browser.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/hostname"))).isValid());
  EXPECT_FALSE(
      browser.loadResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("http://a.test/"))).isValid());
}

// Hostile documents: 20 MB of nested tags and a table of 200,000 cells are
// sanitised and built while the window answers, within the memory bound,
// and then shown.
TEST(HtmlPreview, HostileDocumentsAreBuiltWhileTheWindowAnswers) {
  // The pair of tags is 8 characters long, so dividing by 8 gives 20 * 1024 * 1024 characters of
  // opening tags, with none of them closed.
  const QString deep = QStringLiteral("<div><b>").repeated(20 * 1024 * 1024 / 8) + QStringLiteral("deep");
  const QString cells =
      QStringLiteral("<table>") +
      (QStringLiteral("<tr>") + QStringLiteral("<td>c</td>").repeated(200) + QStringLiteral("</tr>")).repeated(1000) +
      QStringLiteral("</table>");
  const QString* hostile[] = {&deep, &cells};
  const testing::MemoryPeak memory;
  for (const QString* text : hostile) {
    // Declared outside the lambdas because the first one creates the preview and the second one
    // asks it whether it is done.
    std::unique_ptr<HtmlPreview> preview;
    EXPECT_TRUE(testing::uiAnsweredBefore(
        [&] {
          // The constructor takes the text and starts the build, so it belongs inside the timed
          // part.
          preview = std::make_unique<HtmlPreview>(*text, nullptr);
          preview->resize(800, 600);
          preview->show();
        },
        [&] { return !preview->isBuilding(); }));
    // The progress display and the browser take turns: once the build is over the browser is
    // visible and the progress is not.
    EXPECT_TRUE(preview->browser()->isVisible());
    EXPECT_FALSE(preview->buildProgress()->isVisible());
    EXPECT_FALSE(preview->browser()->document()->isEmpty());
  }
  EXPECT_LT(memory.taken(), testing::kHostileFileMemoryBound);
}

// Keeps every thread of the media pool busy until it goes, so that work
// started meanwhile waits in the pool's queue.
class MediaPoolHeld {
 public:
  // The count is read once and kept, so that the number of permits released at the end matches the
  // number of blocked tasks even if the pool's maximum is changed meanwhile.
  MediaPoolHeld() : threads_(mediaPool().maxThreadCount()) {
    for (int i = 0; i < threads_; ++i)
      mediaPool().start([this] {
        started_.release();
        release_.acquire();
      });
    // Waits until the blocking tasks are really running. Otherwise some could still be in the
    // queue, where a later clear() would drop them and leave a thread free for the work that is
    // meant to wait. If the pool is busy with earlier work, this waits for that too.
    started_.acquire(threads_);
  }
  ~MediaPoolHeld() {
    // Order matters: first let the tasks go, then wait for them. They use this object's semaphores
    // through the captured this, so the object may not end while one is still running. The wait
    // also covers work queued in the meantime and not cleared.
    release_.release(threads_);
    mediaPool().waitForDone();
  }

 private:
  int threads_;
  QSemaphore started_;
  QSemaphore release_;
};

// Work dropped from the pool before it ran (as when the application quits)
// fails the preview: the failure card shows in its place, and its "Try
// again" runs the work again, which then shows the document.
TEST(DocumentPreviews, FailedWorkShowsTheCardAndTryAgainRunsItAgain) {
  // The three previews share no interface for their state, so each case brings its own way to make
  // one, to ask whether it is working and to tell whether its document shows.
  struct Case {
    const char* name;
    std::function<QWidget*()> make;
    std::function<bool(QWidget*)> working;
    std::function<bool(QWidget*)> shown;
  };
  const Case cases[] = {
      {"csv",
       [] {
         auto* csv = new CsvPreview;
         csv->setText(QStringLiteral("a,b\n1,2\n"));
         return csv;
       },
       [](QWidget* w) { return static_cast<CsvPreview*>(w)->isParsing(); },
       [](QWidget* w) {
         auto* csv = static_cast<CsvPreview*>(w);
         return csv->rows().size() == 2 && csv->table()->isVisible();
       }},
      {"markdown",
       [] {
         auto* md = new MarkdownPreview;
         md->setMarkdownText(QStringLiteral("# T"));
         return md;
       },
       [](QWidget* w) { return static_cast<MarkdownPreview*>(w)->isRendering(); },
       [](QWidget* w) {
         return static_cast<MarkdownPreview*>(w)->renderedHtml().contains(QLatin1String("<h1>T</h1>"));
       }},
      {"html", [] { return new HtmlPreview(QStringLiteral("<p>hi</p>"), nullptr); },
       [](QWidget* w) { return static_cast<HtmlPreview*>(w)->isBuilding(); },
       [](QWidget* w) {
         SafeTextBrowser* browser = static_cast<HtmlPreview*>(w)->browser();
         return browser->isVisible() && browser->toPlainText().contains(QLatin1String("hi"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block, because the preview has to outlive the hold on the pool:
    // the retry needs free threads.
    std::unique_ptr<QWidget> preview;
    {
      const MediaPoolHeld held;
      // Creating the preview queues its work behind the blocked threads, and clear() then removes
      // it from the queue unrun. Tasks that are already running are not affected by clear(), so
      // the blockers stay until the block ends.
      preview.reset(c.make());
      preview->resize(600, 400);
      preview->show();
      mediaPool().clear();
    }
    auto* card = preview->findChild<VaultFeedbackCard*>(QStringLiteral("previewFailed"));
    ASSERT_TRUE(card);
    // The failure reaches the preview through the event loop, so the card is waited for rather
    // than expected at once.
    ASSERT_TRUE(waitUntil([&] { return card->isVisible(); }));
    // A failed preview must not still claim to be working; anything that waits for the work to end
    // would hang.
    EXPECT_FALSE(c.working(preview.get()));
    EXPECT_FALSE(c.shown(preview.get()));
    ASSERT_TRUE(card->actionButton());
    card->actionButton()->click();
    // The click hides the card at once, before the new attempt has a result.
    EXPECT_FALSE(card->isVisible());
    // Both conditions are needed: the work being over is also true after a second failure.
    ASSERT_TRUE(waitUntil([&] { return !c.working(preview.get()) && c.shown(preview.get()); }));
    EXPECT_FALSE(card->isVisible());
  }
}

TEST(MarkdownImages, OnlyEmbeddedImagesShow) {
  const QString png = pngDataAddress();
  const QString unavailable = QStringLiteral("Image unavailable in preview");
  const QString blocked = QStringLiteral("Blocked remote content");
  struct Case {
    QString src;
    QString alt;
    bool image;
    std::optional<double> width, height;
    QString fallback;
  };
  // A size may follow the address as #WIDTHxHEIGHT, with either side left out. A side that is not
  // usable is ignored on its own, so #-5x10 keeps the height 10, while a form that does not parse,
  // such as #10x10x10, gives no size but still shows the picture. An address without a scheme but
  // with two slashes counts as remote; a relative path is merely unavailable.
  const Case cases[] = {
      {png, "", true, {}, {}, unavailable},
      {png + "#120x80", "", true, 120, 80, unavailable},
      {png + "#120x", "", true, 120, {}, unavailable},
      {png + "#-5x10", "", true, {}, 10, unavailable},
      {png + "#10x10x10", "", true, {}, {}, unavailable},
      {png + "#x", "", true, {}, {}, unavailable},
      {"DATA:application/pdf;base64,JVBERi0=", "", false, {}, {}, unavailable},
      {"data:image/png;base64,***", "", false, {}, {}, unavailable},
      {"data:image/png;base64,aGVsbG8=", "", false, {}, {}, unavailable},  // not a picture
      {"http://a.test/x.png", "", false, {}, {}, blocked},
      {"HTTPS://a.test/x.png", "Logo", false, {}, {}, blocked + " · Logo"},
      {"//a.test/x.png", "", false, {}, {}, blocked},
      {"images/x.png", "", false, {}, {}, unavailable},
  };
  for (const Case& c : cases) {
    const MarkdownImage m = readMarkdownImage(c.src, c.alt);
    EXPECT_EQ(!m.image.isNull(), c.image) << c.src.left(40).toStdString();
    EXPECT_EQ(m.width, c.width) << c.src.left(40).toStdString();
    EXPECT_EQ(m.height, c.height) << c.src.left(40).toStdString();
    // The fallback is filled in even when the image decodes, so a caller has to look at the image
    // first and must not take a fallback as a sign of failure.
    EXPECT_EQ(m.fallback, c.fallback);
    EXPECT_FALSE(m.text);
  }
  // Without a charset a data: address means US-ASCII, and the bytes C3 A9 are above 127. The whole
  // text is refused rather than shown with replacements; with charset=utf-8 the same bytes read as
  // é.
  EXPECT_EQ(readMarkdownImage(QStringLiteral("data:text/plain,caf%C3%A9%20ok"), {}).text, std::nullopt)
      << "US-ASCII by default refuses the accent";
  EXPECT_EQ(readMarkdownImage(QStringLiteral("data:text/plain;charset=utf-8,caf%C3%A9%20ok"), {}).text,
            QStringLiteral("café ok"));
  EXPECT_EQ(readMarkdownImage(QStringLiteral("data:text/plain,hello%20there"), {}).text, QStringLiteral("hello there"));
}

// An embedded image past the cap is not decoded, so a document cannot make
// the preview hold gigabytes.
TEST(MarkdownImages, OversizedEmbeddedImagesAreRefused) {
  // Four base64 characters carry three bytes, so cap / 3 * 4 characters fill the cap and the 400
  // more add 300 bytes. The total is a multiple of four and needs no padding.
  const QString huge = QStringLiteral("data:image/png;base64,") +
                       QString(static_cast<qsizetype>(kMaxEmbeddedImageBytes / 3 * 4 + 400), QLatin1Char('A'));
  const MarkdownImage m = readMarkdownImage(huge, QStringLiteral("big"));
  EXPECT_TRUE(m.image.isNull());
  EXPECT_EQ(m.fallback, QStringLiteral("Image unavailable in preview · big"));
}

TEST(MarkdownPreview, RendersTextAndEmbeddedImagesOnly) {
  MarkdownPreview preview;
  // The picture itself is 5 by 5 and the address asks for 20 by 10, so the size found in the
  // document shows which of the two was used.
  preview.setMarkdownText(QStringLiteral("# Title\n\n![dot](") + pngDataAddress({5, 5}) +
                          QStringLiteral("#20x10) and ![remote](http://a.test/r.png)\n\n<script>x()</script>\n\n"
                                         "[web](https://a.test) [js](javascript:alert(1))\n"));
  ASSERT_TRUE(waitUntil([&] { return !preview.isRendering(); }));
  const QString html = preview.renderedHtml();
  EXPECT_TRUE(html.contains(QLatin1String("<h1>Title</h1>")));
  EXPECT_FALSE(html.contains(QLatin1String("script")));
  EXPECT_FALSE(html.contains(QLatin1String("javascript")));
  EXPECT_TRUE(html.contains(QLatin1String("<a href=\"https://a.test\">web</a>")));
  EXPECT_TRUE(preview.toPlainText().contains(QStringLiteral("Blocked remote content · remote")));
  int images = 0;
  for (QTextBlock b = preview.document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      if (!it.fragment().charFormat().isImageFormat()) continue;
      const QTextImageFormat f = it.fragment().charFormat().toImageFormat();
      EXPECT_EQ(f.width(), 20);
      EXPECT_EQ(f.height(), 10);
      // The format holds just a name; the pixels are a resource of the document under that name.
      // Without the resource the image would take up its space and show nothing.
      EXPECT_FALSE(preview.document()->resource(QTextDocument::ImageResource, QUrl(f.name())).isNull());
      ++images;
    }
  EXPECT_EQ(images, 1);
}

// Ten huge pictures in one document: each is judged by its size before it
// is decoded, the document decodes no more than its budget, and what it
// keeps is scaled down; all of it on a worker while the window answers,
// within the memory bound.
TEST(MarkdownPreview, EmbeddedImagesShareAPixelBudgetAndAreScaledDown) {
  // In pixels: 5600 * 5600 is 31,360,000 and 3000 * 1500 is 4,500,000. Three large pictures take
  // 13,500,000 and a fourth would make 18,000,000, so the expected result places the budget
  // between those two. It also needs the refused bombs, which come first, to use up none of it.
  const QString bomb = pngDataAddress({5600, 5600});
  const QString large = pngDataAddress({3000, 1500});
  QString markdown;
  for (int i = 0; i < 10; ++i) markdown += QStringLiteral("![bomb](") + bomb + QStringLiteral(")\n\n");
  for (int i = 0; i < 4; ++i) markdown += QStringLiteral("![large](") + large + QStringLiteral(")\n\n");
  MarkdownPreview preview;
  preview.resize(800, 600);
  preview.show();
  const testing::MemoryPeak memory;
  EXPECT_TRUE(
      testing::uiAnsweredBefore([&] { preview.setMarkdownText(markdown); }, [&] { return !preview.isRendering(); }));
  EXPECT_LT(memory.taken(), testing::kHostileFileMemoryBound);
  std::vector<QSize> kept;
  for (QTextBlock b = preview.document()->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      if (!it.fragment().charFormat().isImageFormat()) continue;
      const QUrl name(it.fragment().charFormat().toImageFormat().name());
      // The size of the stored pixels, not the size given for layout: 3000 by 1500 reduced to a
      // longer side of 2048 gives 1024 for the other.
      kept.push_back(preview.document()->resource(QTextDocument::ImageResource, name).value<QImage>().size());
    }
  // 5600 × 5600 is over the whole budget; 3000 × 1500 fits three times.
  EXPECT_EQ(kept, std::vector<QSize>(3, QSize(2048, 1024)));
  // The ten bombs and the fourth large picture, each replaced by the text.
  EXPECT_EQ(preview.toPlainText().count(QStringLiteral("Image unavailable in preview")), 11);
}

TEST(WebReader, ViewportTagIsAddedOnce) {
  const QString tag = QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  struct Case {
    QString in;
    QString out;
  };
  // A tag that is already there is recognised in capitals, with single quotes, with its attributes
  // in another order and behind other content; the page then stays exactly as it was.
  const QString present = QStringLiteral("<p>x</p><META content=x NAME='Viewport'>");
  // The tag goes right behind the opening head tag, attributes included, so that it comes before
  // the page's own head content. With no head to find it goes to the very start, even before the
  // doctype.
  const Case cases[] = {
      {present, present},
      {"<!doctype html><HEAD lang=\"en\"><title>t</title>",
       "<!doctype html><HEAD lang=\"en\">" + tag + "<title>t</title>"},
      {"<!doctype html><p>x</p>", tag + "<!doctype html><p>x</p>"},
      {"<body><header class=a>h</header>", "<body><header class=a>" + tag + "h</header>"},
  };
  for (const Case& c : cases) EXPECT_EQ(withViewport(c.in), c.out) << c.in.toStdString();
}

TEST(PdfPageNumbers, ParseTolerantly) {
  struct Case {
    QString text;
    std::optional<int> page;
  };
  // Full-width digits, blanks around the number and a sign are accepted; anything else besides
  // digits gives no number. The range is not checked: "0" and "-2" parse as they stand, so the
  // caller has to compare the result with the document's pages.
  const Case cases[] = {
      {"３", 3},   {" 12 ", 12}, {"+4", 4}, {"0", 0},  {"-2", -2},
      {"1 2", {}}, {"12a", {}},  {"", {}},  {"+", {}}, {"１２", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePageNumber(c.text), c.page) << c.text.toStdString();
}

// The editor reaches the previews, and the library the PDF reader and the
// thumbnails, only through the hooks start-up fills.
TEST_F(CsvTable, LongHeadersEndInAnEllipsisOnTheirSecondLine) {
  const QFontMetricsF metrics(heading);
  const QString words = QStringLiteral("Quarterly revenue by region and product line before tax");
  for (const QString& text : {QStringLiteral("short"), QString(), words}) {
    // Whatever fits in two lines stays as it is.
    EXPECT_EQ(csvHeaderText(text, heading, 10000), text);
  }
  struct Case {
    QString text;
    double width;
  };
  // Three ways to be too long: words that break at blanks, one word of 200 letters with no blank
  // to break at, and a text with a line break of its own, which must not lead to a third line.
  const Case cases[] = {{words, 120}, {QString(200, QLatin1Char('m')), 90}, {words + QStringLiteral("\nmore"), 150}};
  for (const Case& c : cases) {
    const QString shown = csvHeaderText(c.text, heading, c.width);
    const QStringList lines = shown.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << shown.toStdString();
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << shown.toStdString();
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), c.width) << line.toStdString();
    // The first line is an unchanged beginning of the text; the cut is made at the end of the
    // second line alone.
    EXPECT_TRUE(c.text.startsWith(lines[0]));
  }

  // The words twice over, so that the header does not fit even in the widest column this view
  // allows.
  const QString longer = words + QLatin1Char(' ') + words;
  CsvPreview preview;
  preview.resize(400, 600);
  showParsed(preview, longer + QStringLiteral(",b\n1,2\n"));
  QAbstractItemModel* model = preview.table()->model();
  const QString shown = model->headerData(0, Qt::Horizontal).toString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // The tooltip carries the full header, the one place in the table where the part that was cut
  // can still be read.
  EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(), longer);
  // Unpinned, the header row is elided the same way.
  preview.resize(400, 60);
  ASSERT_FALSE(preview.headerPinned());
  EXPECT_TRUE(model->index(0, 0).data().toString().endsWith(QChar(0x2026)));
  EXPECT_EQ(model->index(0, 0).data(Qt::ToolTipRole).toString(), longer);
}

TEST_F(CsvTable, DocumentKeysScrollTheTable) {
  bool may = true;
  // The function captures may by reference, so changing the variable later changes the answer for
  // keys pressed from then on.
  CsvPreview preview([&] { return may; });
  preview.resize(300, 400);
  QString text = QStringLiteral("a,b,c\n");
  for (int i = 0; i < 200; ++i)
    text += QStringLiteral("%1,%2,%3\n").arg(i).arg(QString(60, QLatin1Char('x'))).arg(QString(60, QLatin1Char('y')));
  showParsed(preview, text);
  testsupport::drainEvents();
  QTableView* table = preview.table();
  QScrollBar* v = table->verticalScrollBar();
  QScrollBar* h = table->horizontalScrollBar();
  ASSERT_TRUE(preview.headerPinned());
  // The ranges must be longer than the steps below reach, or a scroll bar would stop at its end
  // and the expected values would be wrong for that reason.
  ASSERT_GT(v->maximum(), 1000);
  ASSERT_GT(h->maximum(), 100);
  table->setFocus();

  // A page step leaves 24 of the viewport's height in view, so that the reader keeps some lines of
  // the previous page.
  const int page = table->viewport()->height() - 24;  // the pinned header is outside the viewport
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    // The position expected after the key, not the distance moved; -1 stands for the end of the
    // range, which is not known in advance.
    int vertical;
    int horizontal;
  };
  // The steps build on each other, so their order matters. Two presses of Down reach 80 and Up
  // returns to 40; Page Down adds a page to that and Page Up takes it off again. An arrow moves 40
  // vertically or 48 sideways. The sideways position is checked after each key too, so a vertical
  // key must leave it alone.
  const Step steps[] = {
      {Qt::Key_Down, {}, 40, 0},
      {Qt::Key_Down, {}, 80, 0},
      {Qt::Key_Up, {}, 40, 0},
      {Qt::Key_PageDown, {}, 40 + page, 0},
      {Qt::Key_PageUp, {}, 40, 0},
      {Qt::Key_Space, {}, 40 + page, 0},
      {Qt::Key_Space, Qt::ShiftModifier, 40, 0},
      {Qt::Key_Right, {}, 40, 48},
      {Qt::Key_Left, {}, 40, 0},
      {Qt::Key_End, {}, -1, 0},
      {Qt::Key_Home, {}, 0, 0},
      {Qt::Key_Down, Qt::ControlModifier, -1, 0},
      {Qt::Key_Up, Qt::ControlModifier, 0, 0},
  };
  for (const Step& s : steps) {
    QTest::keyClick(table, s.key, s.mods);
    EXPECT_EQ(v->value(), s.vertical < 0 ? v->maximum() : s.vertical) << s.key;
    EXPECT_EQ(h->value(), s.horizontal) << s.key;
  }
  // While the page may not act, the keys move nothing.
  may = false;
  QTest::keyClick(table, Qt::Key_PageDown);
  QTest::keyClick(table, Qt::Key_Right);
  EXPECT_EQ(v->value(), 0);
  EXPECT_EQ(h->value(), 0);
}

TEST(DocumentInstall, FillsTheGalleryAndVaultHooks) {
  // Both guards are set up before the install, which writes into hooks that exist outside this
  // test.
  engine::ScopedOverride<GalleryCommandHooks> gallery{galleryCommandHooks()};
  engine::ScopedOverride<VaultHooks> vault{vaultHooks()};
  installDocumentViewers();
  EXPECT_TRUE(galleryCommandHooks().openPdf);
  EXPECT_TRUE(vaultHooks().documentThumbnailer);
}

TEST(DocumentPreviews, TheRealOnesRenderTheText) {
  const DocumentPreviews hooks = documentPreviews();
  // No vault is needed: the entries built by documentPreviews() read nothing but the text and
  // acceptsInput.
  const DocumentPreviewArgs args{nullptr, QStringLiteral("a"), QStringLiteral("x,y\n1,2\n"), [] { return true; }};
  // The entry returns a widget without a parent, so the test has to own it.
  std::unique_ptr<QWidget> csv(hooks.csv(args));
  ASSERT_TRUE(qobject_cast<CsvPreview*>(csv.get()));
  ASSERT_TRUE(waitUntil([&] { return !static_cast<CsvPreview*>(csv.get())->isParsing(); }));
  EXPECT_EQ(static_cast<CsvPreview*>(csv.get())->rows().size(), 2u);
  std::unique_ptr<QWidget> html(hooks.html({nullptr, {}, QStringLiteral("<p>hi</p><img src=x>"), {}}));
  ASSERT_TRUE(qobject_cast<HtmlPreview*>(html.get()));
  ASSERT_TRUE(waitUntil([&] { return !static_cast<HtmlPreview*>(html.get())->isBuilding(); }));
  EXPECT_TRUE(static_cast<HtmlPreview*>(html.get())->browser()->toPlainText().contains(QLatin1String("hi")));
  std::unique_ptr<QWidget> md(hooks.markdown({nullptr, {}, QStringLiteral("# T"), {}}));
  ASSERT_TRUE(qobject_cast<MarkdownPreview*>(md.get()));
  ASSERT_TRUE(waitUntil([&] { return !static_cast<MarkdownPreview*>(md.get())->isRendering(); }));
  EXPECT_TRUE(static_cast<MarkdownPreview*>(md.get())->renderedHtml().contains(QLatin1String("<h1>T</h1>")));
  // Checked for being set but not called, so neither a web view nor a thumbnail is made here.
  EXPECT_TRUE(hooks.webReader);
  EXPECT_TRUE(hooks.textThumbnail);
}

// End on content that grows while it comes into view (the editor filling in
// a long text a part per turn of the event loop) keeps going to the real end.
TEST(DocumentKeys, EndKeepsGoingWhileTheContentGrows) {
  QPlainTextEdit view;
  view.resize(300, 200);
  const QString lines = QStringLiteral("line\n").repeated(200);
  view.setPlainText(lines);
  view.show();
  // The view is its parent and deletes it, which is why nothing here keeps the pointer.
  new DocumentNavigation(&view, {});
  QScrollBar* bar = view.verticalScrollBar();
  int parts = 0;
  // A named std::function, because it schedules itself again. It refers to locals of the test, so
  // the test must not end while a call is still due; waiting for parts == 3 ensures that.
  std::function<void()> grow = [&] {
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    end.insertText(lines);
    if (++parts < 3) QTimer::singleShot(0, grow);
  };
  // Queued before the key is pressed, so that End meets a document of 200 lines which then grows
  // by 200 in each of three turns.
  QTimer::singleShot(0, grow);
  QTest::keyClick(&view, Qt::Key_End);
  ASSERT_TRUE(testsupport::waitUntil([&] { return parts == 3; }));
  QApplication::processEvents();
  // This scroll bar counts lines. The first 200 alone could never pass 600, so the check proves
  // that the range has taken in the added parts before the position is compared with it.
  EXPECT_GT(bar->maximum(), 600);
  EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace orlimar
