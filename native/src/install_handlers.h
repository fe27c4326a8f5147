// Where every part of the core plugs its handlers into the bridge.
#pragma once

#include "nla_bridge_gen.h"

namespace nla {

void installHandlers(bridge::Handlers& handlers);

}  // namespace nla
