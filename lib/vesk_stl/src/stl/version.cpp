/*
 * Reads and prints a version as three dot-separated numbers. Parse stores them only when all three
 * are read, so a failed parse leaves the earlier values, which are zeros after construction.
 */
#include "stl/version.h"

#include "stl/convert.h"

namespace stl {

Version::Version(const String& version) : m_major(0), m_minor(0), m_revision(0)
{
    parse(version);
}

bool Version::parse(const String& string)
{
    UInt8T numbers[3] = {0, 0, 0};
    SizeT pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= string.length()) {
            return false;
        }
        bool ok = false;
        SizeT used = 0;
        numbers[i] = string::stringTo<unsigned char>(pos, string, ok, used);
        // A lone "-" uses a character but reads no number: malformed as well.
        if (!ok || used == 0) {
            return false;
        }
        pos += used;
        if (i < 2) {
            // Each of the first two numbers must be followed by a dot, so "1.2" fails here after
            // reading the 2.
            if (pos >= string.length() || string[pos] != '.') {
                return false;
            }
            ++pos;
        }
    }
    m_major = numbers[0];
    m_minor = numbers[1];
    m_revision = numbers[2];
    return true;
}

String Version::toString() const
{
    return string::toString<unsigned char>(m_major) + "." + string::toString<unsigned char>(m_minor) + "." +
           string::toString<unsigned char>(m_revision);
}

} // namespace stl
