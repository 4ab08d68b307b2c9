#ifndef STL_PARAMETER_H
#define STL_PARAMETER_H

#include "stl/utility.h"

#include <type_traits>

namespace stl {

template <class T>
class Parameter;

namespace detail {

template <class U>
struct IsParameter : std::false_type {
};
template <class T>
struct IsParameter<Parameter<T>> : std::true_type {
};

// Keeps the value templates away from parameters themselves, which are
// copied with their flag and never compared through set().
template <class U>
using NotParameter = std::enable_if_t<!IsParameter<std::decay_t<U>>::value>;

template <class A, class B>
constexpr bool bothArithmetic = std::is_arithmetic<std::decay_t<A>>::value && std::is_arithmetic<std::decay_t<B>>::value;

// Numbers of different types compare in their common (wider) type, before
// anything is narrowed to the held type: an unsigned short holding 5 and
// given 65541 sees a difference. The explicit conversion keeps signed and
// unsigned operands from mixing.
template <class A, class B>
constexpr bool differs(const A& given, const B& held)
{
    if constexpr (bothArithmetic<A, B>) {
        using C = std::common_type_t<A, B>;
        return static_cast<C>(given) != static_cast<C>(held);
    } else {
        return given != held;
    }
}

template <class A, class B>
constexpr bool same(const A& given, const B& held)
{
    if constexpr (bothArithmetic<A, B>) {
        using C = std::common_type_t<A, B>;
        return static_cast<C>(given) == static_cast<C>(held);
    } else {
        return given == held;
    }
}

} // namespace detail

// A value with a changed flag that is reported once: updated() returns the
// flag and clears it. Copies carry the flag along without comparing.
template <class T>
class Parameter {
public:
    Parameter() : m_value(), m_updated(false) {}

    // Starts from T's default and then sets the value, so the flag is raised
    // exactly when the value differs from the default.
    template <class U, class = detail::NotParameter<U>>
    Parameter(U&& value) : Parameter()
    {
        set(stl::forward<U>(value));
    }

    Parameter(const Parameter& other) = default;
    Parameter(Parameter&& other) = default;
    Parameter& operator=(const Parameter& other) = default;
    Parameter& operator=(Parameter&& other) = default;

    template <class U, class = detail::NotParameter<U>>
    void set(U&& value)
    {
        if (!detail::differs(value, m_value)) {
            return;
        }
        if constexpr (detail::bothArithmetic<U, T>) {
            m_value = static_cast<T>(value);
        } else {
            m_value = stl::forward<U>(value);
        }
        m_updated = true;
    }

    template <class U, class = detail::NotParameter<U>>
    Parameter& operator=(U&& value)
    {
        set(stl::forward<U>(value));
        return *this;
    }

    const T& get() const { return m_value; }

    // Only means of clearing the flag; a live record is asked under its
    // owner's lock, since this writes although it is const.
    bool updated() const
    {
        const bool was = m_updated;
        m_updated = false;
        return was;
    }

    // For edits in place (a list, a colour): the flag rises whatever follows.
    T& change()
    {
        m_updated = true;
        return m_value;
    }

    template <class U, class = detail::NotParameter<U>>
    bool operator==(const U& value) const
    {
        return detail::same(value, m_value);
    }

    template <class U, class = detail::NotParameter<U>>
    bool operator!=(const U& value) const
    {
        return detail::differs(value, m_value);
    }

    // Two parameters compare by value; their flags play no part.
    bool operator==(const Parameter& other) const { return detail::same(other.m_value, m_value); }
    bool operator!=(const Parameter& other) const { return detail::differs(other.m_value, m_value); }

private:
    T m_value;
    mutable bool m_updated;
};

template <class U, class T, class = detail::NotParameter<U>>
bool operator==(const U& value, const Parameter<T>& p)
{
    return p == value;
}

template <class U, class T, class = detail::NotParameter<U>>
bool operator!=(const U& value, const Parameter<T>& p)
{
    return p != value;
}

} // namespace stl

#endif
