/*
 * Builds the table of functions the text editor calls for its previews: each entry, when called,
 * makes a fresh widget from the given text for the caller to own, and the last one yields
 * thumbnail bytes instead.
 */
#include "documents/document_previews.h"

#include "documents/csv_preview.h"
#include "documents/document_thumbnails.h"
#include "documents/html_preview.h"
#include "documents/html_web_view.h"
#include "documents/markdown_preview.h"

namespace orlimar {

DocumentPreviews documentPreviews() {
  DocumentPreviews previews;
  previews.markdown = [](const DocumentPreviewArgs& args) -> QWidget* {
    // Returned while the text may still be rendering on a worker.
    auto* view = new MarkdownPreview;
    view->setMarkdownText(args.text);
    return view;
  };
  previews.html = [](const DocumentPreviewArgs& args) -> QWidget* {
    return new HtmlPreview(args.text, args.acceptsInput);
  };
  previews.csv = [](const DocumentPreviewArgs& args) -> QWidget* {
    auto* view = new CsvPreview(args.acceptsInput);
    view->setText(args.text);
    return view;
  };
  previews.webReader = [](const DocumentPreviewArgs& args) -> QWidget* { return new HtmlWebView(args.text); };
  previews.textThumbnail = [](const QString& text) { return renderTextThumb(text); };
  return previews;
}

}  // namespace orlimar
