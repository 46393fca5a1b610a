// The loosely typed values the application layer passes around (parsed JSON answers, parameters
// that may be missing). `Object` tells the absent value (std::nullopt) from JSON null, which stands
// for the platform's null object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace apputils {

using Json = nlohmann::json;
using Object = std::optional<Json>;

}  // namespace apputils
