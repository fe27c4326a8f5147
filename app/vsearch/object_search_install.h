#pragma once

// Installs the object-search hooks of photo search (visual_search_port.h): the models' warm-up,
// the detection and encoding of a query photo, and the object page. The analysis of the current
// query photo is kept so that reopening the page on the same photo neither detects nor encodes
// again.
//
//   installObjectSearch();   // once, at start
//
// UI thread only.

#include "vsearch/object_query.h"

#include <memory>

namespace orlimar {

// The models read their assets with read.
void installObjectSearch(ModelAssetReader read = readShippedModelAsset);

// The analysis of the current query photo, none before the first object search.
std::shared_ptr<ObjectQueryAnalysis> currentObjectQuery();
// Drops the current analysis (with its encoding) when the vault locks or memory runs low.
void forgetObjectQuery();

}  // namespace orlimar
