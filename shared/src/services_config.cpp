// Reader of the optional calvora_services.json beside the executables.
#include "calvora/shared/services_config.h"

#include <nlohmann/json.hpp>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/shared_files.h"

namespace calvora::shared {

ServicesConfig load_services_config(const std::filesystem::path& install_dir) {
    ServicesConfig cfg;
    const auto text = read_file_limited(install_dir / SERVICES_FILE_NAME, 1u << 20);
    if (!text) return cfg;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return cfg;
    // An address must be a non-empty text to replace the default; the key may be empty.
    auto take = [&](const char* key, std::string& field, bool allow_empty) {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return;
        const auto& value = it->get_ref<const std::string&>();
        if (!value.empty() || allow_empty) field = value;
    };
    take("tts_base", cfg.tts_base, false);
    take("stt_base", cfg.stt_base, false);
    take("stt_key", cfg.stt_key, true);
    return cfg;
}

}  // namespace calvora::shared
