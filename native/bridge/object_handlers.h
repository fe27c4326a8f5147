// The calls on the visual index, query tokenizer and PDF compression session
// handles.
#pragma once

#include "nla_bridge_gen.h"

namespace nla::bridge {

void installObjectHandlers(Handlers& handlers);

}  // namespace nla::bridge
