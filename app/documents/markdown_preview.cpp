/*
 * Turns Markdown into a rich-text document on a worker thread and shows it in a read-only browser.
 * The text goes through md4c to HTML, then through the sanitizer, whose image callback decodes
 * embedded images and stores them as resources of the new document. render() starts this work and
 * a continuation on the UI thread installs the finished document. A generation counter makes sure
 * that the result of an older text is thrown away. The browser itself loads nothing, so an image
 * shows only if it was put into the document beforehand.
 */
#include "documents/markdown_preview.h"

#include "documents/reader_chrome.h"
#include "documents/safe_html.h"
#include "l10n/app_localizations.h"
#include "shell/kit/theme.h"
#include "vault/media/media_pool.h"

#include <md4c-html.h>

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QCoreApplication>
#include <QPointer>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

const QRegularExpression& remotePattern() {
  static const QRegularExpression re(QStringLiteral("^(?:https?:)?//"), QRegularExpression::CaseInsensitiveOption);
  return re;
}

QString fallbackText(const QString& src, const QString& alt) {
  const auto& t = AppLocalizations::current();
  QString text = remotePattern().match(src).hasMatch() ? t.htmlBlockedRemote() : t.markdownImageUnavailable();
  if (!alt.isEmpty()) text += QStringLiteral(" · ") + alt;
  return text;
}

// The parts of a data address: the type in lower case, "text/plain" when none is given, the
// charset as written or empty, and the content already decoded.
struct DataAddress {
  QString mime;
  QString charset;
  QByteArray content;
};

// "data:[<type>][;param]*[;base64],<content>"; none when malformed.
std::optional<DataAddress> parseDataAddress(const QString& address) {
  const qsizetype comma = address.indexOf(QLatin1Char(','));
  if (comma < 0) return std::nullopt;
  // The caller has checked for "data:", whose five characters are skipped. In
  // "data:image/png;base64,AAAA" the comma is at 21, so 16 characters remain: "image/png;base64".
  QStringList params = address.mid(5, comma - 5).split(QLatin1Char(';'));
  bool base64 = false;
  // The first entry is the type, so base64 counts as a marker only after it, and only in last
  // place.
  if (params.size() > 1 && params.last().trimmed().compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0) {
    base64 = true;
    params.removeLast();
  }
  DataAddress out;
  out.mime = params.value(0).trimmed().toLower();
  if (out.mime.isEmpty()) out.mime = QStringLiteral("text/plain");
  for (qsizetype i = 1; i < params.size(); ++i) {
    const QString p = params[i].trimmed();
    if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) out.charset = p.mid(8);
  }
  // Percent escapes are undone first, because base64 characters such as "+" or "=" may be written
  // that way.
  const QByteArray raw = QByteArray::fromPercentEncoding(address.mid(comma + 1).toUtf8());
  if (base64) {
    auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    out.content = *decoded;
  } else {
    out.content = raw;
  }
  return out;
}

}  // namespace

SafeTextBrowser::SafeTextBrowser(QWidget* parent) : QTextBrowser(parent) {
  QFont body = font();
  body.setPixelSize(15);
  setFont(body);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  // Set after setReadOnly(), which chooses interaction flags of its own. Links stay clickable, but
  // with both open settings off a click does not navigate.
  setTextInteractionFlags(Qt::TextBrowserInteraction);
}

// The document asks here for a resource it does not hold. The empty answer means that no address
// in the text leads to a file or network read.
QVariant SafeTextBrowser::loadResource(int, const QUrl&) { return {}; }

