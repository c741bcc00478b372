#pragma once
// Every record keeps the key order it was read or built in; canonical (sorted) text
// comes from converting to nlohmann::json.
#include <nlohmann/json.hpp>

namespace velarix {
using Json = nlohmann::ordered_json;
}
