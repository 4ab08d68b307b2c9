/*
 * Each handler hands `serve` a lambda that fills `reply`: lists under "data" and a result number
 * under "status". The flag is true only on the routes whose lambda reads the body (the sets,
 * adding, editing and removing cards). Readers are reached afresh on each call through the
 * station's RFID manager. The set routes parse the body with the `read…` functions and, for reader
 * configuration, pass the list through `checkRFIDDrivers` before the manager sees it. Manager
 * results reach the client either as their own number or mapped by `answerSet`.
 */
#include "http/vesk_http_evse_rfid_request.h"
#include "http/vesk_http_request.h"
#include "http/vesk_http_supported.h"
#include "vesk/vesk_device_manager.h"
#include "vesk/vesk_rfid_manager.h"
#include "vesk_http_route_support.h"
#include "vesk_http_service_impl.h"

// The card readers' routes (the supported models, each reader's connection,
// the public and private configuration), the card store's routes and card
// enrolment at a reader.
namespace vesk {
namespace http {

namespace {

using Impl = VESKHTTPService::VESKHTTPServiceImpl;
using nlohmann::json;
using namespace routes;
namespace rf = stl::driver::rfid;

// Nothing is cached: each call goes through the service instance to its device manager, so every
// route sees the manager as it is at that moment.
RFIDManager& readers()
{
    return station().rfidManager();
}

} // namespace

// ---- Card readers ----------------------------------------------------------------

void Impl::handlePrivateRFIDInfoGet(const httplib::Request& request, httplib::Response& response)
{
    // The body is never read here; the reply lists the supported table, not the readers that are
    // fitted.
    serve(request, response, false, [](const json&, json& reply) {
        json list = json::array();
        for (const SupportedRFIDInfo& row : supportedRFIDInfoList()) {
            json communication = json::array();
            // One model can have several connection types, so "communication" is an array of names
            // here, while the private config route gives a single name.
            for (const rf::ConnectionTypeE type : row.connectionTypeList) {
                communication.push_back(text(rf::rfidConnectionTypeToString(type)));
            }
            list.push_back(json{{"manufacturer", text(rf::rfidManufacturerToString(row.manufacturer))},
                                {"model", text(rf::rfidModelToString(row.model))},
                                {"communication", communication}});
        }
        reply["data"]["supported_hardware"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handleRFIDStatusGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        json list = json::array();
        // One entry per reader, in the order `get()` returns them.
        for (const RFIDGet& reader : readers().get()) {
            list.push_back(json{{"id", reader.status.id.get()},
                                {"connection_status", enumNumber(reader.status.connectionStatus.get())}});
        }
        reply["data"]["rfid"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicRFIDConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        json list = json::array();
        for (const RFIDGet& reader : readers().get()) {
            // These entries carry no id. The public set route requires its "rfid" list to have
            // exactly as many entries as this one.
            list.push_back(json{{"enable", reader.config.enable.get()}, {"volume", reader.config.speakerVolume.get()}});
        }
        reply["data"]["rfid"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePrivateRFIDConfigGet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        json list = json::array();
        for (const RFIDGet& reader : readers().get()) {
            const RFIDConfig& config = reader.config;
            // `text` copies each string by its length, so a value is never cut short at an
            // embedded NUL.
            list.push_back(json{{"id", reader.status.id.get()},
                                {"manufacturer", text(rf::rfidManufacturerToString(config.manufacturer.get()))},
                                {"model", text(rf::rfidModelToString(config.model.get()))},
                                {"communication", text(rf::rfidConnectionTypeToString(config.communication.get()))},
                                {"rs485_id", config.rs485Id.get()},
                                {"serial", text(config.serial.get())},
                                {"led_zone_index", config.ledZoneIndex.get()}});
        }
        reply["data"]["rfid"] = list;
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handlePublicRFIDConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        RFIDManager& manager = readers();
        const json& entries = optionalList(body, "rfid");
        const RFIDGetList current = manager.get();
        // The counts must match before anything is parsed. For example, with two readers and one
        // entry sent, the sizes are logged and the reply is InvalidConfig; nothing is set.
        if (entries.size() != current.size()) {
            HTTP_LOG(Error) << "configJSON.size(" << static_cast<stl::UInt64T>(entries.size()) << ") != getList.size("
                            << static_cast<stl::UInt64T>(current.size()) << ")" << stl::endl;
            reply["status"] = statusNumber(stl::ErrorE::InvalidConfig);
            return;
        }
        // `current` is passed along with the entries, so parsing can draw on each reader's present
        // configuration.
        const RFIDSetList list = readRFIDPublicConfigSet(entries, current);
        // Runs on the parsed list before `manager.set`, so the manager only receives a list that
        // has passed this check.
        checkRFIDDrivers(list);
        // The set's result goes to the client as its own number, unlogged, unlike the card routes
        // that go through `answerSet`.
        reply["status"] = statusNumber(manager.set(list));
    });
}

void Impl::handlePrivateRFIDConfigSet(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        RFIDManager& manager = readers();
        // An unexpected connection type leaves through the catch-all path.
        const RFIDSetList list = readRFIDPrivateConfigSet(body);
        checkRFIDDrivers(list);
        reply["status"] = statusNumber(manager.set(list));
    });
}

// ---- Cards -------------------------------------------------------------------------

void Impl::handleRFIDCardAdd(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        RFIDManager& manager = readers();
        const RFIDCardList cards = readRFIDCardAdd(body);
        // Whatever `add` returns is answered as that number, so a full store or a duplicate card
        // shows up as the manager's own code.
        reply["status"] = statusNumber(manager.add(cards));
    });
}

void Impl::handleRFIDEdit(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        RFIDManager& manager = readers();
        const RFIDCardEdit edit = readRFIDCardEdit(body);
        // With `answerSet`, Ok and a failed save keep their numbers; any other failure is logged
        // and answered as UnknownError.
        answerSet(reply, manager.edit(edit.uid, edit.config));
    });
}

