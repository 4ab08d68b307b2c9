/*
 * Holds IP addresses and socket addresses and turns them into text. IPv4 keeps its address as four
 * bytes in network order next to its dotted text, and set, parse and reset keep the two in step.
 * NetworkAddress stores a raw socket address in a buffer sized for sockaddr_in6; its first two
 * bytes, the address family, decide the version, the size and how the port is read, and the static
 * assertions pin the offsets those reads rely on. The stream and logger operators share
 * writeAddress, and init starts the security layer.
 */
#include "stl/network.h"

#include "stl/endian.h"
#include "stl/error.h"
#include "stl/network_openssl.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace network {

static_assert(sizeof(sockaddr_in6) == NetworkAddress::SOCK_ADDR_SIZE, "the raw address holds an IPv6 address");
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in6, sin6_port) == 2,
              "the port follows the family in both forms");
static_assert(offsetof(sockaddr_in, sin_addr) == 4, "the IPv4 address follows the port");
static_assert(offsetof(sockaddr_in6, sin6_addr) == 8, "the IPv6 address follows the flow label");

namespace {

const char* const DEFAULT_IPV4_TEXT = "0.0.0.0";
const char* const DEFAULT_IPV6_TEXT = "::0";

// The assertion needs room for the terminator as well, so a capacity of 8 takes at most 7
// characters.
void storeText(char* buffer, stl::SizeT capacity, stl::SizeT& length, const char* text)
{
    const std::size_t n = std::strlen(text);
    STL_ASSERT(n < capacity);
    std::memcpy(buffer, text, n + 1);
    length = n;
}

// One dotted-decimal field: one to three digits with a value of at most 255,
// judged before it is narrowed to a byte.
bool parseField(const char*& p, stl::UInt8T& out)
{
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Counting digits before adding one keeps value below 1000, so it cannot overflow; "0255"
        // fails on its fourth digit, while "010" is read as 10.
        if (++digits > 3) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    // p is left on the first non-digit. Example: "256" has three digits but fails here, and the
    // empty field in "1..2.3" fails on digits == 0.
    if (digits == 0 || value > 255) {
        return false;
    }
    out = static_cast<stl::UInt8T>(value);
    return true;
}

} // namespace

// ---- IPv4 ----

IPv4::IPv4()
{
    reset();
}

IPv4::IPv4(stl::UInt32T netAddr)
{
    set(netAddr);
}

void IPv4::set(stl::UInt32T netAddr)
{
    m_netAddr = netAddr;
    stl::UInt8T b[4];
    std::memcpy(b, &netAddr, sizeof b);
    const int n = std::snprintf(m_ipStr, sizeof m_ipStr, "%u.%u.%u.%u", static_cast<unsigned>(b[0]),
                                static_cast<unsigned>(b[1]), static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]));
    m_ipStrLen = static_cast<stl::SizeT>(n);
}

bool IPv4::parse(const char* ipStr)
{
    STL_ASSERT(ipStr != nullptr);
    stl::UInt8T b[4] = {};
    const char* p = ipStr;
    for (int field = 0; field < 4; ++field) {
        if (!parseField(p, b[field]) || *p != (field < 3 ? '.' : '\0')) {
            reset();
            return false;
        }
        if (field < 3) {
            ++p;
        }
    }
    // Four fields of at most three digits and three points: at most 15.
    std::memcpy(&m_netAddr, b, sizeof m_netAddr);
    m_ipStrLen = static_cast<stl::SizeT>(p - ipStr);
    std::memcpy(m_ipStr, ipStr, static_cast<std::size_t>(m_ipStrLen));
    m_ipStr[m_ipStrLen] = '\0';
    return true;
}

bool IPv4::parse(const stl::String& ipStr)
{
    // A text with a NUL inside is not an address, whatever comes before it.
    if (std::strlen(ipStr.c_str()) != ipStr.size()) {
        reset();
        return false;
    }
    return parse(ipStr.c_str());
}

void IPv4::reset()
{
    m_netAddr = 0;
    storeText(m_ipStr, sizeof m_ipStr, m_ipStrLen, DEFAULT_IPV4_TEXT);
}

// ---- IPv6 ----

IPv6::IPv6()
{
    storeText(m_ipStr, sizeof m_ipStr, m_ipStrLen, DEFAULT_IPV6_TEXT);
}

IPv6::IPv6(const unsigned char*) : IPv6() {}

void IPv6::set(const unsigned char*) {}

bool IPv6::parse(const char*)
{
    return false;
}

// ---- NetworkAddress ----

NetworkAddress::NetworkAddress() = default;

NetworkAddress::NetworkAddress(const char* ipStr, unsigned short port)
{
    set(ipStr, port);
}

NetworkAddress::NetworkAddress(const IPv4& ip, unsigned short port)
{
    set(ip, port);
}

bool NetworkAddress::set(const char* ipStr, unsigned short port)
{
    IPv4 ip;
    // A null text is logged as empty. On failure only the valid flag changes; the raw address
    // keeps its earlier bytes.
    if (ipStr == nullptr || !ip.parse(ipStr)) {
        LOG_AT(Warning) << "Could not parse IPv4 address " << '"' << (ipStr != nullptr ? ipStr : "") << '"' << "."
                        << stl::endl;
        m_valid = false;
        return false;
    }
    return set(ip, port);
}

bool NetworkAddress::set(const IPv4& ip, unsigned short port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // Only the port is converted to big-endian; the address is already in network order and is
    // copied unchanged. Example: port 502 is stored as the bytes 0x01, 0xF6.
    sa.sin_port = stl::Endian::hostSync(stl::EndianE::EndianE_Big, port);
    sa.sin_addr.s_addr = ip.netAddr();
    // The whole buffer is cleared first, so bytes of a longer earlier address never follow the new
    // one.
    std::memset(m_sockAddr, 0, sizeof m_sockAddr);
    std::memcpy(m_sockAddr, &sa, sizeof sa);
    m_valid = true;
    return true;
}

