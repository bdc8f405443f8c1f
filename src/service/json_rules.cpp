// SPDX-License-Identifier: Apache-2.0
#include "service/json_rules.h"

#include "service/outside_text.h"
#include "service/text_rules.h"

#include <cmath>
#include <limits>

namespace vantrel {

bool is_truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !value.empty();
    }
    return false;
}

bool member_is_set(const Json& object, const char* name) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    return it != object.end() && is_truthy(*it);
}

std::optional<std::string> member_wire_text(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::optional<QString> member_text(const Json& object, const char* name) {
    const auto text = member_wire_text(object, name);
    if (!text) return std::nullopt;
    // Cut before anything lays it out: a label, the notice or the shutdown comment.
    return QString::fromStdString(readable_excerpt(*text));
}

bool same_json_value(const Json& a, const Json& b) {
    if (a.is_number() != b.is_number()) return false;
    return a == b;
}

std::optional<long long> whole_seconds(const Json& value) {
    constexpr auto lo = std::numeric_limits<long long>::min();
    constexpr auto hi = std::numeric_limits<long long>::max();
    // A number beyond 64 bits is still a number: it goes to the nearest end,
    // like any other value out of range, and the caller's clamp takes it
    // from there. Only values that are no number at all fail.
    switch (value.type()) {
    case Json::value_t::number_integer: return value.get<long long>();
    case Json::value_t::number_unsigned: {
        const auto v = value.get<unsigned long long>();
        return v > static_cast<unsigned long long>(hi) ? hi : static_cast<long long>(v);
    }
    case Json::value_t::number_float: {
        const double t = std::trunc(value.get<double>());
        if (std::isnan(t)) return std::nullopt;
        if (t < static_cast<double>(lo)) return lo;
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (t >= 9223372036854775808.0) return hi;
        return static_cast<long long>(t);
    }
    case Json::value_t::string: {
        const IntegerText read = read_integer_text(value.get<std::string>());
        if (read.kind == IntegerText::Kind::NotInteger) return std::nullopt;
        return read.value;
    }
    default: return std::nullopt;
    }
}

}  // namespace vantrel
