#ifndef DRIVERS_LED_COLOR_H
#define DRIVERS_LED_COLOR_H

#include "stl/types.h"

namespace stl {
namespace color {

class RGB {
public:
    enum ColorE : UInt32T { RED = 0, GREEN = 1, BLUE = 2, _Count = 3 };

    constexpr RGB() = default;
    constexpr RGB(UInt8T red, UInt8T green, UInt8T blue) : m_color{red, green, blue} {}

    constexpr UInt8T red() const { return m_color[RED]; }
    constexpr UInt8T green() const { return m_color[GREEN]; }
    constexpr UInt8T blue() const { return m_color[BLUE]; }
    void red(UInt8T value) { m_color[RED] = value; }
    void green(UInt8T value) { m_color[GREEN] = value; }
    void blue(UInt8T value) { m_color[BLUE] = value; }

    friend constexpr bool operator==(const RGB& a, const RGB& b)
    {
        return a.m_color[RED] == b.m_color[RED] && a.m_color[GREEN] == b.m_color[GREEN] &&
               a.m_color[BLUE] == b.m_color[BLUE];
    }
    friend constexpr bool operator!=(const RGB& a, const RGB& b) { return !(a == b); }

    // Component-wise and saturating: a component never wraps past 0 or 255,
    // so mixing or scaling a colour cannot flip it into another hue. A zero
    // divisor gives 255, the limit of the quotient.
    RGB& operator+=(const RGB& other);
    RGB& operator-=(const RGB& other);
    RGB& operator*=(const RGB& other);
    RGB& operator/=(const RGB& other);
    friend RGB operator+(RGB a, const RGB& b) { return a += b; }
    friend RGB operator-(RGB a, const RGB& b) { return a -= b; }
    friend RGB operator*(RGB a, const RGB& b) { return a *= b; }
    friend RGB operator/(RGB a, const RGB& b) { return a /= b; }

private:
    UInt8T m_color[_Count] = {0, 0, 0};
};

// A colour with the LED's own brightness: alpha 0 is dark, 255 full.
class RGBA {
public:
    enum ColorE : UInt32T { RED = 0, GREEN = 1, BLUE = 2, ALPHA = 3, _Count = 4 };

    constexpr RGBA() = default;
    constexpr RGBA(UInt8T red, UInt8T green, UInt8T blue, UInt8T alpha) : m_color{red, green, blue, alpha} {}

    constexpr UInt8T red() const { return m_color[RED]; }
    constexpr UInt8T green() const { return m_color[GREEN]; }
    constexpr UInt8T blue() const { return m_color[BLUE]; }
    constexpr UInt8T alpha() const { return m_color[ALPHA]; }
    void alpha(UInt8T value) { m_color[ALPHA] = value; }

    // Takes the hue and keeps the LED's brightness.
    RGBA& operator=(const RGB& color)
    {
        m_color[RED] = color.red();
        m_color[GREEN] = color.green();
        m_color[BLUE] = color.blue();
        return *this;
    }

    friend constexpr bool operator==(const RGBA& a, const RGBA& b)
    {
        return a.m_color[RED] == b.m_color[RED] && a.m_color[GREEN] == b.m_color[GREEN] &&
               a.m_color[BLUE] == b.m_color[BLUE] && a.m_color[ALPHA] == b.m_color[ALPHA];
    }
    friend constexpr bool operator!=(const RGBA& a, const RGBA& b) { return !(a == b); }

private:
    UInt8T m_color[_Count] = {0, 0, 0, 0};
};

} // namespace color
} // namespace stl

#endif
