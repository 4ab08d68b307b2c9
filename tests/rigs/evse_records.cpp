// The record builders of evse_bench.h, apart from the bench itself: a
// program that only needs records (a fuzz target) links no pseudo-terminal
// shim for them.
#include "rigs/evse_bench.h"

namespace rigs {

vesk::RFIDCardData card(std::uint32_t internalId, const char* uid)
{
    vesk::RFIDCardData data;
    data.internalId = internalId;
    data.uid = stl::String(uid);
    return data;
}

vesk::EVSEInternalConfig chargingConfig(std::uint32_t boardId)
{
    using vesk::hardware::evse::EVSEChargingModeE;
    vesk::EVSEInternalConfig config;
    config.id = boardId;
    config.chargingMode = EVSEChargingModeE::Mode3F;
    config.chargingModeDefault = EVSEChargingModeE::Mode3F;
    config.chargingCurrentDefault = 16u;
    config.chargingCurrentMaxCustom = 32u;
    return config;
}

} // namespace rigs
