// Per-user secret protection with libsodium secretbox. The 32-byte key lives in a 0600 file in
// the user's data folder and is made on first use; both programs of one user share it.
#include "calvora/platform/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "calvora/platform/folders.h"

namespace calvora::platform {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

bool sodium_ready() {
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}

// Reads the key file. nullopt when missing; `damaged` tells a file that exists but cannot serve.
std::optional<Key> read_key(const std::filesystem::path& path, bool& damaged) {
    damaged = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        damaged = errno != ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};  // one more byte reveals an oversized file
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
        n = ::read(fd, buf.data(), buf.size());
    }
    ::close(fd);
    std::optional<Key> key;
    if (n == static_cast<ssize_t>(crypto_secretbox_KEYBYTES)) {
        key.emplace();
        std::copy_n(buf.begin(), key->size(), key->begin());
    } else {
        damaged = true;
    }
    ::sodium_memzero(buf.data(), buf.size());
    return key;
}

// Writes a fresh key beside the final name and links it in, so that two programs starting at
// once end up with the same key (the loser reads the winner's). A damaged key file is replaced:
// nothing sealed with it can be opened anyway.
std::optional<Key> create_key(const std::filesystem::path& path, bool replace) {
    Key key{};
    ::randombytes_buf(key.data(), key.size());
    std::string tmpl = (path.parent_path() / ".secret.key.XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::nullopt;
    ::fchmod(fd, 0600);
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    bool placed = false;
    if (written) {
        placed = replace ? ::rename(tmpl.c_str(), path.c_str()) == 0 : ::link(tmpl.c_str(), path.c_str()) == 0;
    }
    ::unlink(tmpl.c_str());
    if (placed) return key;
    ::sodium_memzero(key.data(), key.size());
    bool damaged = false;
    return read_key(path, damaged);  // another process made it first
}

std::optional<Key> load_key(bool create) {
    if (!sodium_ready()) return std::nullopt;
    const auto path = secret_key_path();
    bool damaged = false;
    if (auto key = read_key(path, damaged)) return key;
    if (!create) return std::nullopt;
    std::error_code ec;
    if (damaged && std::filesystem::is_directory(path, ec)) return std::nullopt;
    return create_key(path, damaged);
}

}  // namespace

std::filesystem::path secret_key_path() { return user_data_dir() / "secret.key"; }

std::optional<std::string> protect_bytes(const std::string& plain) {
    auto key = load_key(true);
    if (!key) return std::nullopt;
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    ::randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
    ::crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size(), bytes, key->data());
    ::sodium_memzero(key->data(), key->size());
    return out;
}

std::optional<std::string> unprotect_bytes(const std::string& sealed) {
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < overhead) return std::nullopt;
    auto key = load_key(false);  // no key yet: nothing can have been sealed for this user
    if (!key) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(sealed.size() - overhead, '\0');
    const int rc = ::crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                                bytes + crypto_secretbox_NONCEBYTES,
                                                sealed.size() - crypto_secretbox_NONCEBYTES, bytes, key->data());
    ::sodium_memzero(key->data(), key->size());
    if (rc != 0) return std::nullopt;
    return plain;
}

}  // namespace calvora::platform
