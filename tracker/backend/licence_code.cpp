#include "backend/licence_code.h"

#include "backend/licence_display.h"

namespace calvora::tracker::backend {

std::string licence_code(const std::string& license_number, const std::string& username) {
    if (!license_number.empty()) return license_number;
    if (username.empty()) return "--";
    if (username == "admin") return "CV-VORA-0001";
    // First 8 characters, not bytes: never cut a UTF-8 sequence in half.
    return "CV-VORA-" + upper_utf8(first_chars(username, 8));
}

}  // namespace calvora::tracker::backend
