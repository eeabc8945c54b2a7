// Files a program cannot read as it expects: permissions that hold even for root (tests that
// need "no permission" run as root in CI, where the capabilities CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH would ignore a file's mode), and a file turned into a link.
#pragma once

#include <linux/capability.h>

#include <filesystem>

namespace calvora::test {

// While it lives, the calling thread (capabilities are per thread) has neither capability in
// its effective set, so a file's mode bits apply to it; restored when it goes away.
class FileRightsEnforced {
public:
    FileRightsEnforced();
    ~FileRightsEnforced();
    FileRightsEnforced(const FileRightsEnforced&) = delete;
    FileRightsEnforced& operator=(const FileRightsEnforced&) = delete;

    // False when the capabilities could not be dropped: a test then skips what needs it.
    bool ok() const { return m_ok; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_saved_ok = false;
    bool m_ok = false;
};

// Moves the file to "<path>.real" and leaves a symbolic link to it in its place; and back.
void replace_with_link(const std::filesystem::path& path);
void restore_from_link(const std::filesystem::path& path);

}  // namespace calvora::test
