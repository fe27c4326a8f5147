#pragma once

// The typed services the application builds at start-up from the rooms that
// serve them and hands to the rooms that use them: to a controller through
// its constructor or loader, to the screens through engine::Scope on the
// window's content area. A service left empty would quietly switch a feature
// off, so start-up checks that each is provided (main/installed_hooks.h).

#include "documents/pdf_viewer_screen.h"
#include "import/import_options_dialog.h"
#include "import/share_choices.h"
#include "settings/settings.h"

class QWidget;

namespace orlimar {

struct AppServices {
  // The settings hand "syncAllowMetered" to the sync network policy.
  MeteredNetworkPolicy meteredNetworkPolicy;
  // The share choices open the sharing settings page.
  ShareSettingsOpener shareSettings;
  // The import options and the import ask whether photos can be optimised.
  PhotoOptimizationProbe photoOptimization;
  // The PDF reader compresses the shown PDF.
  PdfCompression pdfCompression;
};

// Makes root serve the screens' services to the widgets beneath it.
// services must outlive root.
void provideAppServices(QWidget* root, AppServices& services);

}  // namespace orlimar
