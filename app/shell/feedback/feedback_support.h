#pragma once

// Small services that the menus, sheets and feedback bars of the kit share.
//
// Whether a view may still act for its vault, hidden-items access and the
// binding of dialogs to their source routes come from vault_source.h.

#include <QString>
#include <QWidget>

#include <functional>

namespace orlimar {

// ---- After a frame -----------------------------------------------------------------

// Runs callback after the next frame the window draws anyway: unlike the
// frame scheduler's callbacks it does not ask for a frame, so a check that
// re-registers itself after every frame costs nothing while the window is
// still. Without a watched window it waits for the scheduler's next frame
// (tests pump it).
void afterNextFrameQuietly(std::function<void()> callback);

// ---- Held keys -----------------------------------------------------------------------

// After a key press has done its one thing (closed a menu, activated an
// entry), the rest of that press belongs to nobody: swallows the key's
// auto-repeats and its release, application-wide, until the key is released
// or pressed anew. So a held Escape closes one level and a held Enter
// activates one entry, whatever lies beneath. (Enter and Return count as one
// key.)
void swallowHeldKey(int key);
bool isSwallowingHeldKey(int key);

// ---- Texts and sections ----------------------------------------------------------------

// The toolkit's own localised label of a close button ("Close").
QString toolkitCloseLabel();
// The widget that provides the shell section enclosing context (nullptr
// outside every section).
QWidget* sectionHostOf(const QWidget* context);

}  // namespace orlimar
