/*
 * Assigns three hooks, so that code elsewhere opens PDFs and web pages and makes document
 * thumbnails through them without calling the document screens directly.
 */
#include "documents/document_install.h"

#include "documents/document_thumbnails.h"
#include "documents/html_web_screen.h"
#include "documents/pdf_viewer_screen.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "vault/media/derivative_jobs.h"
#include "vault/vault_hooks.h"

namespace orlimar {

void installDocumentViewers() {
  galleryCommandHooks().openPdf = &openPdfViewer;
  galleryCommandHooks().openInWebEngine = &openHtmlWebReader;
  vaultHooks().documentThumbnailer = makeDocumentThumbnailer();
}

}  // namespace orlimar
