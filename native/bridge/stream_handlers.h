// The six streaming AppVault calls: importing files and live photos, copying,
// exporting, rebuilding under a new key and the integrity check. Each runs
// its job on the calling pool thread, posts progress events while the App
// listens, then exactly one final event and the end of the stream; a job
// failure ends the stream with an error instead.
#pragma once

#include "nla_bridge_gen.h"

namespace nla::bridge {

void installStreamHandlers(Handlers& handlers);

}  // namespace nla::bridge
