// json-c objects owned for a scope: one reference, dropped at its end.
#pragma once

#include <json-c/json.h>

#include <memory>

namespace korvex
{

struct JsonPut {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

} // namespace korvex
