#ifndef STL_STRING_H
#define STL_STRING_H

#include "stl/memory.h"
#include "stl/types.h"

#include <string>

namespace stl {

// Heap text of exact size, always NUL-terminated so that it can be handed to
// C interfaces. Embedded NUL bytes are kept as ordinary bytes by everything
// that works by length; comparisons and searches stop at the first NUL, as a
// C interface would.
class String {
public:
    // No position: the result of a search that finds nothing.
    static constexpr SizeT nPos = ~static_cast<SizeT>(0);

    String();
    String(const String& other);
    String(String&& other);
    String(const char* str);
    String(const char* str, SizeT length);
    String(const char* str, SizeT offset, SizeT length);
    String(char c, SizeT count);
    virtual ~String();

    SizeT size() const { return m_size; }
    SizeT length() const { return m_size; }
    SizeT reserved() const { return m_reserved; }
    bool empty() const { return m_size == 0; }
    const char* c_str() const { return m_ptr.get(); }
    const char* data() const { return m_ptr.get(); }
    char& operator[](SizeT index);
    const char& operator[](SizeT index) const;

    void reserve(SizeT toReserve);
    void resize(SizeT newSize);

    void insert(SizeT lOffset, const char* what, SizeT rOffset, SizeT length);
    void insert(const char* what, SizeT rOffset, SizeT length);
    void insert(const char* what, SizeT length);
    void insert(const char* what);
    void insert(SizeT lOffset, const String& what, SizeT rOffset, SizeT length);
    void insert(const String& what, SizeT rOffset, SizeT length);
    void insert(const String& what, SizeT length);
    void insert(const String& what);

    void append(const char* what, SizeT rOffset, SizeT length);
    void append(const char* what, SizeT length);
    void append(const char* what);
    void append(char what);
    void append(const String& what, SizeT rOffset, SizeT length);
    void append(const String& what, SizeT length);
    void append(const String& what);
    // A temporary is copied, not taken over: callers may still read it.
    void append(String&& what);

    void remove(SizeT offset, SizeT length);
    bool clear();
    SizeT replace(char what, char with);

    String& operator=(const String& other);
    String& operator=(String&& other);
    String& operator=(const char* str);

    String operator+(char c) const;
    String operator+(const char* str) const;
    String operator+(const String& string) const;
    String operator+(String&& string) const;
    String& operator+=(char c);
    String& operator+=(const char* str);
    String& operator+=(const String& string);
    String& operator+=(String&& string);

    // Byte difference (unsigned values) where the walk stopped; 0 when equal.
    int csCompare(const char* str) const;
    int csCompare(SizeT offset, const char* str) const;
    int csCompare(SizeT offset, const char* str, SizeT toCompare) const;
    int csCompare(const String& str) const;
    int csCompare(SizeT offset, const String& str) const;
    int csCompare(SizeT offset, const String& str, SizeT toCompare) const;
    // As csCompare, ignoring ASCII case; the difference is of the bytes as
    // they stand, so only its being 0 or not means anything.
    int ciCompare(const char* str) const;
    int ciCompare(SizeT offset, const char* str) const;
    int ciCompare(SizeT offset, const char* str, SizeT toCompare) const;
    int ciCompare(const String& str) const;
    int ciCompare(SizeT offset, const String& str) const;
    int ciCompare(SizeT offset, const String& str, SizeT toCompare) const;

    bool operator==(const String& other) const { return csCompare(other) == 0; }
    bool operator!=(const String& other) const { return csCompare(other) != 0; }
    bool operator<(const String& other) const { return csCompare(other) < 0; }
    bool operator<=(const String& other) const { return csCompare(other) <= 0; }
    bool operator>(const String& other) const { return csCompare(other) > 0; }
    bool operator>=(const String& other) const { return csCompare(other) >= 0; }

    SizeT find(char c) const;
    SizeT find(const char* str) const { return csFind(str); }
    SizeT csFind(const char* str) const { return csFind(str, nPos); }
    SizeT csFind(const char* str, SizeT length) const;
    SizeT csFind(const String& str) const { return csFind(str.c_str(), nPos); }
    SizeT csFind(const String& str, SizeT length) const { return csFind(str.c_str(), length); }
    SizeT ciFind(const char* str) const { return ciFind(str, nPos); }
    SizeT ciFind(const char* str, SizeT length) const;
    SizeT ciFind(const String& str) const { return ciFind(str.c_str(), nPos); }
    SizeT ciFind(const String& str, SizeT length) const { return ciFind(str.c_str(), length); }

    String substr(SizeT offset, SizeT length) const;
    String substr(SizeT offset) const;

private:
    // Exactly one owner of the buffer at any time; the buffer always exists.
    using BufferT = UniquePtr<char[]>;

    // Replaces `removed` bytes at `at` by `count` bytes of `bytes` (zero bytes
    // when `bytes` is null) in a new exact buffer. The old text stays intact
    // until the new one is complete, so `bytes` may point into it and a failed
    // allocation leaves the text unchanged.
    void splice(SizeT at, SizeT removed, const char* bytes, SizeT count);
    void assign(const char* bytes, SizeT count, SizeT reserved);
    SizeT search(const char* needle, SizeT length, bool ignoreCase) const;
    int compare(SizeT offset, const char* str, SizeT toCompare, bool ignoreCase) const;

    BufferT m_ptr;
    SizeT m_size;
    SizeT m_reserved;
};

bool operator==(const String& string, const char* str);
bool operator==(const char* str, const String& string);
bool operator!=(const String& string, const char* str);
bool operator!=(const char* str, const String& string);

namespace string {

bool isDigit(unsigned char c);
bool isPrint(unsigned char c);
char toLower(char c);
SizeT length(const char* str);
char nibbleToHex(unsigned char nibble, bool upperCase);
String toHex(const unsigned char* data, SizeT size, bool upperCase);

void reverse(char* strFront, char* strBack);
void reverse(char* str, SizeT length);
void reverse(char* str);

// Prefixes are matched ignoring ASCII case, suffixes exactly.
bool startsWith(const String& input, const char* with);
bool startsWith(const String& input, const String& with);
bool endsWith(const String& input, const char* with);
bool endsWith(const String& input, const String& with);

// Copies [begin, end), stopping early at a NUL, and terminates the copy.
// Null when the range leaves no room for the NUL in `destination`.
char* copy(const char* begin, const char* end, char* destination, SizeT destinationLength);

// The text with every part that is not UTF-8 replaced by U+FFFD, one for each
// maximal invalid part (the way JSON serialisation replaces them), so that
// whatever bytes a card, a board or a peer handed over can go into a
// document. Valid text comes back unchanged.
std::string replaceInvalidUtf8(const std::string& text);

} // namespace string

std::string copyLower(const std::string& input);

} // namespace stl

#endif
