#pragma once

class QWidget;

namespace orlimar {

// Starts App inside the runner's window: `root` is the window's content area.
void runApp(QWidget* root);

}  // namespace orlimar
