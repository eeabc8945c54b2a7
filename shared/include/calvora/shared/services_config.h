// Optional read-only calvora_services.json in the install folder: outside service addresses.
#pragma once

#include <filesystem>
#include <string>

namespace calvora::shared {

struct ServicesConfig {
    std::string tts_base = "https://translate.google.com";
    std::string stt_base = "https://www.google.com";
    std::string stt_key;
};

// Missing or unreadable file, or a member of the wrong type: that member keeps its default.
ServicesConfig load_services_config(const std::filesystem::path& install_dir);

}  // namespace calvora::shared
