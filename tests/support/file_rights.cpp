/*
 * Takes two capabilities from the calling thread for the object's lifetime and swaps files for
 * links. The constructor saves the current sets, and the destructor puts them back even when the
 * trial open failed.
 */
#include "file_rights.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "test_env.h"

namespace calvora::test {

FileRightsEnforced::FileRightsEnforced() {
    m_header.version = _LINUX_CAPABILITY_VERSION_3;
    m_header.pid = 0;  // this thread
    if (::syscall(SYS_capget, &m_header, m_saved) != 0) return;
    m_saved_ok = true;
    __user_cap_data_struct dropped[2] = {m_saved[0], m_saved[1]};
    // Only the effective bits are cleared; the permitted ones stay, which is what allows the
    // destructor to raise them again.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &m_header, dropped) != 0) return;
    // Proof by trial: a file without any right must now refuse to open.
    const fs::path probe = make_temp_dir("rights") / "probe";
    write_text(probe, "x");
    ::chmod(probe.c_str(), 0);
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    m_ok = fd < 0;
}

FileRightsEnforced::~FileRightsEnforced() {
    if (m_saved_ok) ::syscall(SYS_capset, &m_header, m_saved);
}

void replace_with_link(const fs::path& path) {
    fs::rename(path, path.string() + ".real");
    // The link holds the path as given, so a relative one would resolve from the link's own
    // folder.
    fs::create_symlink(path.string() + ".real", path);
}

void restore_from_link(const fs::path& path) {
    fs::remove(path);
    fs::rename(path.string() + ".real", path);
}

}  // namespace calvora::test
