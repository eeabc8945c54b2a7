// The JSON value of every backend exchange and of the outbox: members keep their order, as the
// request bodies and the outbox file need.
#pragma once

#include <nlohmann/json.hpp>

namespace calvora::tracker::backend {

using Json = nlohmann::ordered_json;

}  // namespace calvora::tracker::backend
