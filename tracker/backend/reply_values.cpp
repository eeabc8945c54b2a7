/*
 * Turns loosely typed JSON members into C++ values. The strict readers find their key through
 * member, give nullopt for an absent or null value, and throw MalformedReply for one they cannot
 * convert. The record_ readers look the key up themselves and answer with an empty text or 0
 * instead of throwing. Nothing is remembered between calls, so they can be used in any order.
 */
#include "backend/reply_values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace calvora::tracker::backend {

namespace {

// Being [[noreturn]] lets int_member and float_member end in this call without a return after it.
[[noreturn]] void wrong_type(const char* key) {
    throw MalformedReply(std::string("valoare de tip greșit pentru „") + key + "”");
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    // Once b is found, a last non-blank character exists too, so the length cannot go wrong.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// The pointer leads into `obj` itself, so it must not be kept after `obj` is changed or destroyed.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) throw MalformedReply("răspunsul serverului nu este un obiect JSON");
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<long long> int_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) wrong_type(key);
        return static_cast<long long>(u);
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The limit lies just below 2^63 (about 9.22e18), because casting a double outside the
        // range of long long is undefined. Within it -2.7 becomes -2.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) wrong_type(key);
        return static_cast<long long>(std::trunc(d));
    }
    if (v->is_string()) {
        const std::string t = trimmed(v->get<std::string>());
        // At most 18 characters, sign included, keeps the value below 10^18, so std::stoll cannot
        // overflow. " 42 " gives 42, while "4.2" is refused by the digit loop.
        if (t.empty() || t.size() > 18) wrong_type(key);
        std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        if (i == t.size()) wrong_type(key);
        for (std::size_t j = i; j < t.size(); ++j)
            if (t[j] < '0' || t[j] > '9') wrong_type(key);
        return std::stoll(t);
    }
    wrong_type(key);
}

std::optional<double> float_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) {
        const double d = v->get<double>();
        if (!std::isfinite(d)) wrong_type(key);
        return d;
    }
    if (v->is_string()) {
        const std::string t = trimmed(v->get<std::string>());
        if (t.empty()) wrong_type(key);
        char* end = nullptr;
        // strtod sets errno only on an error and never clears it, so an old ERANGE would be taken
        // for this call's.
        errno = 0;
        const double d = std::strtod(t.c_str(), &end);
        // The whole text must be used up: "12km" stops at the k and is refused. strtod also
        // accepts "inf" and "nan", hence the finite check.
        if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(d)) wrong_type(key);
        return d;
    }
    wrong_type(key);
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong_type(key);
    return v->get<std::string>();
}

std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
    auto t = text_member(obj, key);
    return t && !t->empty() ? *t : fallback;
}

bool text_equals(const Json& obj, const char* key, const std::string& value) {
    const Json* v = member(obj, key);
    return v && v->is_string() && v->get<std::string>() == value;
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only the empty text is false, so "0" and "false" count as true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

bool present_and_falsy(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    // An absent key is not falsy, but a present null is: {} gives false, {"x": null} gives true
    // for "x".
    return v && !truthy(*v);
}

std::string record_text(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double record_number(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return 0.0;
    const double d = it->get<double>();
    return std::isfinite(d) ? d : 0.0;
}

std::string fixed(double v, int decimals) {
    // NaN and infinities are written as zero, so fixed(NaN, 1) gives "0.0".
    if (!std::isfinite(v)) v = 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace calvora::tracker::backend
