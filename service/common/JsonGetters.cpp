/*
 * Copies single members of a JSON object into typed variables and reports whether the value
 * changed, or true for a value taken with force set. A missing key gives false and leaves the
 * target alone, even with force. The integer getters share one template that carries values as 64
 * raw bits and narrows them at the end; the others convert by themselves. Kinds that do not fit
 * raise json::type_error, except in the boolean and IPv4 getters, which tolerate them.
 */
#include "common/JsonGetters.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/TextCase.h"
#include "common/TimeUnits.h"

using nlohmann::json;

namespace {

// The pointer leads into value itself, so it holds only while that object lives unchanged. A
// member that is JSON null still gives a non-null pointer and counts as present.
const json* FindMember(const json& value, const char* key) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Uses the library's own exception type and its number for type mismatches, so callers need one
// handler for this and for a failed get.
[[noreturn]] void ThrowNotNumber(const json& member) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + member.type_name(),
                                   &member);
}

// The 64 bits of a number member, or of a decimal text (read as a 32-bit long when narrow),
// or 0/1 of a boolean when allowed.
uint64_t ReadIntegerBits(const json& member, bool narrowText, bool allowBool) {
    // Signed numbers keep their sign as two's complement bits: -1 becomes 64 set bits, which the
    // caller's cast turns back into -1 for a signed target.
    switch (member.type()) {
        case json::value_t::number_integer:
            return static_cast<uint64_t>(member.get<int64_t>());
        case json::value_t::number_unsigned:
            return member.get<uint64_t>();
        case json::value_t::number_float:
            return static_cast<uint64_t>(TruncateToInt64(member.get<double>()));
        case json::value_t::string: {
            const auto& text = member.get_ref<const std::string&>();
            return static_cast<uint64_t>(narrowText ? TextToInt32(text) : TextToInt64(text));
        }
        case json::value_t::boolean:
            if (allowBool) {
                return member.get<bool>() ? 1u : 0u;
            }
            ThrowNotNumber(member);
        default:
            ThrowNotNumber(member);
    }
}

template <typename T>
bool UpdateInteger(const json& value, const char* key, T& target, bool force, bool narrowText,
                   bool allowBool) {
    const json* member = FindMember(value, key);
    if (member == nullptr) {
        return false;
    }
    // The conversion may throw, and it runs before target is written, so a wrong kind leaves the
    // old value. The cast keeps the low bits: -1 stays -1 in an int32_t but becomes 255 in a
    // uint8_t.
    const T newValue = static_cast<T>(ReadIntegerBits(*member, narrowText, allowBool));
    const bool changed = newValue != target;
    target = newValue;
    return force || changed;
}

