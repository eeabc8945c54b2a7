// The one way a password or token is kept in any file: "dpapi:" + Base64(nonce || ciphertext).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace calvora::shared {

inline constexpr const char* SECRET_PREFIX = "dpapi:";

// Empty stays empty. When protection is impossible the value is stored empty, never in the clear.
std::string protect_secret(const std::string& plain);
// A value with the prefix is opened (empty when damaged or another user's); a value without it is
// a plain secret from an earlier version and is returned unchanged.
std::string unprotect_secret(const std::string& stored);

// While the key file is there but cannot be read, nothing can be protected, and a save must
// not turn the protected values a file holds into empty ones: for each of `keys` that `file`
// now holds as a protected value, `doc` (about to replace it) gets that stored value back.
// With a readable or absent key, `doc` is left alone.
void keep_stored_secrets(const std::filesystem::path& file, nlohmann::ordered_json& doc,
                         std::initializer_list<const char*> keys);

std::string base64_encode(const std::string& bytes);
bool base64_decode(const std::string& text, std::string& out);

}  // namespace calvora::shared
