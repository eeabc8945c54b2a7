// For mains that run Qt on a private X display: starts Xvfb + openbox + xcompmgr and points
// Qt's platform at it. Call before the QApplication exists; false (with a message) on failure.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "x_display.h"

namespace calvora::test {

inline bool start_xcb_display() {
    auto& x = XDisplay::shared();
    if (!x.ok()) {
        std::fprintf(stderr, "no X display: %s\n", x.error().c_str());
        return false;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

}  // namespace calvora::test
