#ifndef VESK_BENCH_BOARD_LINE_H
#define VESK_BENCH_BOARD_LINE_H

#include "drivers/board/rs485.h"
#include "stl/mutex.h"
#include "vesk/vesk_evse_device.h"

#include "rigs/board_sim.h"
#include "rigs/pty_pair.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bench {

// A charging point whose main control exchange can be run on its own.
class ExchangeDevice : public vesk::EVSE::EVSEDevice {
public:
    using EVSEDevice::EVSEDevice;

    stl::ErrorE exchange() { return updateStatus(); }
};

// The station's bus on a pseudo-terminal with simulated boards 1..count on
// the far side, replies paced at `baud` (0: at once), and one charging point
// per board. The points are attached to the bus (start() polls them) or run
// on the caller's thread (openPort() and bringUp()).
class BoardLine {
public:
    explicit BoardLine(std::uint32_t count = 1, unsigned baud = 0)
        : m_sim(m_pty, simOptions(baud))
    {
        for (std::uint32_t id = 1; id <= count; ++id) {
            rigs::board::BoardTable table;
            table.boardId = id;
            m_sim.addBoard(table);
            vesk::EVSEInternalConfig config;
            config.id = id;
            points.push_back(std::make_unique<ExchangeDevice>(bus, stl::time::Millis(1000), config));
            points.back()->setEventCb(&ignoreEvent);
            points.back()->setArg(this);
        }
    }
    ~BoardLine()
    {
        bus.stop();
        for (auto& point : points) {
            point->detach();
        }
    }
    BoardLine(const BoardLine&) = delete;
    BoardLine& operator=(const BoardLine&) = delete;

    void openPort()
    {
        if (!bus.open(m_pty.slavePath(), stl::driver::board::RS485::PORT_FLAGS, stl::driver::board::UARTConfig())) {
            throw std::runtime_error("cannot open the bus's port");
        }
    }
    // On the caller's thread, with the port open.
    void bringUp()
    {
        for (auto& point : points) {
            if (point->configureHardware() != stl::ErrorE::Ok) {
                throw std::runtime_error("a board did not come up");
            }
        }
    }
    // The bus worker brings every point up and polls it.
    void start()
    {
        for (auto& point : points) {
            bus.attachSlave(point.get());
        }
        if (!bus.start(m_pty.slavePath(), stl::driver::board::UARTConfig())) {
            throw std::runtime_error("cannot start the bus");
        }
    }
    bool allConfigured() const
    {
        for (const auto& point : points) {
            if (!point->configured()) {
                return false;
            }
        }
        return true;
    }

    stl::driver::board::RS485 bus;
    std::vector<std::unique_ptr<ExchangeDevice>> points;

private:
    static rigs::BoardSimulator::Options simOptions(unsigned baud)
    {
        rigs::BoardSimulator::Options options;
        options.baud = baud;
        return options;
    }
    static void ignoreEvent(vesk::EVSEEventE, vesk::EVSEInfo, vesk::EVSEInternalInfo, vesk::EVSEInternalConfig,
                            vesk::EVSEStatus, vesk::EVSEMeasurement, void*)
    {
    }

    rigs::PtyPair m_pty;
    rigs::BoardSimulator m_sim;
};

} // namespace bench

#endif
