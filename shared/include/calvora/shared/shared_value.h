// A value read and replaced whole from several threads (strings, optionals).
#pragma once

#include <mutex>
#include <utility>

namespace calvora::shared {

// Each call locks on its own, so get() followed by set() is not one atomic step: another thread's
// write in between is overwritten.
template <typename T>
class SharedValue {
public:
    SharedValue() = default;
    explicit SharedValue(T v) : m_value(std::move(v)) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    // Returns a copy made under the lock; a reference would let a later set() change it mid-read.
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T v) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(v);
    }
    SharedValue& operator=(T v) {
        set(std::move(v));
        return *this;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace calvora::shared
