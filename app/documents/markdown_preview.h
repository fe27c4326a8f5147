#pragma once

// Markdown to safe rich text, and the restricted previews that show it.
// Images show only when the document carries them as "data:" addresses;
// nothing is ever fetched.

#include <QImage>
#include <QString>
#include <QTextBrowser>

#include <memory>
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

// What one document may decode of its embedded images, in pixels at their
// own size (an image over what is left is not shown), and the longest side
// an image keeps in the document (larger ones are scaled down as they are
// decoded).
inline constexpr qint64 kMarkdownImagePixelBudget = 16LL * 1024 * 1024;
inline constexpr int kMarkdownImageMaxSide = 2048;

// Decodes an image element's src (alt goes into the fallback text). With a
// budget, an image is decoded only when its pixels fit in what is left,
// which it then takes.
MarkdownImage readMarkdownImage(const QString& src, const QString& alt, qint64* pixelBudget = nullptr);
// A size hint's number: finite and not negative, else none.
std::optional<double> markdownImageDimension(const QString& text);

class PreviewProgress;

// The Markdown preview: the text rendered through md4c and sanitised, with
// its data images added to the document under private names. The document
// is made on a worker thread, images decoded and all; the spinner covers
// the view meanwhile, and the failure card with "Try again" when that
// failed.
class MarkdownPreview : public SafeTextBrowser {
  Q_OBJECT

 public:
  explicit MarkdownPreview(QWidget* parent = nullptr);
  void setMarkdownText(const QString& markdown);
  // The last text given is being rendered; the view still shows the earlier one.
  bool isRendering() const { return rendering_; }
  // The rich text last shown.
  const QString& renderedHtml() const { return html_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();

  QString markdown_;
  QString html_;
  quint64 generation_ = 0;
  bool rendering_ = false;
  PreviewProgress* progress_ = nullptr;
};

// Markdown (GitHub dialect) to HTML, before sanitising.
QString markdownToHtml(const QString& markdown);

// The style sheet of the restricted previews.
QString restrictedPreviewStyleSheet();

}  // namespace orlimar
