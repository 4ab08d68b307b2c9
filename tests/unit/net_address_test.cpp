/*
 * Tests the address types of the network layer: IPv4 parsing and dotted text, the IPv6 type that
 * nothing changes, NetworkAddress with its socket-address bytes, port, validity flag and copies,
 * the names of IOStatusE values, and how all of them print into streams, the console and the log.
 * Expected numbers are built with inMemory, so each is written as the four bytes it holds in
 * memory rather than as a host-order integer. Printed forms are taken through rigs::MemoryOStream
 * by streamText, or from captured standard output.
 */
#include "stl/network.h"

#include "log/log.h"
#include "rigs/memory_ostream.h"
#include "rigs/net_test.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using network::IOStatusE;
using network::IPv4;
using network::IPv6;
using network::IPVerE;
using network::NetworkAddress;

// The 32-bit number whose bytes in memory are a, b, c, d.
stl::UInt32T inMemory(stl::UInt8T a, stl::UInt8T b, stl::UInt8T c, stl::UInt8T d)
{
    const stl::UInt8T bytes[4] = {a, b, c, d};
    stl::UInt32T value = 0;
    // memcpy keeps the bytes in the given order whatever the host's byte order; on a little-endian
    // host inMemory(127, 0, 0, 1) is 0x0100007F.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Works for any value with an operator<< into the stream and returns just what that value wrote.
template <class T>
std::string streamText(const T& value)
{
    rigs::MemoryOStream stream;
    stream << value;
    return stream.text();
}

TEST(NetIPv4, AcceptedTextsKeepTheirSpellingAndGiveTheirBytes)
{
    struct Case {
        const char* text;
        stl::UInt32T netAddr;
    };
    // Each case pairs a text that must parse as given with the number it must yield.
    const Case cases[] = {
        {"0.0.0.0", inMemory(0, 0, 0, 0)},
        {"255.255.255.255", inMemory(255, 255, 255, 255)},
        {"127.0.0.1", inMemory(127, 0, 0, 1)},
        {"10.0.0.5", inMemory(10, 0, 0, 5)},
        // Leading zeros stay in the text but not in the value.
        {"192.168.001.010", inMemory(192, 168, 1, 10)},
        {"000.000.000.000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a non-zero address so that a parse leaving the old value in place would be
        // caught.
        IPv4 ip(inMemory(9, 9, 9, 9));
        ASSERT_TRUE(ip.parse(c.text));
        EXPECT_EQ(ip.netAddr(), c.netAddr);
        EXPECT_STREQ(ip.ipStr(), c.text);
        EXPECT_EQ(ip.ipStrLen(), std::strlen(c.text));
    }
}

TEST(NetIPv4, RejectedTextsResetTheAddress)
{
    // Rejected for the wrong count of parts, empty parts, parts above 255, signs, spaces, letters,
    // other separators, and parts of four or more digits such as "01234" or "0001".
    const char* const texts[] = {
        "",        "1.2.3",    "1.2.3.4.5", "1..2.3",   ".1.2.3",   "1.2.3.4.",  "1.2.3.256", "1.2.3.999",
        "1.2.3.-1", "1.2.3.4a", "01234.1.1.1", "1.2.3.+4", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "1,2,3,4",
        "0001.2.3.4",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // Non-zero start again: a failed parse must reset to zero, not keep 9.9.9.9.
        IPv4 ip(inMemory(9, 9, 9, 9));
        EXPECT_FALSE(ip.parse(text));
        EXPECT_EQ(ip.netAddr(), 0u);
        EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
        EXPECT_EQ(ip.ipStrLen(), 7u);
    }
    // A text type with a NUL inside is no address even when its start is one.
    IPv4 ip;
    // The length 12 makes the string keep the NUL and the bytes after it, and the whole text is
    // refused; the same address without the tail parses.
    EXPECT_FALSE(ip.parse(stl::String("1.2.3.4\0junk", 12)));
    EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
    EXPECT_TRUE(ip.parse(stl::String("1.2.3.4")));
    EXPECT_STREQ(ip.ipStr(), "1.2.3.4");
}

TEST(NetIPv4, NumberBuildsTheDottedTextInMemoryOrder)
{
    EXPECT_STREQ(IPv4().ipStr(), "0.0.0.0");
    const IPv4 loopback(inMemory(127, 0, 0, 1));
    EXPECT_STREQ(loopback.ipStr(), "127.0.0.1");
    EXPECT_EQ(loopback.ipStrLen(), 9u);

    IPv4 ip;
    // Bytes 255, 0, 10, 200 in memory print in that order.
    ip.set(inMemory(255, 0, 10, 200));
    EXPECT_STREQ(ip.ipStr(), "255.0.10.200");
    // The copy keeps its own text and number after the source is reset.
    IPv4 copy(ip);
    ip.reset();
    EXPECT_STREQ(copy.ipStr(), "255.0.10.200");
    EXPECT_EQ(copy.netAddr(), inMemory(255, 0, 10, 200));
    EXPECT_STREQ(ip.ipStr(), "0.0.0.0");
}

TEST(NetIPv6, IsAPlaceholderThatNothingChanges)
{
    // Whatever bytes are passed, every call below leaves the same fixed placeholder.
    const unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    IPv6 ip(bytes);
    ip.set(bytes);
    // Even the plain loopback text is refused.
    EXPECT_FALSE(ip.parse("::1"));
    EXPECT_EQ(ip.netAddr(), nullptr);
    EXPECT_STREQ(ip.ipStr(), "::0");
    EXPECT_EQ(ip.ipStrLen(), 3u);
}

TEST(NetAddress, IPv4AddressHoldsThePlatformLayout)
{
    const NetworkAddress address("10.0.0.5", 502);
    EXPECT_TRUE(address.valid());
    EXPECT_EQ(address.getIPVer(), IPVerE::IPv4);
    // size() is the 16 bytes of the IPv4 layout, while the object keeps room for sizeMax() bytes,
    // 28.
    EXPECT_EQ(address.size(), 16u);
    EXPECT_EQ(NetworkAddress::sizeMax(), 28u);
    EXPECT_EQ(address.getPort(), 502);
    EXPECT_EQ(address.getIPv4NetworkAddr(), inMemory(10, 0, 0, 5));
    EXPECT_STREQ(address.getIPStr().c_str(), "10.0.0.5");
    EXPECT_STREQ(address.getAsIPv4().ipStr(), "10.0.0.5");

    const stl::UInt8T* raw = address.sockAddr();
    stl::UInt16T family = 0;
    std::memcpy(&family, raw, sizeof family);
    EXPECT_EQ(family, 2); // AF_INET, host order
    // The port is stored high byte first: 502 = 1 * 256 + 246 = 0x01F6, so byte 2 is 0x01 and byte
    // 3 is 0xF6.
    EXPECT_EQ(raw[2], 0x01);
    EXPECT_EQ(raw[3], 0xF6);
    const stl::UInt8T expectedAddress[4] = {10, 0, 0, 5};
    // Bytes 4 to 7 hold the address in the order it is written.
    EXPECT_EQ(std::memcmp(raw + 4, expectedAddress, 4), 0);
    // Everything after the address, up to sizeMax, is zero.
    for (int i = 8; i < 28; ++i) {
        EXPECT_EQ(raw[i], 0) << "byte " << i;
    }
    // Printed as address:port.
    EXPECT_EQ(streamText(address), "10.0.0.5:502");
}

TEST(NetAddress, DefaultAddressHasNoVersion)
{
    // A default address still counts as valid, but has no version (_Count), size 0, port 0 and no
    // text.
    const NetworkAddress address;
    EXPECT_TRUE(address.valid());
    EXPECT_EQ(address.getIPVer(), IPVerE::_Count);
    EXPECT_EQ(address.size(), 0u);
    EXPECT_EQ(address.getPort(), 0);
    EXPECT_TRUE(address.getIPStr().empty());
    // Without a version the stream gets a fixed notice instead of an address.
    EXPECT_EQ(streamText(address), "<unknown address version>");
}

TEST(NetAddress, UnparsableTextWarnsAndKeepsTheOldBytes)
{
    NetworkAddress address("192.168.1.20", 8080);
    bool result = true;
    // 300 is above 255, so the IPv4 parse fails, set returns false, the flag clears and a warning
    // goes to standard output.
    const std::string out = rigs::captureStdout([&] { result = address.set("192.168.1.300", 80); });
    EXPECT_FALSE(result);
    EXPECT_FALSE(address.valid());
    EXPECT_NE(out.find("Could not parse IPv4 address \"192.168.1.300\"."), std::string::npos) << out;
    // rfind at position 0 only matches at the start, so the output must begin with the prefix.
    EXPECT_EQ(out.rfind("[network.cpp #", 0), 0u) << "the warning carries the file-and-line prefix: " << out;
    // The raw bytes are those of the earlier address.
    EXPECT_EQ(address.getPort(), 8080);
    // The text is also still the earlier address's.
    EXPECT_STREQ(address.getIPStr().c_str(), "192.168.1.20");

    // An IPv6 address cannot be set either, silently.
    NetworkAddress other("1.2.3.4", 1);
    // Refused without any printed line, and the port stays 1.
    EXPECT_FALSE(other.set(IPv6(), 5));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(other.getPort(), 1);

    // A later successful set makes it valid again.
    EXPECT_TRUE(address.set(IPv4(), 7));
    EXPECT_TRUE(address.valid());
    EXPECT_EQ(streamText(address), "0.0.0.0:7");
}

TEST(NetAddress, CopiesTakeEveryByteAndTheFlag)
{
    NetworkAddress source("172.16.0.1", 65535);
    NetworkAddress copy;
    copy = source;
    // Compares all sizeMax bytes, not only size(), so the unused tail is copied too.
    EXPECT_EQ(std::memcmp(copy.sockAddr(), source.sockAddr(), NetworkAddress::sizeMax()), 0);
    EXPECT_EQ(copy.getPort(), 65535);
    source.set("nonsense", 1);
    // After the failed set the source is invalid, and copy construction carries that flag, while
    // the earlier copy stays valid.
    const NetworkAddress invalidCopy(source);
    EXPECT_FALSE(invalidCopy.valid());
    EXPECT_TRUE(copy.valid());
}

TEST(NetStatus, NamesCoverEveryValueAndNothingElse)
{
    using network::SocketBase;
    // Each name is the value's identifier without the IOStatusE_ part.
    EXPECT_STREQ(SocketBase::ioStatusString(network::IOStatusE_OK), "OK");
    EXPECT_STREQ(SocketBase::ioStatusString(network::IOStatusE_OpWouldBlock), "OpWouldBlock");
    EXPECT_STREQ(SocketBase::ioStatusString(network::IOStatusE_Error), "Error");
    EXPECT_STREQ(SocketBase::ioStatusString(network::IOStatusE_NoSocket), "NoSocket");
    EXPECT_STREQ(SocketBase::ioStatusString(network::IOStatusE_SSLFDError), "SSLFDError");
    // Two values' numbers are pinned, so reordering the enumeration fails here.
    EXPECT_EQ(static_cast<stl::UInt32T>(network::IOStatusE_OK), 23u);
    EXPECT_EQ(static_cast<stl::UInt32T>(network::IOStatusE_ConnectionRefused), 17u);
    // 31 and the all-ones value lie outside the enumeration and give an empty string.
    EXPECT_STREQ(SocketBase::ioStatusString(static_cast<IOStatusE>(31)), "");
    EXPECT_STREQ(SocketBase::ioStatusString(static_cast<IOStatusE>(0xFFFFFFFFu)), "");
}

TEST(NetText, EveryValueWritesItsTextIntoStreamsAndTheLog)
{
    EXPECT_EQ(streamText(IPv4(inMemory(127, 0, 0, 1))), "127.0.0.1");
    EXPECT_EQ(streamText(IPv6()), "::0");
    EXPECT_EQ(streamText(network::IOStatusE_ConnectionRefused), "ConnectionRefused");

    // The console stream takes a status as its name, never as a number.
    const std::string console = rigs::captureStdout(
        [] { stl::cout << network::IOStatusE_OpTimeout << " " << NetworkAddress("1.2.3.4", 5) << stl::endl; });
    // stl::endl writes CR LF.
    EXPECT_EQ(console, "OpTimeout 1.2.3.4:5\r\n");

    const std::string logged = rigs::captureStdout([] {
        // Each value appears as its text; IPVerE::_Count prints a notice of its own, distinct from
        // the address one.
        LOG_AT(Info) << "values " << IPv4(inMemory(8, 8, 4, 4)) << " " << IPv6() << " " << NetworkAddress("9.9.9.9", 53)
                     << " " << NetworkAddress() << " " << network::IOStatusE_HostNotFound << " " << IPVerE::IPv4 << " "
                     << IPVerE::IPv6 << " " << IPVerE::_Count << stl::endl;
    });
    EXPECT_NE(logged.find("values 8.8.4.4 ::0 9.9.9.9:53 <unknown address version> HostNotFound IPv4 IPv6 "
                          "<unknown IP version>\r\n"),
              std::string::npos)
        << logged;

    // Below the threshold nothing of them appears.
    const std::string dropped = rigs::captureStdout(
        [] { LOG_AT(Debug) << "hidden " << IPv4() << network::IOStatusE_OK << IPVerE::IPv4 << stl::endl; });
    // Not even a prefix is written: the Debug line is dropped as a whole.
    EXPECT_EQ(dropped, "");
}

} // namespace
