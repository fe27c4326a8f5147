#pragma once

// The dialog in which loose login text is pasted and recognised
// (parseSmartLogin). Bound to the asking view's source: it completes with the
// recognised values, or with nothing when cancelled, dismissed or when its
// source went away.

#include "engine/async/future.h"
#include "password/smart_login.h"

#include <optional>

class QWidget;

namespace orlimar {

engine::Future<std::optional<SmartLogin>> showSmartLoginDialog(QWidget* context);

}  // namespace orlimar
