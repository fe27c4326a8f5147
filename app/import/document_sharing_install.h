#pragma once

namespace orlimar {

// Fills the documents' sharing entries (documents/document_sharing.h) with
// the share pipeline and the de-duplication index. Called once at start-up.
void installDocumentSharing();

}  // namespace orlimar
