#pragma once

namespace orlimar {

// Installs the document readers: the PDF viewer as the library's opener of
// PDF items, the previews the text editor hosts, and the document thumbnail
// renderers of the vault's derivative jobs. Call once at start-up.
void installDocumentViewers();

}  // namespace orlimar
