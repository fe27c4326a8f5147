#pragma once

// The runner's end of "orlimar/clipboard": what the system clipboard holds that the library
// can paste.
//
//   channel.setMethodCallHandler(&handleClipboardCall);
//
// "hasMedia" answers whether the clipboard holds local files (of any kind, folders too) or a
// picture. "readFiles" answers a list of entries in clipboard order: {"name", "path"} for each
// local file that is a readable regular file (folders and unreadable files are left out), or,
// only when no file is on the clipboard, one {"name": "clipboard-image.png", "bytes": PNG} for
// a picture that exists only on the clipboard (PNG data as it is, other picture data encoded
// as PNG; none above kMaxImageBytes). Files are never read here: the application imports them
// by path. Other methods are not implemented. No state is kept between calls; UI thread only.

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "import/outside_files_channels.h"

#include <QCoro/QCoroTask>

class QMimeData;

namespace orlimar {

inline constexpr qsizetype kMaxClipboardImageBytes = 64 * 1024 * 1024;

bool clipboardHasMedia(const QMimeData* mime);
engine::Value clipboardFiles(const QMimeData* mime);

// Serves the channel from the application's clipboard.
QCoro::Task<engine::Value> handleClipboardCall(engine::MethodCall call);

}  // namespace orlimar
