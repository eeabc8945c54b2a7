// Reading members of a backend reply: every key is optional, and a value of the wrong type
// is reported as a malformed reply (the exchanges turn that into their failure path).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "backend/backend_json.h"
#include "calvora/shared/json_writers.h"
#include "core/whole_number.h"

namespace calvora::tracker::backend {

class MalformedReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The member, or nullptr when `obj` lacks it. Throws MalformedReply when `obj` is not an object.
const Json* member(const Json& obj, const char* key);
// nullopt for absent or null; numbers are cut towards zero; decimal-digit texts are read too.
std::optional<long long> int_member(const Json& obj, const char* key);
std::optional<double> float_member(const Json& obj, const char* key);
// nullopt for absent or null; anything but a text is malformed.
std::optional<std::string> text_member(const Json& obj, const char* key);
// The text when present, non-null and non-empty, else `fallback`.
std::string text_or(const Json& obj, const char* key, const std::string& fallback);
// True only for a text member equal to `value` (other types simply do not match).
bool text_equals(const Json& obj, const char* key, const std::string& value);
// "present with a false value": false, 0, null, "" or an empty list/object.
bool present_and_falsy(const Json& obj, const char* key);
bool truthy(const Json& v);

// Lenient reads of the tracker's own job record, which is never malformed: a text member or "",
// a finite number or 0.
std::string record_text(const Json& record, const char* key);
double record_number(const Json& record, const char* key);

using core::whole_clamped;

using shared::round_to;
// Fixed decimals as Python's f"{x:.nf}".
std::string fixed(double v, int decimals);

}  // namespace calvora::tracker::backend
