#include "gallery_commands/gallery_keyboard.h"

#include "gallery_commands/gallery_commands.h"

namespace orlimar {

GalleryKeyboard::GalleryKeyboard(GalleryCommands& commands) : commands_(commands) {}

GalleryKeyboard::~GalleryKeyboard() = default;

void GalleryKeyboard::setFocus(const QString& id) { (void)id; }

void GalleryKeyboard::scrollToFocus(const QString& id) { (void)id; }

}  // namespace orlimar
