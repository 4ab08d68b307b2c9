#ifndef CRYPTO_CRC32C_H
#define CRYPTO_CRC32C_H

#include "stl/types.h"

// CRC-32C (Castagnoli). Start with crc 0; passing an earlier result continues
// the checksum over further data.
unsigned int crc32c(unsigned int crc, const unsigned char* data, stl::SizeT size);

#endif
