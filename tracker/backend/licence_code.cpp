#include "backend/licence_code.h"

#include <cctype>

namespace calvora::tracker::backend {

std::string licence_code(const std::string& license_number, const std::string& username) {
    if (!license_number.empty()) return license_number;
    if (username.empty()) return "--";
    if (username == "admin") return "CV-VORA-0001";
    // First 8 characters, not bytes: never cut a UTF-8 sequence in half.
    std::string head;
    int chars = 0;
    for (std::size_t i = 0; i < username.size() && chars < 8; ++chars) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(username[i]);
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        std::string ch = username.substr(i, len);
        if (len == 1) ch[0] = static_cast<char>(std::toupper(b));
        head += ch;
        i += len;
    }
    return "CV-VORA-" + head;
}

}  // namespace calvora::tracker::backend
