#ifndef STL_UTILITY_H
#define STL_UTILITY_H

#include "stl/error.h"
#include "stl/types.h"

#include <cstddef>
#include <functional>
#include <type_traits>

namespace stl {

template <class T>
struct RemoveReference {
    using Type = T;
};
template <class T>
struct RemoveReference<T&> {
    using Type = T;
};
template <class T>
struct RemoveReference<T&&> {
    using Type = T;
};

template <class T>
struct RemoveExtent {
    using Type = T;
};
template <class T>
struct RemoveExtent<T[]> {
    using Type = T;
};
template <class T, std::size_t N>
struct RemoveExtent<T[N]> {
    using Type = T;
};
template <class T>
using RemoveExtentT = typename RemoveExtent<T>::Type;

// Call these qualified (stl::move, stl::forward): unqualified calls on
// standard-library types also find std::move through argument lookup and
// become ambiguous.
template <class T>
constexpr typename RemoveReference<T>::Type&& move(T&& x) noexcept
{
    return static_cast<typename RemoveReference<T>::Type&&>(x);
}

template <class T>
constexpr T&& forward(typename RemoveReference<T>::Type& x) noexcept
{
    return static_cast<T&&>(x);
}

template <class T>
constexpr T&& forward(typename RemoveReference<T>::Type&& x) noexcept
{
    static_assert(!std::is_lvalue_reference<T>::value, "an rvalue cannot be forwarded as an lvalue");
    return static_cast<T&&>(x);
}

// Always refers to an object: there is no default constructor, and a moved
// wrapper keeps referring to the same object as its copy does.
template <class T>
class ReferenceWrapper {
public:
    ReferenceWrapper(T& object) : m_ptr(&object) {}
    ReferenceWrapper(const ReferenceWrapper& other) = default;
    ReferenceWrapper(ReferenceWrapper&& other) : m_ptr(other.m_ptr) { STL_ASSERT(other.m_ptr != nullptr); }
    ReferenceWrapper& operator=(const ReferenceWrapper& other) = default;
    ReferenceWrapper& operator=(ReferenceWrapper&& other)
    {
        STL_ASSERT(other.m_ptr != nullptr);
        m_ptr = other.m_ptr;
        return *this;
    }

    T& get() const { return *m_ptr; }
    operator T&() const { return *m_ptr; }

private:
    T* m_ptr;
};

template <class T>
struct Less {
    // std::less gives pointers a total (address) order, which the plain '<'
    // guarantees only within one array; sets of device pointers rely on it.
    bool operator()(const T& a, const T& b) const { return std::less<T>()(a, b); }
};

} // namespace stl

#endif
