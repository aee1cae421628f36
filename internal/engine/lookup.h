// Runs a blocking name lookup on a thread of its own so that the caller can
// give up on it when a cancellation fires. The abandoned lookup finishes on
// its own; its answer is dropped.
#pragma once

#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/engine/net.h"

namespace horolin::engine {

using LookupFunc = base::Result<std::vector<IPAddr>> (*)(const std::string& host);

base::Result<std::vector<IPAddr>> LookupAbandonable(const base::Cancellation& cancel,
                                                    const std::string& host, LookupFunc lookup);

}  // namespace horolin::engine