std::optional<double> markdownImageDimension(const QString& text) {
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Gives a text, an image or just the fallback. The fallback is filled in first, so each early
// return leaves something to show.
MarkdownImage readMarkdownImage(const QString& src, const QString& alt, qint64* pixelBudget) {
  MarkdownImage out;
  out.fallback = fallbackText(src, alt);
  if (!src.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) return out;
  const qsizetype hash = src.indexOf(QLatin1Char('#'));
  const QString address = hash < 0 ? src : src.left(hash);
  // Decoded content is at most three quarters of its base64 form.
  if (address.size() / 4 * 3 > kMaxEmbeddedImageBytes + 3) return out;
  const std::optional<DataAddress> data = parseDataAddress(address);
  // The estimate above assumes base64; content written plainly can be longer than that, so the
  // real size is checked too.
  if (!data || data->content.size() > kMaxEmbeddedImageBytes) return out;
  if (data->mime.startsWith(QLatin1String("text/"))) {
    const QByteArray charset = data->charset.isEmpty() ? QByteArray("US-ASCII") : data->charset.toLatin1();
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return out;
    // decode() does its work when it is converted to a string, so hasError() has a meaning only
    // after this line.
    const QString text = decoder.decode(data->content);
    if (decoder.hasError()) return out;
    out.text = text;
    return out;
  }
  if (!data->mime.startsWith(QLatin1String("image/"))) return out;
  QBuffer buffer;
  buffer.setData(data->content);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size comes from the image header, so an oversized image is turned away before its pixels
  // are decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return out;
  // Widened before multiplying: 50000 by 50000 is 2,500,000,000, more than a 32-bit int holds.
  const qint64 pixels = qint64(size.width()) * size.height();
  // Null means no budget. Otherwise images share it in the order they appear: with 100 left, one
  // of 80 is taken, one of 30 is refused, and one of 20 still fits.
  if (pixelBudget) {
    if (pixels > *pixelBudget) return out;
    *pixelBudget -= pixels;
  }
  if (std::max(size.width(), size.height()) > kMarkdownImageMaxSide)
    reader.setScaledSize(size.scaled(kMarkdownImageMaxSide, kMarkdownImageMaxSide, Qt::KeepAspectRatio));
  out.image = reader.read();
  if (out.image.isNull()) return out;
  if (hash >= 0) {
    // The fragment carries the display size: "#200x100" gives width 200 and height 100, "#200x" a
    // width alone. Without exactly one "x" both stay unset.
    const QStringList parts = src.mid(hash + 1).split(QLatin1Char('x'));
    if (parts.size() == 2) {
      out.width = markdownImageDimension(parts[0]);
      out.height = markdownImageDimension(parts[1]);
    }
  }
  return out;
}

QString markdownToHtml(const QString& markdown) {
  const QByteArray in = markdown.toUtf8();
  QByteArray out;
  // md4c hands over its output in pieces that are not null-terminated, so each is appended by
  // length. The callback captures nothing and reaches the result through the user pointer.
  md_html(
      in.constData(), static_cast<MD_SIZE>(in.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* data) {
        static_cast<QByteArray*>(data)->append(text, static_cast<qsizetype>(size));
      },
      &out, MD_DIALECT_GITHUB, 0);
  return QString::fromUtf8(out);
}

QString restrictedPreviewStyleSheet() {
  const QString text = P::text().name();
  const QString accent = P::brass().name();
  QColor tint = P::brass();
  tint.setAlphaF(0.10);
  // The form with alpha is needed here: plain name() would drop the 10 percent and give a solid
  // fill.
  const QString fill = tint.name(QColor::HexArgb);
  return QStringLiteral(
             "body { color: %1; }"
             "a { color: %2; }"
             "code { background-color: %3; color: %2; font-family: 'GeistMono', 'Menlo', 'SFMono-Regular', "
             "'Consolas', monospace; }"
             "pre { background-color: %3; padding: 10px; }"
             "table { border-width: 1px; border-style: solid; border-color: %4; }"
             "th { background-color: %3; padding: 6px; }"
             "td { padding: 6px; }"
             "blockquote { margin-left: 12px; border-left: 3px solid %2; }")
      .arg(text, accent, fill, P::line().name());
}

namespace {

struct RenderedMarkdown {
  QString html;
  // Made on a worker and moved to the UI thread, where the one continuation
  // that receives it adopts or deletes it.
  QTextDocument* document = nullptr;
};

// Off the UI thread: the document of markdown, with its images decoded
// within the pixel budget.
RenderedMarkdown renderMarkdown(const QString& markdown, const QString& styleSheet, QThread* uiThread) {
  RenderedMarkdown out;
  // Owned here until the end, so an exception on the way deletes the document.
  auto owned = std::make_unique<QTextDocument>();
  QTextDocument* doc = owned.get();
  doc->setDefaultStyleSheet(styleSheet);
  doc->setDocumentMargin(16);
  int next = 0;
  qint64 pixelBudget = kMarkdownImagePixelBudget;
  SafeHtmlOptions options;
  options.image = [&](const QString& src, const std::optional<QString>& altText) {
    const QString alt = altText.value_or(QString());
    const MarkdownImage image = readMarkdownImage(src, alt, &pixelBudget);
    // Escaped, so that markup inside an embedded text shows as characters instead of taking
    // effect.
    if (image.text) return QStringLiteral("<span>%1</span>").arg(image.text->toHtmlEscaped());
    if (image.image.isNull())
      return QStringLiteral("<span style=\"font-size: 12px;\">%1</span>").arg(image.fallback.toHtmlEscaped());
    // The made-up name is the key that links the tag to the resource. The counter keeps two images
    // of one document apart.
    const QUrl name(QStringLiteral("orlimar-embedded:%1").arg(next++));
    doc->addResource(QTextDocument::ImageResource, name, image.image);
    QString tag = QStringLiteral("<img src=\"%1\" alt=\"%2\"").arg(name.toString(), alt.toHtmlEscaped());
    if (image.width) tag += QStringLiteral(" width=\"%1\"").arg(*image.width);
    if (image.height) tag += QStringLiteral(" height=\"%1\"").arg(*image.height);
    return tag + QLatin1Char('>');
  };
  options.media = [](const QString&) { return QString(); };
  out.html = sanitizeHtml(markdownToHtml(markdown), options);
  // Comes after the sanitizer, whose callback has by now added the images that the tags refer to.
  doc->setHtml(out.html);
  // An object can be moved only from the thread it lives on, so the worker does it, as its last
  // touch of the document.
  doc->moveToThread(uiThread);
  out.document = owned.release();
  return out;
}

}  // namespace

MarkdownPreview::MarkdownPreview(QWidget* parent) : SafeTextBrowser(parent) {
  document()->setDefaultStyleSheet(restrictedPreviewStyleSheet());
  document()->setDocumentMargin(16);
  // render() takes the text from markdown_, so the progress widget can start it again without
  // knowing the text.
  progress_ = new PreviewProgress([this] { render(); }, this);
  progress_->hide();
}

void MarkdownPreview::setMarkdownText(const QString& markdown) {
  markdown_ = markdown;
  render();
}

void MarkdownPreview::render() {
  const quint64 generation = ++generation_;
  rendering_ = true;
  progress_->showWorking();
  progress_->setGeometry(rect());
  progress_->show();
  progress_->raise();
  // The captures are evaluated here on the UI thread and copied, so the worker never touches this
  // widget or the theme.
  auto rendered = runOnMediaPool([markdown = markdown_, styleSheet = restrictedPreviewStyleSheet(), ui = thread()] {
    return renderMarkdown(markdown, styleSheet, ui);
  });
  // The application is the context, so that a document made for a view
  // that is gone or has moved on is deleted, not lost.
  rendered.then(QCoreApplication::instance(),
                [self = QPointer<MarkdownPreview>(this), generation](const engine::Future<RenderedMarkdown>& result) {
                  RenderedMarkdown out;
                  bool failed = false;
                  try {
                    out = result.result();
                  } catch (...) {
                    failed = true;
                  }
                  // Takes ownership before any return, so a stale, orphaned or failed result
                  // cleans up after itself.
                  std::unique_ptr<QTextDocument> document(out.document);
                  // For an older generation the progress display stays as it is; it belongs to the
                  // newer render, which will end it.
                  if (!self || generation != self->generation_) return;
                  self->rendering_ = false;
                  if (failed) {
                    self->progress_->showFailed();
                    return;
                  }
                  self->progress_->hide();
                  self->html_ = out.html;
                  // The parent makes the editor the owner, so this document is in turn deleted
                  // when the next one replaces it.
                  document->setParent(self);
                  // The editor deletes the document it replaces (a child of it), and with
                  // it the images of the last text.
                  self->setDocument(document.release());
                });
}

void MarkdownPreview::resizeEvent(QResizeEvent* event) {
  SafeTextBrowser::resizeEvent(event);
  // The progress widget lies over the text outside any layout, so it has to be resized by hand.
  progress_->setGeometry(rect());
}

}  // namespace orlimar
