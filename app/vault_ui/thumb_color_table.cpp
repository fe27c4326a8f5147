#include "vault/media/thumb_colors.h"

#include "shell/feedback/app_busy.h"

namespace orlimar {

// The application's table waits for imports through the busy state, which
// sits above the media layer; the table itself knows only the flag it gets.
ThumbColorTable& ThumbColorTable::instance() {
  // The table outlives any one test's clock: it follows the installed one.
  static engine::CurrentClock clock;
  static ThumbColorTable table(clock, appImporting());
  return table;
}

}  // namespace orlimar
