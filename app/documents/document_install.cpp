#include "documents/document_install.h"

#include "documents/csv_preview.h"
#include "documents/document_previews.h"
#include "documents/document_thumbnails.h"
#include "documents/html_preview.h"
#include "documents/html_web_screen.h"
#include "documents/html_web_view.h"
#include "documents/markdown_preview.h"
#include "documents/pdf_viewer_screen.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "vault/media/derivative_jobs.h"
#include "vault/vault_hooks.h"

namespace orlimar {

void installDocumentViewers() {
  galleryCommandHooks().openPdf = &openPdfViewer;
  galleryCommandHooks().openInWebEngine = &openHtmlWebReader;
  vaultHooks().documentThumbnailer = makeDocumentThumbnailer();
  DocumentPreviewHooks& previews = documentPreviewHooks();
  previews.markdown = [](const DocumentPreviewArgs& args) -> QWidget* {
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
}

}  // namespace orlimar