void Impl::handleRFIDCardList(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        RFIDManager& manager = readers();
        json list = json::array();
        for (const RFIDCardData& card : manager.list()) {
            list.push_back(json{{"uid", text(card.uid.get())},
                                {"name", text(card.name.get())},
                                {"added_at", card.addedAt.get()},
                                {"last_use_at", card.lastUseAt.get()},
                                {"expire_at", card.expireAt.get()},
                                {"last_session_energy", card.lastSessionEnergy.get()},
                                {"overall_energy", card.overallEnergy.get()}});
        }
        reply["data"]["rfid"] = list;
        // The limit is sent with the list so a client can tell how many more cards fit.
        reply["data"]["rfid_card_max_count"] = static_cast<stl::UInt64T>(manager.maxCount());
        reply["status"] = statusNumber(stl::ErrorE::Ok);
    });
}

void Impl::handleRFIDCardRemove(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, true, [](const json& body, json& reply) {
        RFIDManager& manager = readers();
        const rf::RFIDUIDT uid = readRFIDCardRemove(body);
        // The uid is read from the body before anything is removed, so a malformed body never
        // reaches `remove`.
        answerSet(reply, manager.remove(uid));
    });
}

// ---- Card enrolment ----------------------------------------------------------------

void Impl::handleRFIDCardAddStart(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // Starting enrolment needs no body; its result is mapped like a set's.
        answerSet(reply, readers().addProcesStart());
    });
}

void Impl::handleRFIDCardAddCancel(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        answerSet(reply, readers().addProcesStop());
    });
}

void Impl::handleRFIDCardAddStatus(const httplib::Request& request, httplib::Response& response)
{
    serve(request, response, false, [](const json&, json& reply) {
        // "status" is always Ok here. The enrolment's own state travels as a number in "data", so
        // a failed enrolment still comes with status Ok.
        reply["status"] = statusNumber(stl::ErrorE::Ok);
        reply["data"]["rfid_add_status"] = statusNumber(readers().addProcesStatus());
    });
}

} // namespace http
} // namespace vesk
