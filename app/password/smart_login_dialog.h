#pragma once

// The dialog in which loose login text is pasted and recognised
// (parseSmartLogin). Bound to the asking view's source and hidden-items
// access (captured from the view when none is given) and to ownsSource, the
// asker's test that the dialog still belongs to it: it completes, once the
// dialog has closed, with the recognised values, or with nothing when
// cancelled, dismissed or when its source went away.

#include "engine/async/future.h"
#include "password/smart_login.h"

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

class SourceAccess;

engine::Future<std::optional<SmartLogin>> showSmartLoginDialog(QWidget* context,
                                                               std::shared_ptr<SourceAccess> access = nullptr,
                                                               std::function<bool()> ownsSource = {});

}  // namespace orlimar
