// Protected secrets: "dpapi:" + Base64(nonce || ciphertext) under the per-user key.
#include "calvora/shared/protected_secret.h"

#include <sodium.h>

#include "calvora/platform/secret_store.h"
#include "calvora/shared/atomic_file.h"

namespace calvora::shared {

std::string base64_encode(const std::string& bytes) {
    // sodium_init may be called repeatedly; it returns 1 once the library is set up, so only a
    // negative result is a failure.
    if (::sodium_init() < 0) return {};
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

bool base64_decode(const std::string& text, std::string& out) {
    if (::sodium_init() < 0) return false;
    // An upper bound that also covers a last group of fewer than four characters; len gives the
    // real size.
    std::string buf(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // When given an end pointer, sodium stops at a foreign character and still reports success, so
    // end must be compared with the end of the text. out changes only on success.
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), text.data(), text.size(),
                            nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    buf.resize(len);
    out = std::move(buf);
    return true;
}

// An empty result for a non-empty plain means that protection failed, so callers can tell the two
// apart only by looking at plain.
std::string protect_secret(const std::string& plain) {
    if (plain.empty()) return {};
    const auto sealed = platform::protect_bytes(plain);
    if (!sealed) return {};  // never fall back to the clear text
    return std::string(SECRET_PREFIX) + base64_encode(*sealed);
}

// A sealed value that cannot be decoded or opened gives an empty string, the same as no secret.
std::string unprotect_secret(const std::string& stored) {
    const std::string prefix = SECRET_PREFIX;
    if (stored.compare(0, prefix.size(), prefix) != 0) return stored;  // plain value of an earlier version
    std::string sealed;
    if (!base64_decode(stored.substr(prefix.size()), sealed)) return {};
    return platform::unprotect_bytes(sealed).value_or(std::string());
}

// Call before file is overwritten, since the sealed values are read back from it. While the key is
// unreadable, they replace what doc holds under the given keys, so a save does not lose them.
void keep_stored_secrets(const std::filesystem::path& file, nlohmann::ordered_json& doc,
                         std::initializer_list<const char*> keys) {
    if (platform::secret_key_state() != platform::SecretKeyState::unreadable) return;
    constexpr std::size_t MAX_STORED_FILE_BYTES = 16u << 20;  // the largest file we keep secrets in
    const auto text = read_file_limited(file, MAX_STORED_FILE_BYTES);
    if (!text) return;
    const auto stored = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!stored.is_object()) return;
    const std::string prefix = SECRET_PREFIX;
    for (const char* key : keys) {
        const auto it = stored.find(key);
        if (it == stored.end() || !it->is_string()) continue;
        // Only sealed values are carried over; a plain one in the file leaves doc as it is.
        if (it->get_ref<const std::string&>().compare(0, prefix.size(), prefix) == 0) doc[key] = *it;
    }
}

}  // namespace calvora::shared
