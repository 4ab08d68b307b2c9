#ifndef STL_VERSION_H
#define STL_VERSION_H

#include "stl/string.h"
#include "stl/types.h"

namespace stl {

// major.minor.revision, each 0 to 255.
class Version {
public:
    using MajorT = UInt8T;
    using MinorT = UInt8T;
    using RevT = UInt8T;

    Version() = default;
    Version(MajorT major, MinorT minor, RevT revision) : m_major(major), m_minor(minor), m_revision(revision) {}
    // Malformed text gives 0.0.0, below every real version, so that a board
    // reporting garbage is never taken for one with newer features. Callers
    // that must tell the case apart use parse().
    explicit Version(const String& version);

    MajorT major() const { return m_major; }
    MinorT minor() const { return m_minor; }
    RevT revision() const { return m_revision; }
    MajorT& major() { return m_major; }
    MinorT& minor() { return m_minor; }
    RevT& revision() { return m_revision; }

    // Reads "major.minor.revision" and ignores what follows the third number.
    // On malformed text returns false and leaves the version as it was.
    bool parse(const String& string);
    String toString() const;

    bool operator==(const Version& other) const { return key() == other.key(); }
    bool operator!=(const Version& other) const { return key() != other.key(); }
    bool operator<(const Version& other) const { return key() < other.key(); }
    bool operator<=(const Version& other) const { return key() <= other.key(); }
    bool operator>(const Version& other) const { return key() > other.key(); }
    bool operator>=(const Version& other) const { return key() >= other.key(); }

private:
    UInt32T key() const
    {
        return (static_cast<UInt32T>(m_major) << 16) | (static_cast<UInt32T>(m_minor) << 8) | m_revision;
    }

    MajorT m_major = 1;
    MinorT m_minor = 0;
    RevT m_revision = 0;
};

} // namespace stl

#endif
