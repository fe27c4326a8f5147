#pragma once

namespace orlimar::engine {

// Whether the application is in the foreground, or has not reported its
// state yet: platformHooks().foreground when a test put one in, else Qt's
// application state (true without a GUI application). UI thread only.
bool appIsForeground();

}  // namespace orlimar::engine
