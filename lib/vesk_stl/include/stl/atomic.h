#ifndef STL_ATOMIC_H
#define STL_ATOMIC_H

#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/utility.h"

namespace stl {

// A value whose every read and write takes its own mutex. There is no
// read-modify-write: a load followed by a store is two critical sections.
template <typename T>
class Atomic {
public:
    Atomic() : m_lock(String("atomic")), m_value() {}
    Atomic(T&& value) : m_value(stl::move(value)) {}
    Atomic(const T& value) : m_value(value) {}

    // A copy would read the source without its lock; nothing needs one.
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;
    Atomic(Atomic&&) = delete;
    Atomic& operator=(Atomic&&) = delete;

    T load() const
    {
        LockGuard<Mutex> guard(m_lock);
        return m_value;
    }

    void store(T&& value)
    {
        LockGuard<Mutex> guard(m_lock);
        m_value = stl::move(value);
    }

    void store(const T& value)
    {
        LockGuard<Mutex> guard(m_lock);
        m_value = value;
    }

    operator T() const { return load(); }

private:
    mutable Mutex m_lock;
    T m_value;
};

} // namespace stl

#endif
