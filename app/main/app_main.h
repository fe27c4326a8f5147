#pragma once

class QWidget;

namespace orlimar {

// App's entry point: called once on the UI thread with the window's content
// area. Starts the application's services and shows the root view.
void appMain(QWidget* root);

}  // namespace orlimar
