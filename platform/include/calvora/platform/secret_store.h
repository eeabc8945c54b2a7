// Per-user secret protection: libsodium secretbox with a 32-byte key in a 0600 key file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace calvora::platform {

enum class SecretKeyState {
    ready,       // the key file reads as a key
    absent,      // there is no key file (yet): the next protect makes one
    unreadable,  // a key file is there but cannot be read (a link, no permission, too many open
                 // files, a wrong size...): nothing is protected or opened, and no new key is made
};

// Protects `plain` for the current user: nonce || ciphertext. nullopt when no key can be read
// or made; a key is made only when there is no key file at all.
std::optional<std::string> protect_bytes(const std::string& plain);
// Reverses protect_bytes; nullopt for a damaged value or one made with another key.
std::optional<std::string> unprotect_bytes(const std::string& sealed);
// Where the key lives ($XDG_DATA_HOME/calvora/secret.key).
std::filesystem::path secret_key_path();
// Whether the key can be read now.
SecretKeyState secret_key_state();

}  // namespace calvora::platform
