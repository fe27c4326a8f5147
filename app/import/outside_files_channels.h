#pragma once

// What the application and the runner agree on over the two channels that
// bring files from outside: "orlimar/clipboard" (the system clipboard) and
// "orlimar/open_file" (files opened with the application). The application's
// clients (SystemClipboard, OpenFileChannel) and the runner's ends
// (clipboard_service, OpenFileBridge) spell them through this file.

#include <QStringView>

namespace orlimar {

// method::hasMedia answers whether the clipboard holds files or a picture;
// method::readFiles answers a list of maps, each with key::name and either
// key::path (a copied file) or key::bytes (a pasted picture).
namespace clipboard_channel {
inline constexpr QStringView name = u"orlimar/clipboard";
namespace method {
inline constexpr QStringView hasMedia = u"hasMedia";
inline constexpr QStringView readFiles = u"readFiles";
}  // namespace method
namespace key {
inline constexpr QStringView name = u"name";
inline constexpr QStringView path = u"path";
inline constexpr QStringView bytes = u"bytes";
}  // namespace key
}  // namespace clipboard_channel

// method::drainPending (application to runner) answers the staged paths and
// forgets them; method::onOpenFiles (runner to application) says that new
// files wait.
namespace open_file_channel {
inline constexpr QStringView name = u"orlimar/open_file";
namespace method {
inline constexpr QStringView drainPending = u"drainPending";
inline constexpr QStringView onOpenFiles = u"onOpenFiles";
}  // namespace method
}  // namespace open_file_channel

}  // namespace orlimar
