// Per-user secret protection: libsodium secretbox with a 32-byte key in a 0600 key file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace calvora::platform {

// Protects `plain` for the current user: nonce || ciphertext. nullopt when no key can be made.
std::optional<std::string> protect_bytes(const std::string& plain);
// Reverses protect_bytes; nullopt for a damaged value or one made with another key.
std::optional<std::string> unprotect_bytes(const std::string& sealed);
// Where the key lives ($XDG_DATA_HOME/calvora/secret.key).
std::filesystem::path secret_key_path();

}  // namespace calvora::platform
