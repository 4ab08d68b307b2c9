#include "crypto/crc32c.h"

#include "stl/error.h"

unsigned int crc32c(unsigned int crc, const unsigned char* data, stl::SizeT size)
{
    STL_ASSERT(data != nullptr || size == 0);
    // Bit by bit: only 20-byte frame headers are checked, a table would not pay.
    stl::UInt32T c = ~static_cast<stl::UInt32T>(crc);
    for (stl::SizeT i = 0; i < size; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : (c >> 1);
        }
    }
    return ~c;
}
