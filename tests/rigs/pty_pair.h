#ifndef VESK_TEST_RIGS_PTY_PAIR_H
#define VESK_TEST_RIGS_PTY_PAIR_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rigs {

// Descriptor helpers shared by both ends of a pair (and by tests that hold the
// slave side themselves). They poll instead of blocking, so they work on
// blocking and non-blocking descriptors alike.

// Writes every byte; throws when the descriptor fails.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes);

// Reads until `count` bytes arrived or the timeout passed; returns what arrived.
std::vector<std::uint8_t> readFor(int fd, std::size_t count, std::chrono::milliseconds timeout);

// Everything readable within `quiet` of the last byte (at most `timeout` in all).
std::vector<std::uint8_t> readUntilQuiet(int fd, std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds timeout);

// A pseudo-terminal pair standing in for a serial line: the code under test
// opens slavePath() as its device, a simulated device talks on the master.
// The rig keeps its own handle on the slave side so that the pair survives
// the product closing and reopening the port, and starts the line raw so
// nothing written by the simulated device is echoed back.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int masterFd() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    // Writes every byte to the master side (what the device sends).
    void writeMaster(const std::vector<std::uint8_t>& bytes) const;
    void writeMaster(const std::string& bytes) const;

    // Reads what the product wrote, until `count` bytes arrived or the
    // timeout passed; returns what arrived.
    std::vector<std::uint8_t> readMaster(std::size_t count, std::chrono::milliseconds timeout) const;

    // Everything readable within `quiet` of the last byte (at most `timeout` in all).
    std::vector<std::uint8_t> drainMaster(std::chrono::milliseconds quiet,
                                          std::chrono::milliseconds timeout) const;

    // Bytes the device sent that wait on the slave side, unread. A write to
    // the master reaches the slave through the kernel's own worker, so a
    // test that must know the product can see the bytes asks here.
    std::size_t waitingOnSlave() const;

    // Closes the master side, as when a USB serial device is unplugged: the
    // slave side is hung up. Nothing can be written or read on the master
    // afterwards.
    void hangUp();

private:
    int m_master = -1;
    int m_slaveKeepAlive = -1;
    std::string m_slavePath;
};

} // namespace rigs

#endif
