// The one way a password or token is kept in any file: "dpapi:" + Base64(nonce || ciphertext).
#pragma once

#include <string>

namespace calvora::shared {

inline constexpr const char* SECRET_PREFIX = "dpapi:";

// Empty stays empty. When protection is impossible the value is stored empty, never in the clear.
std::string protect_secret(const std::string& plain);
// A value with the prefix is opened (empty when damaged or another user's); a value without it is
// a plain secret from an earlier version and is returned unchanged.
std::string unprotect_secret(const std::string& stored);

std::string base64_encode(const std::string& bytes);
bool base64_decode(const std::string& text, std::string& out);

}  // namespace calvora::shared
