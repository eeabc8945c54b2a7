// The licence code shown for a driver: the backend's licence number, else one derived from
// the user name ("CV-VORA-0001" for admin, "CV-VORA-" + first 8 characters in capitals), else "--".
#pragma once

#include <string>

namespace calvora::tracker::backend {

std::string licence_code(const std::string& license_number, const std::string& username);

}  // namespace calvora::tracker::backend
