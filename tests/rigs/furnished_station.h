#ifndef VESK_TEST_RIGS_FURNISHED_STATION_H
#define VESK_TEST_RIGS_FURNISHED_STATION_H

#include "drivers/board/rs485.h"
#include "stl/error.h"
#include "vesk/vesk_device_manager.h"

#include <memory>

namespace rigs {

// A device manager in the current working directory, loaded and given
// something in every list: charging points on board ids 1 and 2 (internal
// ids 0 and 1), timers 0 and 1 (01:00 and 02:00 to 10:00, Monday and
// Wednesday), one disabled RS485 card reader at address 3, cards "A1", "B2"
// and "C3" (internal ids 0 to 2) and two RS485 meters at addresses 11 and 12.
//
// Everything hangs on a bus that is never started: nothing is sent, the
// station's serial port is never opened, and no meter is reached over the
// network. The bus outlives the manager.
class FurnishedStation {
public:
    FurnishedStation() = default;
    ~FurnishedStation();
    FurnishedStation(const FurnishedStation&) = delete;
    FurnishedStation& operator=(const FurnishedStation&) = delete;

    // A fresh manager (the previous one goes first); the first step that
    // fails is returned.
    stl::ErrorE furnish();

    vesk::DeviceManager& manager() { return *m_manager; }

private:
    stl::driver::board::RS485 m_bus;
    std::unique_ptr<vesk::DeviceManager> m_manager;
};

} // namespace rigs

#endif
