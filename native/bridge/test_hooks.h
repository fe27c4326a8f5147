// Handlers of the test-only functions, compiled into test builds of the
// library (and the native tests) only.
#pragma once

#include "nla_bridge_test_gen.h"

namespace nla::bridge {

void installTestHooks(TestHandlers& handlers);

}  // namespace nla::bridge
