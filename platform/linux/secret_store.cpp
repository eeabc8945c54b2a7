// Per-user secret protection with libsodium secretbox. The 32-byte key lives in a 0600 file in
// the user's data folder and is made on first use, only where none exists; both programs of one
// user share it.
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

// Reads the key file. Only a missing file is `absent`; anything else that keeps the key from
// being read (a link, no permission, too many open files, not a regular file of this user, a
// wrong size) is `unreadable`: the key may still be there, so it must never be replaced.
SecretKeyState read_key(const std::filesystem::path& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? SecretKeyState::absent : SecretKeyState::unreadable;
    struct stat st {};
    std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};  // one more byte reveals an oversized file
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
        do {
            n = ::read(fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    const bool ok = n == static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    if (ok) std::copy_n(buf.begin(), key.size(), key.begin());
    ::sodium_memzero(buf.data(), buf.size());
    return ok ? SecretKeyState::ready : SecretKeyState::unreadable;
}

// Writes a fresh key beside the final name and links it in: link() never replaces a file, so
// two programs starting at once end up with one key (the loser reads the winner's).
std::optional<Key> create_key(const std::filesystem::path& path) {
    Key key{};
    ::randombytes_buf(key.data(), key.size());
    std::string tmpl = (path.parent_path() / ".secret.key.XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::fchmod(fd, 0600);
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    const bool placed = written && ::link(tmpl.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(tmpl.c_str());
    if (placed) return key;
    ::sodium_memzero(key.data(), key.size());
    if (!written || link_error != EEXIST) return std::nullopt;
    if (read_key(path, key) == SecretKeyState::ready) return key;  // another program made it first
    return std::nullopt;
}

std::optional<Key> load_key(bool create) {
    if (!sodium_ready()) return std::nullopt;
    const auto path = secret_key_path();
    Key key{};
    const SecretKeyState state = read_key(path, key);
    if (state == SecretKeyState::ready) return key;
    // Made only where there is none: an unreadable key is an error, never a reason for a new one.
    if (state == SecretKeyState::absent && create) return create_key(path);
    return std::nullopt;
}

}  // namespace

std::filesystem::path secret_key_path() { return user_data_dir() / "secret.key"; }

SecretKeyState secret_key_state() {
    Key key{};
    const SecretKeyState state = read_key(secret_key_path(), key);
    ::sodium_memzero(key.data(), key.size());
    return state;
}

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
