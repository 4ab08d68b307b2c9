#ifndef DRIVERS_ENERGYMETER_SHELLY_3EM_H
#define DRIVERS_ENERGYMETER_SHELLY_3EM_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/network/base.h"
#include "stl/error.h"
#include "stl/network.h"
#include "stl/time.h"

#include <string>

namespace stl {
namespace driver {
namespace energymeter {

// The Shelly 3EM three-phase meter, read over the local network; it meters
// the building's supply.
class Shelly3EMBase : public EnergymeterDeviceBase {
public:
    Shelly3EMBase(UsageE usage, ConnectionTypeE connectionType);

    static const ConnectionTypeListT& connectionTypeList();
    static const UsageListT& usageList();
};

// One poll is an HTTP GET of "/status" (up to three attempts, each wait
// bounded by networkRequestTimeout(), the whole poll by the three of them
// together), whose JSON reply carries the three phases and the total power.
// Every poll is reported: Online with the reading, or Offline with zeros
// when the meter does not answer in time or its reply is unusable.
class Shelly3EM_Network : public Shelly3EMBase, public EnergymeterNetworkBase {
public:
    static constexpr SizeT ATTEMPTS = 3;
    // A status reply is a few KiB: anything longer is not one, and is not
    // read any further.
    static constexpr SizeT STATUS_REPLY_LIMIT = 64 * 1024;

    Shelly3EM_Network(UsageE usage, const network::NetworkAddress& address, const time::Millis& pollingPeriod);
    ~Shelly3EM_Network() override;

    // Starts the polling worker, which must not run yet (assertion).
    ErrorE configureHardwareCustom() override;
    // Stops the worker, interrupting a poll in flight.
    void deinitHardwareCustom() override;
    ErrorE configureHardware() override;
    // Ok, ConnectionError (no answer in time) or FormatError (an answer that
    // is no usable reading, or longer than STATUS_REPLY_LIMIT).
    ErrorE update() override;

    // Reads a "/status" reply body. Ok with the reading; otherwise
    // FormatError with the reason in `error`, the reading left all zeros. A
    // value that is not a finite number is refused: the current limiter must
    // never follow one.
    static ErrorE parseStatusReply(const std::string& body, Measurement& measurement, std::string& error);
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
