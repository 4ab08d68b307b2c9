#ifndef HTTP_VESK_HTTP_SUPPORTED_H
#define HTTP_VESK_HTTP_SUPPORTED_H

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/rfid/rfid_base.h"
#include "stl/types.h"

#include <vector>

// The meters and card readers the station can be configured with, as the
// local API offers them. Built once, before the first route is served, and
// only read afterwards.
namespace vesk {
namespace http {

struct SupportedEnergymeterInfo {
    SupportedEnergymeterInfo(stl::driver::energymeter::ManufacturerE manufacturer,
                             stl::driver::energymeter::ModelE model,
                             stl::driver::energymeter::ManufacturerE manufacturerAliasFor,
                             stl::driver::energymeter::ModelE modelAliasFor,
                             const stl::driver::energymeter::ConnectionTypeListT& connectionTypeList,
                             const stl::driver::energymeter::UsageListT& usageList, bool userAccessible);

    // Kept for the record layout; nothing reads or sets it.
    stl::UInt32T hardwareIdAliasFor = 0;
    stl::driver::energymeter::ManufacturerE manufacturer;
    stl::driver::energymeter::ModelE model;
    // The hardware an entry presents under its own name; Unknown when none.
    stl::driver::energymeter::ManufacturerE manufacturerAliasFor;
    stl::driver::energymeter::ModelE modelAliasFor;
    stl::driver::energymeter::ConnectionTypeListT connectionTypeList;
    stl::driver::energymeter::UsageListT usageList;
    bool userAccessible;
};

struct SupportedRFIDInfo {
    SupportedRFIDInfo(stl::driver::rfid::ManufacturerE manufacturer, stl::driver::rfid::ModelE model,
                      stl::driver::rfid::ManufacturerE manufacturerAliasFor, stl::driver::rfid::ModelE modelAliasFor,
                      const stl::driver::rfid::ConnectionTypeListT& connectionTypeList, bool userAccessible);

    stl::UInt32T hardwareIdAliasFor = 0;
    stl::driver::rfid::ManufacturerE manufacturer;
    stl::driver::rfid::ModelE model;
    stl::driver::rfid::ManufacturerE manufacturerAliasFor;
    stl::driver::rfid::ModelE modelAliasFor;
    stl::driver::rfid::ConnectionTypeListT connectionTypeList;
    bool userAccessible;
};

// The catalogues' contents, in their order.
std::vector<SupportedEnergymeterInfo> makeUserSupportedEnergymeters();
std::vector<SupportedEnergymeterInfo> makeServiceSupportedEnergymeters();
std::vector<SupportedRFIDInfo> makeSupportedRFIDReaders();

// The start-up log of the catalogues: the title line, then each entry.
void logSupportedEnergymeters(const char* title, const std::vector<SupportedEnergymeterInfo>& list);
void logSupportedRFIDReaders(const std::vector<SupportedRFIDInfo>& list);

// Fill the process's lists and log them. They append: the HTTP service calls
// each once per process.
void initSupportedEnergymeterDevices();
void initSupportedRFIDCardReaderDevices();

// The lists as built; empty before the calls above. An entry's position is
// its index.
const std::vector<SupportedEnergymeterInfo>& userSupportedEnergymeterInfoList();
const std::vector<SupportedEnergymeterInfo>& supportedEnergymeterInfoList();
const std::vector<SupportedRFIDInfo>& supportedRFIDInfoList();

} // namespace http
} // namespace vesk

#endif
