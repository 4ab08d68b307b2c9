#ifndef STL_MEMORY_H
#define STL_MEMORY_H

#include "stl/error.h"
#include "stl/types.h"
#include "stl/utility.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace stl {

template <class T>
struct DefaultDeleter {
    constexpr DefaultDeleter() noexcept = default;
    // Lets a deleter of a derived class become the deleter of its base.
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    DefaultDeleter(const DefaultDeleter<U>&) noexcept
    {
    }
    void operator()(T* p) const
    {
        static_assert(sizeof(T) > 0, "an incomplete type cannot be deleted");
        delete p;
    }
};

template <class T>
struct DefaultDeleter<T[]> {
    constexpr DefaultDeleter() noexcept = default;
    void operator()(T* p) const
    {
        static_assert(sizeof(T) > 0, "an incomplete type cannot be deleted");
        delete[] p;
    }
};

namespace memory {

class MemoryManagerBase {
public:
    MemoryManagerBase() = delete;
};

template <class T>
class MemoryManager : public MemoryManagerBase {
public:
    // No arguments: value-initialised, so a type without a constructor of
    // its own starts zeroed. Aggregates are built from their members.
    template <class... Args>
    static T* allocate(Args&&... args)
    {
        if constexpr (std::is_constructible<T, Args&&...>::value) {
            return new T(stl::forward<Args>(args)...);
        } else {
            return new T{stl::forward<Args>(args)...};
        }
    }
};

template <class T>
class MemoryManager<T[]> : public MemoryManagerBase {
public:
    // Every element zero. A count the platform cannot address (the count is
    // 64-bit also on a 32-bit board) fails like any allocation that is too big
    // rather than being cut down to a smaller array.
    static T* allocate(SizeT count)
    {
        if (count > static_cast<SizeT>(std::numeric_limits<std::size_t>::max() / sizeof(T))) {
            throw std::bad_array_new_length();
        }
        return new T[static_cast<std::size_t>(count)]();
    }
};

// The memory functions refuse null pointers even when there is nothing to do,
// so a missing buffer is found at the first call and not at the first real copy.

template <class T>
T* copy(const T* begin, const T* end, T* output)
{
    STL_ASSERT(begin != nullptr);
    STL_ASSERT(end != nullptr);
    STL_ASSERT(output != nullptr);
    // An inverted range would run through all of memory.
    STL_ASSERT(begin <= end);
    T* out = output;
    for (const T* it = begin; it != end; ++it, ++out) {
        *out = *it;
    }
    return output;
}

template <class T>
T* fill(T value, SizeT count, T* output)
{
    STL_ASSERT(output != nullptr);
    for (SizeT i = 0; i < count; ++i) {
        output[i] = value;
    }
    return output;
}

template <class T>
bool compare(const T* a, const T* b, SizeT count)
{
    STL_ASSERT(a != nullptr);
    STL_ASSERT(b != nullptr);
    for (SizeT i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

template <class T>
T* zero(T* output)
{
    static_assert(std::is_trivially_copyable<T>::value, "only plain data may be cleared byte by byte");
    STL_ASSERT(output != nullptr);
    std::memset(static_cast<void*>(output), 0, sizeof(T));
    return output;
}

} // namespace memory

namespace detail {

// What the single and the array owner share: the pointer, its deleter and
// the order in which an owned object is given up.
template <class T, class DeleterT>
class UniqueOwner {
public:
    using ElementType = T;
    using DeleterType = DeleterT;

    constexpr UniqueOwner() noexcept = default;
    constexpr UniqueOwner(std::nullptr_t) noexcept {}
    explicit UniqueOwner(T* p) noexcept : m_ptr(p) {}
    UniqueOwner(T* p, const DeleterT& deleter) noexcept : m_ptr(p), m_deleter(deleter) {}
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;

    ~UniqueOwner() { reset(nullptr); }

    // The old object is destroyed before the new pointer is stored: while its
    // destructor runs, this owner still holds it.
    void reset(T* p = nullptr) noexcept
    {
        if (m_ptr != nullptr) {
            m_deleter(m_ptr);
        }
        m_ptr = p;
    }

    // Gives up ownership without destroying anything.
    T* release() noexcept
    {
        T* p = m_ptr;
        m_ptr = nullptr;
        return p;
    }

    T* get() const noexcept { return m_ptr; }
    DeleterT& deleter() noexcept { return m_deleter; }
    const DeleterT& deleter() const noexcept { return m_deleter; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    bool operator==(std::nullptr_t) const noexcept { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_ptr != nullptr; }
    friend bool operator==(std::nullptr_t, const UniqueOwner& p) noexcept { return p.m_ptr == nullptr; }
    friend bool operator!=(std::nullptr_t, const UniqueOwner& p) noexcept { return p.m_ptr != nullptr; }

protected:
    UniqueOwner(UniqueOwner&& other) noexcept : m_ptr(other.m_ptr), m_deleter(stl::move(other.m_deleter))
    {
        other.m_ptr = nullptr;
    }

    template <class U, class E>
    void takeOver(U*& source, E& sourceDeleter) noexcept
    {
        // Taken from the source before the old object goes, so that an old
        // object that owns the source cannot delete what is moved in.
        T* p = source;
        source = nullptr;
        reset(p);
        m_deleter = stl::move(sourceDeleter);
    }

    T* m_ptr = nullptr;
    DeleterT m_deleter{};

    template <class, class>
    friend class UniqueOwner;
};

} // namespace detail

// The single owner of a heap object.
template <class T, class DeleterT = DefaultDeleter<T>>
class UniquePtr : public detail::UniqueOwner<T, DeleterT> {
    using Base = detail::UniqueOwner<T, DeleterT>;

    template <class U, class E>
    using Convertible = std::enable_if_t<!std::is_array<U>::value && std::is_convertible<U*, T*>::value &&
                                         std::is_convertible<E, DeleterT>::value>;

public:
    using Base::Base;
    UniquePtr(UniquePtr&& other) noexcept = default;

    // An owner of a base class takes over an object of a derived class.
    template <class U, class E, class = Convertible<U, E>>
    UniquePtr(UniquePtr<U, E>&& other) noexcept : Base(other.release(), DeleterT(other.deleter()))
    {
    }

    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        this->takeOver(other.m_ptr, other.m_deleter);
        return *this;
    }

    template <class U, class E, class = Convertible<U, E>>
    UniquePtr& operator=(UniquePtr<U, E>&& other) noexcept
    {
        this->takeOver(other.m_ptr, other.m_deleter);
        return *this;
    }

    UniquePtr& operator=(T* p) noexcept
    {
        this->reset(p);
        return *this;
    }

    T& operator*() const { return *this->m_ptr; }
    T* operator->() const noexcept { return this->m_ptr; }

private:
    template <class, class>
    friend class UniquePtr;
};

// The owner of an array made by MemoryManager<T[]>.
template <class T, class DeleterT>
class UniquePtr<T[], DeleterT> : public detail::UniqueOwner<T, DeleterT> {
    using Base = detail::UniqueOwner<T, DeleterT>;

public:
    using Base::Base;
    UniquePtr(UniquePtr&& other) noexcept = default;

    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        this->takeOver(other.m_ptr, other.m_deleter);
        return *this;
    }

    UniquePtr& operator=(T* p) noexcept
    {
        this->reset(p);
        return *this;
    }

    T& operator[](SizeT index) const { return this->m_ptr[index]; }
};

template <class T, class... Args>
std::enable_if_t<!std::is_array<T>::value, UniquePtr<T>> makeUnique(Args&&... args)
{
    return UniquePtr<T>(memory::MemoryManager<T>::allocate(stl::forward<Args>(args)...));
}

template <class T>
std::enable_if_t<std::is_array<T>::value && std::extent<T>::value == 0, UniquePtr<T>> makeUnique(SizeT count)
{
    return UniquePtr<T>(memory::MemoryManager<T>::allocate(count));
}

} // namespace stl

#endif
