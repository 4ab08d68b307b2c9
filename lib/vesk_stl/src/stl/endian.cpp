/*
 * Finds the host byte order once, during static initialization, from m_probe's first byte.
 */
#include "stl/endian.h"

#include <cstring>

namespace stl {

EndianE Endian::detectHost()
{
    unsigned char first = 0;
    std::memcpy(&first, &m_probe, 1);
    return first == 0xCC ? EndianE::EndianE_Big : EndianE::EndianE_Little;
}

const EndianE Endian::m_host = Endian::detectHost();

} // namespace stl
