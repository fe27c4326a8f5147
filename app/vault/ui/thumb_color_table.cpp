#include "vault/media/thumb_colors.h"

#include "shell/feedback/app_busy.h"

namespace orlimar {

// The application's table waits for imports through the busy state, which
// sits above the media layer; the table itself knows only the flag it gets.
ThumbColorTable& ThumbColorTable::instance() {
  static ThumbColorTable table(engine::Clock::instance(), appImporting());
  return table;
}

}  // namespace orlimar
