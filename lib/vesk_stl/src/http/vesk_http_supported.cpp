/*
 * Builds the lists of energy meters and RFID readers the HTTP service reports as supported. It
 * fills this file's three vectors from the make functions, logs each list, and hands them out by
 * const reference. VESKHTTPServiceImpl::init calls both init functions when the service object is
 * constructed; before that, the getters return empty vectors. An entry that is another model under
 * a different name names that model in its alias fields, and Unknown otherwise.
 */
#include "http/vesk_http_supported.h"

#include "drivers/energymeter/cg_em340.h"
#include "drivers/energymeter/eastron_sdm320c.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/shelly_3em.h"
#include "vesk_http_log.h"

namespace vesk {
namespace http {

namespace em = stl::driver::energymeter;
namespace rf = stl::driver::rfid;

namespace {

// Holds only the aliased meter, the one entry marked user-accessible.
std::vector<SupportedEnergymeterInfo> userSupportedEnergymeterInfoListV;
// Holds four meters, none of them user-accessible.
std::vector<SupportedEnergymeterInfo> supportedEnergymeterInfoListV;
// Holds two readers, none of them user-accessible.
std::vector<SupportedRFIDInfo> supportedRFIDInfoListV;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Copies both lists. The alias pair is Unknown/Unknown for an entry that stands for itself.
SupportedEnergymeterInfo::SupportedEnergymeterInfo(em::ManufacturerE manufacturer_, em::ModelE model_,
                                                   em::ManufacturerE manufacturerAliasFor_,
                                                   em::ModelE modelAliasFor_,
                                                   const em::ConnectionTypeListT& connectionTypeList_,
                                                   const em::UsageListT& usageList_, bool userAccessible_)
    : manufacturer(manufacturer_), model(model_), manufacturerAliasFor(manufacturerAliasFor_),
      modelAliasFor(modelAliasFor_), connectionTypeList(connectionTypeList_), usageList(usageList_),
      userAccessible(userAccessible_)
{
}

// Mirrors the energy-meter entry without a usage list.
SupportedRFIDInfo::SupportedRFIDInfo(rf::ManufacturerE manufacturer_, rf::ModelE model_,
                                     rf::ManufacturerE manufacturerAliasFor_, rf::ModelE modelAliasFor_,
                                     const rf::ConnectionTypeListT& connectionTypeList_, bool userAccessible_)
    : manufacturer(manufacturer_), model(model_), manufacturerAliasFor(manufacturerAliasFor_),
      modelAliasFor(modelAliasFor_), connectionTypeList(connectionTypeList_), userAccessible(userAccessible_)
{
}

// Takes both lists from the Shelly 3EM driver base, so the alias offers exactly what the aliased
// model supports.
std::vector<SupportedEnergymeterInfo> makeUserSupportedEnergymeters()
{
    // The maker's own meter is a Shelly 3EM under another name; users are
    // offered it alone.
    return {SupportedEnergymeterInfo(em::ManufacturerE::Calvorin, em::ModelE::VESKmeter, em::ManufacturerE::Shelly,
                                     em::ModelE::_3EM, em::Shelly3EMBase::connectionTypeList(),
                                     em::Shelly3EMBase::usageList(), true)};
}

// Every entry stands for itself; the Shelly 3EM here is the model the user list's meter aliases.
std::vector<SupportedEnergymeterInfo> makeServiceSupportedEnergymeters()
{
    return {
        SupportedEnergymeterInfo(em::ManufacturerE::Eastron, em::ModelE::SDM320C, em::ManufacturerE::Unknown,
                                 em::ModelE::Unknown, em::EastronSDM320CBase::connectionTypeList(),
                                 em::EastronSDM320CBase::usageList(), false),
        SupportedEnergymeterInfo(em::ManufacturerE::Eastron, em::ModelE::SDM630, em::ManufacturerE::Unknown,
                                 em::ModelE::Unknown, em::EastronSDM630Base::connectionTypeList(),
                                 em::EastronSDM630Base::usageList(), false),
        SupportedEnergymeterInfo(em::ManufacturerE::CarloGavazzi, em::ModelE::EM340, em::ManufacturerE::Unknown,
                                 em::ModelE::Unknown, em::CarloGavazziEM340Base::connectionTypeList(),
                                 em::CarloGavazziEM340Base::usageList(), false),
        SupportedEnergymeterInfo(em::ManufacturerE::Shelly, em::ModelE::_3EM, em::ManufacturerE::Unknown,
                                 em::ModelE::Unknown, em::Shelly3EMBase::connectionTypeList(),
                                 em::Shelly3EMBase::usageList(), false),
    };
}

// Each reader's connection types come from its driver base.
std::vector<SupportedRFIDInfo> makeSupportedRFIDReaders()
{
    return {
        SupportedRFIDInfo(rf::ManufacturerE::Netronix, rf::ModelE::D4R, rf::ManufacturerE::Unknown,
                          rf::ModelE::Unknown, rf::NetronixD4RBase::connectionTypeList(), false),
        SupportedRFIDInfo(rf::ManufacturerE::Elatec, rf::ModelE::TWN4, rf::ManufacturerE::Unknown,
                          rf::ModelE::Unknown, rf::ElatecTWN4Base::connectionTypeList(), false),
    };
}

// Logs one Info block per entry, numbered from 0 in list order, followed by continuation lines for
// each usage and connection type.
void logSupportedEnergymeters(const char* title, const std::vector<SupportedEnergymeterInfo>& list)
{
    HTTP_LOG(Info) << title << stl::endl;
    for (stl::SizeT i = 0; i < list.size(); ++i) {
        const SupportedEnergymeterInfo& entry = list[i];
        HTTP_LOG(Info) << "  Energymeter[" << i << "]" << stl::endl
                       << "    Manufacturer: " << em::emManufacturerToString(entry.manufacturer) << stl::endl
                       << "    Model: " << em::emModelToString(entry.model) << stl::endl
                       << "    Manufacturer alias: " << em::emManufacturerToString(entry.manufacturerAliasFor)
                       << stl::endl
                       << "    Model alias: " << em::emModelToString(entry.modelAliasFor) << stl::endl
                       << "    User accessible: " << boolText(entry.userAccessible) << stl::endl;
        HTTP_LOG_CONT() << "    Usage list: " << stl::endl;
        for (const em::UsageE usage : entry.usageList) {
            HTTP_LOG_CONT() << "        " << em::emUsageToString(usage) << stl::endl;
        }
        HTTP_LOG_CONT() << "    Connection type list: " << stl::endl;
        for (const em::ConnectionTypeE type : entry.connectionTypeList) {
            HTTP_LOG_CONT() << "        " << em::emConnectionTypeToString(type) << stl::endl;
        }
    }
}

// Logs like logSupportedEnergymeters, without usages and under a fixed title.
void logSupportedRFIDReaders(const std::vector<SupportedRFIDInfo>& list)
{
    HTTP_LOG(Info) << "Supported service RFID readers:" << stl::endl;
    for (stl::SizeT i = 0; i < list.size(); ++i) {
        const SupportedRFIDInfo& entry = list[i];
        HTTP_LOG(Info) << "  RFID reader[" << i << "]" << stl::endl
                       << "    Manufacturer: " << rf::rfidManufacturerToString(entry.manufacturer) << stl::endl
                       << "    Model: " << rf::rfidModelToString(entry.model) << stl::endl
                       << "    Manufacturer alias: " << rf::rfidManufacturerToString(entry.manufacturerAliasFor)
                       << stl::endl
                       << "    Model alias: " << rf::rfidModelToString(entry.modelAliasFor) << stl::endl
                       << "    User accessible: " << boolText(entry.userAccessible) << stl::endl;
        HTTP_LOG_CONT() << "    Connection type list: " << stl::endl;
        for (const rf::ConnectionTypeE type : entry.connectionTypeList) {
            HTTP_LOG_CONT() << "        " << rf::rfidConnectionTypeToString(type) << stl::endl;
        }
    }
}

// Appends rather than replaces: each entry of the temporary lists is copied into the file's
// vectors, so this must run once before the lists are read.
void initSupportedEnergymeterDevices()
{
    for (SupportedEnergymeterInfo& entry : makeUserSupportedEnergymeters()) {
        userSupportedEnergymeterInfoListV.push_back(entry);
    }
    for (SupportedEnergymeterInfo& entry : makeServiceSupportedEnergymeters()) {
        supportedEnergymeterInfoListV.push_back(entry);
    }
    logSupportedEnergymeters("Supported user energymeters:", userSupportedEnergymeterInfoListV);
    logSupportedEnergymeters("Supported service energymeters:", supportedEnergymeterInfoListV);
}

// Appends the readers the same way, once.
void initSupportedRFIDCardReaderDevices()
{
    for (SupportedRFIDInfo& entry : makeSupportedRFIDReaders()) {
        supportedRFIDInfoListV.push_back(entry);
    }
    logSupportedRFIDReaders(supportedRFIDInfoListV);
}

// The vector itself lives for the program; references to its elements would not survive a later
// init call, which may reallocate it.
const std::vector<SupportedEnergymeterInfo>& userSupportedEnergymeterInfoList()
{
    return userSupportedEnergymeterInfoListV;
}

// Returns the service meters, which init fills the same way.
const std::vector<SupportedEnergymeterInfo>& supportedEnergymeterInfoList()
{
    return supportedEnergymeterInfoListV;
}

const std::vector<SupportedRFIDInfo>& supportedRFIDInfoList()
{
    // Returns the readers, which are empty until initSupportedRFIDCardReaderDevices has run.
    return supportedRFIDInfoListV;
}

} // namespace http
} // namespace vesk
