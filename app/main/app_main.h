#pragma once

#include "main/app_services.h"

class QWidget;

namespace orlimar {

// App's entry point: called once on the UI thread with the window's content
// area. Starts the application's services and shows the root view.
void appMain(QWidget* root);

// Fills every hook through which a room reaches the rooms above it, and the
// services' entries, and answers the typed services; part of appMain, apart
// for the test that checks that nothing is left empty (main/installed_hooks.h).
AppServices installSubsystems();

}  // namespace orlimar
