// Request bodies of the local API into the parsed routes' readers: a body is
// either refused whole (an exception, which the route answers with 9) or
// read exactly as a plain reading of the same JSON says, and nothing but a
// refusal ever leaves a reader.
#include "http/vesk_http_request.h"

#include "fuzz_request.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using fuzz::argsMember;
using fuzz::depthOf;
using fuzz::plainBool;
using fuzz::plainNumber;
using fuzz::refuses;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The comma expression runs the stdout silencing once for the process and still gives a static
    // to bind.
    static const bool quiet = (fuzz::quietStdout(), true);
    (void)quiet;
    const std::string text = fuzz::text(data, size);

    std::optional<json> plain;
    try {
        // With exceptions on and comments not ignored, a syntax error throws and is swallowed
        // here, so plain stays empty and the body counts as not accepted.
        plain = json::parse(text, nullptr, true, false);
    } catch (const json::exception&) {
    }
    // A well-formed body nested deeper than the request limit must be refused as well, so depth
    // joins the plain reading.
    const bool accepted = plain && depthOf(*plain) <= vesk::http::REQUEST_NESTING_MAX;

    json body;
    // The route's parser has to refuse exactly the bodies the plain reading rejects.
    const bool parsed = !refuses([&] { body = vesk::http::parseRequestBody(text); });
    FUZZ_CHECK(parsed == accepted);
    if (!parsed) {
        return 0;
    }
    // An accepted body must come out as the same JSON value the plain parse gave.
    FUZZ_CHECK(body == *plain);

    // The user configuration.
    {
        // Each expected value comes from the same member lookup the route uses, so an absent or
        // ill-typed member leaves its optional empty.
        const std::optional<std::uint32_t> strategy = plainNumber(argsMember(body, "charging_strategy"));
        const std::optional<std::uint32_t> current = plainNumber(argsMember(body, "charging_current_user"));
        const std::optional<bool> automatic = plainBool(argsMember(body, "auto_authorize"));
        vesk::DeviceSet set;
        const bool refused = refuses([&] { set = vesk::http::readDeviceConfigSet(body); });
        // For example, a body lacking "auto_authorize" leaves automatic empty, and the reader must
        // then refuse.
        FUZZ_CHECK(refused == !(strategy && current && automatic));
        if (!refused) {
            FUZZ_CHECK(static_cast<std::uint32_t>(set.config.chargingStrategy.get()) == *strategy);
            FUZZ_CHECK(set.config.chargingCurrentUser.get() == *current);
            FUZZ_CHECK(set.config.autoAuthorize.get() == *automatic);
        }
    }

    // The installer configuration: all or nothing, the device information kept.
    {
        const std::optional<std::uint32_t> charger = plainNumber(argsMember(body, "charger_circuit_breaker_current_max"));
        const std::optional<std::uint32_t> mainCB = plainNumber(argsMember(body, "main_circuit_breaker_current_max"));
        const std::optional<std::uint32_t> phases = plainNumber(argsMember(body, "input_phase_count"));
        const std::optional<std::uint32_t> hwType = plainNumber(argsMember(body, "hw_type"));
        vesk::DeviceInternalSet set;
        // The device information is preset to marked values, so that the checks below can tell
        // whether the reader touched it.
        set.info.serialNumber = stl::String("VS-FUZZ");
        set.info.hardware = vesk::hardware::VESKHardwareTypeE::Vantel;
        // This snapshot of the defaults lets a refusal be checked as leaving every internal field
        // as it was.
        const vesk::DeviceInternalConfig before = set.configInternal;
        const bool refused = refuses([&] { vesk::http::readDeviceInternalConfigSet(body, set); });
        // A hw_type above 6 refuses the whole set even when the other three members are usable;
        // for example, 7 refuses and 6 is read.
        FUZZ_CHECK(refused == !(charger && mainCB && phases && hwType && *hwType <= 6u));
        FUZZ_CHECK(set.info.serialNumber.get() == stl::String("VS-FUZZ"));
        if (refused) {
            // On refusal the hardware keeps its preset value, so nothing is half written.
            FUZZ_CHECK(set.info.hardware.get() == vesk::hardware::VESKHardwareTypeE::Vantel);
            FUZZ_CHECK(set.configInternal.chargerCBCurrentMax.get() == before.chargerCBCurrentMax.get());
            FUZZ_CHECK(set.configInternal.mainCBCurrentMax.get() == before.mainCBCurrentMax.get());
            FUZZ_CHECK(set.configInternal.inputPhaseCount.get() == before.inputPhaseCount.get());
        } else {
            FUZZ_CHECK(set.configInternal.chargerCBCurrentMax.get() == *charger);
            FUZZ_CHECK(set.configInternal.mainCBCurrentMax.get() == *mainCB);
            FUZZ_CHECK(set.configInternal.inputPhaseCount.get() == *phases);
            FUZZ_CHECK(static_cast<std::uint32_t>(set.info.hardware.get()) == *hwType);
        }
    }

    // The session token.
    {
        const json* token = argsMember(body, "token");
        stl::String read;
        // The token pointer may be null when the member is absent; the condition below tests that
        // before reading through it.
        const bool refused = refuses([&] { read = vesk::http::readChargingToken(body); });
        // Taken whole: a text holding a NUL byte is refused, and at most 64
        // bytes long.
        FUZZ_CHECK(refused
                   == !(token != nullptr && token->is_string()
                        && token->get_ref<const std::string&>().find('\0') == std::string::npos
                        && token->get_ref<const std::string&>().size() <= 64));
        if (!refused) {
            const std::string& given = token->get_ref<const std::string&>();
            // The size is compared as well as the text, because strcmp alone would stop at the
            // first NUL.
            FUZZ_CHECK(read.size() == given.size() && std::strcmp(read.c_str(), given.c_str()) == 0);
        }
    }
    return 0;
}
