/*
 * Mutex forwards lock, tryLock and unlock to a std::mutex held in a heap-allocated MutexImpl,
 * asserting on each call that it exists; the name is only stored here. std::mutex is not
 * recursive: locking it again from the holding thread is undefined.
 */
#include "stl/mutex.h"

#include "stl/error.h"

#include <mutex>

namespace stl {

class Mutex::MutexImpl {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

Mutex::Mutex() : m_handleContainer(makeUnique<MutexImpl>())
{
    STL_ASSERT(m_handleContainer != nullptr);
}

Mutex::Mutex(String name) : m_handleContainer(makeUnique<MutexImpl>()), m_name(stl::move(name))
{
    STL_ASSERT(m_handleContainer != nullptr);
}

Mutex::~Mutex() = default;

void Mutex::lock()
{
    STL_ASSERT(m_handleContainer != nullptr);
    m_handleContainer->lock();
}

bool Mutex::tryLock()
{
    STL_ASSERT(m_handleContainer != nullptr);
    return m_handleContainer->tryLock();
}

void Mutex::unlock()
{
    STL_ASSERT(m_handleContainer != nullptr);
    m_handleContainer->unlock();
}

} // namespace stl
