#pragma once

// Markdown to safe rich text, and the restricted previews that show it.
// Images show only when the document carries them as "data:" addresses;
// nothing is ever fetched.

#include <QImage>
#include <QString>
#include <QTextBrowser>

#include <optional>

namespace orlimar {

// A text browser that loads nothing: every resource not added to its
// document by the app is refused, and links are reported, never followed.
class SafeTextBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  explicit SafeTextBrowser(QWidget* parent = nullptr);
  QVariant loadResource(int type, const QUrl& name) override;
};

// What a Markdown image element shows.
struct MarkdownImage {
  QImage image;                 // decoded image, or null
  std::optional<QString> text;  // a text-type data address's content
  std::optional<double> width;  // size hint "#<w>x<h>" of the address
  std::optional<double> height;
  QString fallback;  // what shows when there is neither image nor text
};

// Embedded images larger than this (decoded) are not shown.
inline constexpr qsizetype kMaxEmbeddedImageBytes = 8 * 1024 * 1024;

// Decodes an image element's src (alt goes into the fallback text).
MarkdownImage readMarkdownImage(const QString& src, const QString& alt);
// A size hint's number: finite and not negative, else none.
std::optional<double> markdownImageDimension(const QString& text);

// The Markdown preview: the text rendered through md4c and sanitised, with
// its data images added to the document under private names.
class MarkdownPreview : public SafeTextBrowser {
  Q_OBJECT

 public:
  explicit MarkdownPreview(QWidget* parent = nullptr);
  void setMarkdownText(const QString& markdown);
  // The rich text last shown.
  const QString& renderedHtml() const { return html_; }

 private:
  QString html_;
};

// Markdown (GitHub dialect) to HTML, before sanitising.
QString markdownToHtml(const QString& markdown);

// The style sheet of the restricted previews.
QString restrictedPreviewStyleSheet();

}  // namespace orlimar
