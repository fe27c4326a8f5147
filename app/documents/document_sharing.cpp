/*
 * Holds the one process-wide set of sharing hooks, built on the first call; callers get a
 * reference to it, so an entry replaced through it is replaced for everyone.
 */
#include "documents/document_sharing.h"

#include <stdexcept>

namespace orlimar {

DocumentSharing& documentSharing() {
  static DocumentSharing hooks{
      [](QWidget*, QString, QString, DocumentShareAllowed) {
        return engine::makeFailedFuture<void>(std::make_exception_ptr(std::logic_error("sharing is not installed")));
      },
      [](QWidget*, QByteArray, QString, DocumentShareAllowed) {
        return engine::makeFailedFuture<void>(std::make_exception_ptr(std::logic_error("sharing is not installed")));
      },
      [](const QString&) {},
  };
  return hooks;
}

}  // namespace orlimar