// strtoll saturates where atol would overflow.
int64_t ParseDecimal(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

// Clamps instead of wrapping: "3000000000" gives 2147483647. Reading stops at the first character
// that is no digit, so "12abc" gives 12 and "abc" gives 0.
int32_t TextToInt32(const std::string& text) {
    const int64_t number = ParseDecimal(text);
    if (number > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (number < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(number);
}

int64_t TextToInt64(const std::string& text) {
    return ParseDecimal(text);
}

bool UpdateJsonInt(const json& value, const char* key, int32_t& target, bool force) {
    return UpdateInteger(value, key, target, force, true, true);
}

// Text passes through the signed 32-bit reader, so "4294967295" arrives as 2147483647, while the
// same value as a JSON number arrives whole.
bool UpdateJsonUInt(const json& value, const char* key, uint32_t& target, bool force) {
    return UpdateInteger(value, key, target, force, true, true);
}

bool UpdateJsonUInt16(const json& value, const char* key, uint16_t& target, bool force) {
    return UpdateInteger(value, key, target, force, true, true);
}

bool UpdateJsonByte(const json& value, const char* key, uint8_t& target, bool force) {
    return UpdateInteger(value, key, target, force, true, true);
}

// Unlike the narrower getters, this one reads text at 64 bits and throws on a boolean.
bool UpdateJsonUInt64(const json& value, const char* key, uint64_t& target, bool force) {
    return UpdateInteger(value, key, target, force, false, false);
}

bool UpdateJsonUInt64(const json& value, const char* key, int64_t& target, bool force) {
    // The detour through an unsigned copy selects the other overload, and the bits survive both
    // casts, so negative values come back intact. With a missing key the old value is simply
    // written back.
    uint64_t bits = static_cast<uint64_t>(target);
    const bool result = UpdateJsonUInt64(value, key, bits, force);
    target = static_cast<int64_t>(bits);
    return result;
}

bool UpdateJsonDouble(const json& value, const char* key, double& target, bool force) {
    const json* member = FindMember(value, key);
    if (member == nullptr) {
        return false;
    }
    double newValue = 0.0;
    switch (member->type()) {
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            newValue = member->get<double>();
            break;
        case json::value_t::string:
            // Text that does not start with a number gives 0.0 rather than an error.
            newValue = std::strtod(member->get_ref<const std::string&>().c_str(), nullptr);
            break;
        default:
            ThrowNotNumber(*member);
    }
    // NaN is reported as a change each time, even when target already holds NaN.
    const bool changed = std::isnan(newValue) || newValue != target;
    target = newValue;
    return force || changed;
}

bool UpdateJsonBool(const json& value, const char* key, bool& target, bool force) {
    const json* member = FindMember(value, key);
    if (member == nullptr) {
        return false;
    }
    // Starting from the old value lets null, objects and arrays leave target as it is; the result
    // is then true only with force.
    bool newValue = target;
    switch (member->type()) {
        case json::value_t::boolean:
            newValue = member->get<bool>();
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            // Compared as a double so that 0.5 counts as true; cut to an integer first, it would
            // be 0.
            newValue = member->get<double>() != 0.0;
            break;
        case json::value_t::string: {
            const auto& text = member->get_ref<const std::string&>();
            if (EqualsNoCase(text, "true") || EqualsNoCase(text, "yes")) {
                newValue = true;
            } else if (EqualsNoCase(text, "false") || EqualsNoCase(text, "no")) {
                newValue = false;
            } else {
                // Other text counts by its number: "2" is true, while "0" and words such as "on"
                // are false.
                newValue = TextToInt32(text) != 0;
            }
            break;
        }
        default:
            // Nothing to take from null, objects or arrays: the member counts as present.
            break;
    }
    const bool changed = newValue != target;
    target = newValue;
    return force || changed;
}

bool UpdateJsonString(const json& value, const char* key, std::string& target, bool force) {
    const json* member = FindMember(value, key);
    if (member == nullptr) {
        return false;
    }
    std::string newValue = member->get<std::string>();
    // A difference in letter case alone is no change, and target keeps its old spelling; force is
    // needed to take over the new one. A member that is no string has already thrown above.
    if (!force && EqualsNoCase(newValue, target)) {
        return false;
    }
    target = std::move(newValue);
    return true;
}

bool UpdateJsonIPv4(const json& value, const char* key, uint32_t& target, bool force) {
    const json* member = FindMember(value, key);
    if (member == nullptr || !member->is_string()) {
        return false;
    }
    const std::string& text = member->get_ref<const std::string&>();
    const uint32_t oldValue = target;
    target = 0;
    size_t begin = 0;
    int parts = 0;
    while (parts < 4) {
        const size_t end = text.find('.', begin);
        // For the last part end is npos, and substr limits the huge length to the rest of the
        // text. Oversized digits saturate at 2147483647, so they fail the range test instead of
        // wrapping into it.
        const int32_t octet = TextToInt32(text.substr(begin, end - begin));
        // "300.1.1.1" is no address; cut to eight bits it would be another, reachable one.
        if (octet < 0 || octet > 255) {
            target = oldValue;
            return false;
        }
        target = (target << 8) | static_cast<uint32_t>(octet);
        ++parts;
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    if (parts < 4) {
        return false;
    }
    return force || target != oldValue;
}