bool NetworkAddress::set(const IPv6&, unsigned short)
{
    m_valid = false;
    return false;
}

// Read in host order, as the system stores it; the family occupies the two bytes before the port,
// which the static assertions place at offset 2 in both forms.
stl::UInt16T NetworkAddress::family() const
{
    stl::UInt16T family = 0;
    std::memcpy(&family, m_sockAddr, sizeof family);
    return family;
}

// Any other family, such as 0 in a cleared buffer, gives _Count, which size, getPort and the text
// output treat as no address.
IPVerE NetworkAddress::getIPVer() const
{
    switch (family()) {
    case AF_INET:
        return IPVerE::IPv4;
    case AF_INET6:
        return IPVerE::IPv6;
    default:
        return IPVerE::_Count;
    }
}

stl::SizeT NetworkAddress::size() const
{
    switch (getIPVer()) {
    case IPVerE::IPv4:
        return sizeof(sockaddr_in);
    case IPVerE::IPv6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

// One read serves both forms because the port sits at offset 2 in each; it is turned back to host
// order, so the bytes 0x01, 0xF6 read as 502.
unsigned short NetworkAddress::getPort() const
{
    if (getIPVer() == IPVerE::_Count) {
        return 0;
    }
    stl::UInt16T port = 0;
    std::memcpy(&port, m_sockAddr + offsetof(sockaddr_in, sin_port), sizeof port);
    return stl::Endian::hostSync(stl::EndianE::EndianE_Big, port);
}

// Bytes 4 to 7 are read whatever the family, so callers check getIPVer first.
stl::UInt32T NetworkAddress::getIPv4NetworkAddr() const
{
    stl::UInt32T addr = 0;
    std::memcpy(&addr, m_sockAddr + offsetof(sockaddr_in, sin_addr), sizeof addr);
    return addr;
}

const unsigned char* NetworkAddress::getIPv6NetworkAddr() const
{
    return m_sockAddr + offsetof(sockaddr_in6, sin6_addr);
}

IPv4 NetworkAddress::getAsIPv4() const
{
    return IPv4(getIPv4NetworkAddr());
}

void NetworkAddress::getAsIPv4(IPv4& out) const
{
    out.set(getIPv4NetworkAddr());
}

IPv6 NetworkAddress::getAsIPv6() const
{
    return IPv6();
}

void NetworkAddress::getAsIPv6(IPv6& out) const
{
    out = IPv6();
}

// The text is formatted anew on each call from the raw bytes; an unknown family gives an empty
// text.
stl::String NetworkAddress::getIPStr() const
{
    switch (getIPVer()) {
    case IPVerE::IPv4:
        return stl::String(getAsIPv4().ipStr());
    case IPVerE::IPv6:
        return stl::String(getAsIPv6().ipStr());
    default:
        return stl::String();
    }
}

// ---- Texts ----

namespace {

template <class Stream>
Stream& writeAddress(Stream& stream, const NetworkAddress& address)
{
    if (address.getIPVer() == IPVerE::_Count) {
        stream << "<unknown address version>";
        return stream;
    }
    stream << address.getIPStr() << ':' << address.getPort();
    return stream;
}

} // namespace

const char* SocketBase::ioStatusString(IOStatusE status)
{
    static const char* const statusString[IO_STATUS_COUNT] = {
#define VESK_NETWORK_IO_STATUS_NAME(name, value) #name,
        VESK_NETWORK_IO_STATUSES(VESK_NETWORK_IO_STATUS_NAME)
#undef VESK_NETWORK_IO_STATUS_NAME
    };
    // A status indexes the name table by its numeric value, so the order of
    // VESK_NETWORK_IO_STATUSES must follow the values; a value beyond the table gives an empty
    // text.
    const stl::UInt32T index = static_cast<stl::UInt32T>(status);
    return index < IO_STATUS_COUNT ? statusString[index] : "";
}

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IPv4& ip)
{
    return stream << ip.ipStr();
}

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IPv6& ip)
{
    return stream << ip.ipStr();
}

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const NetworkAddress& address)
{
    return writeAddress(stream, address);
}

stl::stream::OStreamBase& operator<<(stl::stream::OStreamBase& stream, const IOStatusE& status)
{
    return stream << SocketBase::ioStatusString(status);
}

logging::Logger& operator<<(logging::Logger& logger, const IPv4& ip)
{
    return logger << ip.ipStr();
}

logging::Logger& operator<<(logging::Logger& logger, const IPv6& ip)
{
    return logger << ip.ipStr();
}

logging::Logger& operator<<(logging::Logger& logger, const NetworkAddress& address)
{
    return writeAddress(logger, address);
}

logging::Logger& operator<<(logging::Logger& logger, const IOStatusE& status)
{
    return logger << SocketBase::ioStatusString(status);
}

logging::Logger& operator<<(logging::Logger& logger, const IPVerE& ipVer)
{
    switch (ipVer) {
    case IPVerE::IPv4:
        return logger << "IPv4";
    case IPVerE::IPv6:
        return logger << "IPv6";
    default:
        return logger << "<unknown IP version>";
    }
}

// ---- Library start ----

IOStatusE init()
{
    // Starting the network means starting the security layer; its status is returned as is.
    return initSecurityLayer();
}

IOStatusE deinit()
{
    return IOStatusE_OK;
}

} // namespace network
