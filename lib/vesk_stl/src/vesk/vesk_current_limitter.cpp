#include "vesk/vesk_current_limitter.h"

namespace vesk {

CurrentLimitter::CurrentLimitter() = default;
void CurrentLimitter::setENetParams(stl::UInt32T, stl::UInt32T, stl::SizeT) {}
void CurrentLimitter::setStrategy(device::ChargingStrategyE) {}
void CurrentLimitter::setUserCurrentLimit(stl::UInt32T) {}
void CurrentLimitter::setENetMonitor(bool, bool) {}
void CurrentLimitter::update(const stl::driver::energymeter::Measurement&) {}
void CurrentLimitter::update() {}
void CurrentLimitter::reset() {}

stl::UInt32T calcChargingCurrent(stl::SizeT, stl::UInt32T, stl::SizeT& count) { count = 0; return 0; }
SplitPlan planSplit(float, const std::vector<SplitPoint>&) { return {}; }

} // namespace vesk
