#include "rigs/evse_manager_bench.h"

namespace rigs {

void EvseObserverRecorder::handleEVSEEvent(vesk::EVSEEventE event, vesk::EVSEInfo info,
                                           vesk::EVSEInternalInfo infoInternal,
                                           vesk::EVSEInternalConfig configInternal, vesk::EVSEStatus status,
                                           vesk::EVSEMeasurement measurement)
{
    EvseEventRecorder::callback(event, std::move(info), std::move(infoInternal), std::move(configInternal),
                                std::move(status), measurement, &recorder);
}

vesk::EVSEInternalSet evseEntry(std::uint32_t boardId, std::uint32_t priority)
{
    vesk::EVSEInternalSet set;
    set.configInternal = chargingConfig(boardId);
    set.configInternal.priority = priority;
    return set;
}

vesk::EVSEInternalSetList evseEntries(const std::vector<std::uint32_t>& boardIds)
{
    vesk::EVSEInternalSetList list;
    for (std::uint32_t id : boardIds) {
        list.push_back(evseEntry(id));
    }
    return list;
}

EvseManagerBench::EvseManagerBench(stl::driver::board::RS485& bus)
{
    rfid.setBus(bus);
    meters.setBus(bus);
    manager.setBus(bus);
    rfid.registerObserver(manager);
    meters.registerObserver(manager);
    manager.registerObserver(observer);
}

EvseManagerBench::~EvseManagerBench()
{
    manager.stop();
    manager.unregisterObserver(observer);
    meters.unregisterObserver(manager);
    rfid.unregisterObserver(manager);
}

} // namespace rigs
