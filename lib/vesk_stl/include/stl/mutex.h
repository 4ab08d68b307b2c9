#ifndef STL_MUTEX_H
#define STL_MUTEX_H

#include "stl/memory.h"
#include "stl/string.h"
#include "stl/utility.h"

namespace stl {

class Lockable {
public:
    virtual void lock() = 0;
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;

protected:
    // Never deleted through the interface, hence no virtual destructor.
    ~Lockable() = default;
};

// Not recursive: a thread never locks a mutex it already holds.
class Mutex : public Lockable {
public:
    class MutexImpl;

    Mutex();
    // The name is kept for whoever inspects the object in a debugger.
    explicit Mutex(String name);
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Mutex(Mutex&&) = delete;
    Mutex& operator=(Mutex&&) = delete;

    void lock() override;
    bool tryLock() override;
    void unlock() override;

    const String& name() const { return m_name; }

private:
    UniquePtr<MutexImpl> m_handleContainer;
    String m_name;
};

// Holds a lock for its scope, through the lock interface.
template <typename LockT = Mutex>
class LockGuard {
public:
    explicit LockGuard(Lockable& lock) : m_ref(lock) { m_ref.get().lock(); }
    ~LockGuard() { m_ref.get().unlock(); }

    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    ReferenceWrapper<Lockable> m_ref;
};

} // namespace stl

#endif
