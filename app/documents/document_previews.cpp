#include "documents/document_previews.h"

namespace orlimar {

DocumentPreviewHooks& documentPreviewHooks() {
  static DocumentPreviewHooks hooks;
  return hooks;
}

}  // namespace orlimar
