/*
 * Checks the JSON side of a request. parseRequestBody parses a body under bounds on nesting depth
 * and on value count. The arg readers pull one typed field from an object and refuse the wrong
 * type. The device readers use them to fill a record from the object under "args". Failures arrive
 * as exceptions: json::exception for syntax and type errors, std::length_error for the bounds, and
 * std::out_of_range or std::invalid_argument for values that cannot be kept.
 */
#include "http/vesk_http_request.h"

#include "rigs/malformed_requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using vesk::http::argBool;
using vesk::http::argText;
using vesk::http::argUInt32;
using vesk::http::parseRequestBody;

TEST(HttpRequestBody, NotJsonCommentsAndDeepNestingAreRefusedAtTheDoor)
{
    // The empty body, trailing text after a value and both comment styles are syntax errors.
    for (const char* body : {"", "not json", "{\"args\": 1} trailing", "// c\n{}", "{\"a\": 1 /* c */}"}) {
        EXPECT_THROW(parseRequestBody(body), json::exception) << body;
    }
    // 64 nested lists are the deepest accepted, and the 65th is refused with length_error rather
    // than a parse error.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    EXPECT_EQ(parseRequestBody(deep64).dump(), deep64);
    EXPECT_THROW(parseRequestBody(std::string(65, '[') + std::string(65, ']')), std::length_error);
    // Depth is counted as bytes are read, so a body that never closes is refused for depth before
    // its missing end is reached.
    EXPECT_THROW(parseRequestBody("{\"a\":" + std::string(70, '[')), std::length_error);
    // The parser ends its input at a NUL byte, and so does the count.
    EXPECT_EQ(parseRequestBody(std::string("2\0", 2) + std::string(70, '[')), json(2));
    // Brackets inside texts, escaped quotes included, are no nesting.
    const std::string text = "{\"args\": \"\\\"" + std::string(100, '[') + "\"}";
    // The escaped quote does not end the string, so the 100 brackets stay text and add no depth.
    EXPECT_EQ(parseRequestBody(text)["args"].get<std::string>(), "\"" + std::string(100, '['));
}

TEST(HttpRequestBody, ABodyOfMoreValuesThanTheBoundIsRefusedWhileItIsParsed)
{
    using vesk::http::REQUEST_VALUE_COUNT_MAX;
    // Each a list in "args": the list, "args" and the body itself are values too.
    const auto listOf = [](const std::string& element, stl::SizeT count) {
        std::string body = "{\"args\": [";
        for (stl::SizeT i = 0; i < count; ++i) {
            body += (i == 0 ? "" : ",") + element;
        }
        return body + "]}";
    };
    for (const std::string element : {"{}", "[]", "0", "\"a\"", "null"}) {
        // Every element kind counts as one value, whether an empty object, empty list, number,
        // string or null. REQUEST_VALUE_COUNT_MAX - 2 elements reach the bound exactly, and one
        // more element crosses it.
        EXPECT_EQ(parseRequestBody(listOf(element, REQUEST_VALUE_COUNT_MAX - 2))["args"].size(),
                  REQUEST_VALUE_COUNT_MAX - 2)
            << element;
        EXPECT_THROW(parseRequestBody(listOf(element, REQUEST_VALUE_COUNT_MAX - 1)), std::length_error) << element;
    }
    // Keys are no values: exactly the bound.
    std::string keyed = "{\"args\": {";
    for (stl::SizeT i = 0; i < REQUEST_VALUE_COUNT_MAX - 2; ++i) {
        keyed += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\": 1";
    }
    // The same REQUEST_VALUE_COUNT_MAX - 2 keyed members fit, so a key adds nothing to the count.
    EXPECT_EQ(parseRequestBody(keyed + "}}")["args"].size(), REQUEST_VALUE_COUNT_MAX - 2);
}

TEST(HttpRequestArgs, NumbersAreCutToThirtyTwoUnsignedBitsAndEverythingElseIsRefused)
{
    // Integers keep their low 32 bits, so -1 and 2^64 - 1 give 4294967295 and 4294967296 gives 0.
    // Floats are truncated toward zero first: 16.7 gives 16, -1.5 gives -1 and so 4294967295, and
    // 1e10 gives 10000000000 - 2 * 4294967296 = 1410065408. Booleans give 1 and 0.
    const struct {
        const char* value;
        stl::UInt32T expected;
    } taken[] = {
        {"16", 16u},
        {"0", 0u},
        {"-1", 4294967295u},
        {"4294967296", 0u},
        {"18446744073709551615", 4294967295u},
        {"16.7", 16u},
        {"-0.5", 0u},
        {"-1.5", 4294967295u},
        {"1e10", 1410065408u},
        {"true", 1u},
        {"false", 0u},
    };
    for (const auto& c : taken) {
        EXPECT_EQ(argUInt32(json::parse(std::string("{\"v\": ") + c.value + "}"), "v"), c.expected) << c.value;
    }
    // null, a numeric string, a list and an object are refused by type, not converted.
    for (const char* value : {"null", "\"16\"", "[16]", "{}"}) {
        EXPECT_THROW(argUInt32(json::parse(std::string("{\"v\": ") + value + "}"), "v"), json::exception) << value;
    }
    // A float the integers cannot hold has no cut value.
    for (const char* value : {"1e19", "-1e19", "1e300"}) {
        EXPECT_THROW(argUInt32(json::parse(std::string("{\"v\": ") + value + "}"), "v"), std::out_of_range)
            << value;
    }
    // A missing key, a list in place of the object, and a bare number all throw JSON errors.
    EXPECT_THROW(argUInt32(json::parse("{}"), "v"), json::exception);
    EXPECT_THROW(argUInt32(json::parse("[1]"), "v"), json::exception);
    EXPECT_THROW(argUInt32(json(5), "v"), json::exception);
}

TEST(HttpRequestArgs, BooleansMustBeBooleansAndTextsHoldingANulAreRefused)
{
    EXPECT_TRUE(argBool(json::parse("{\"b\": true}"), "b"));
    EXPECT_FALSE(argBool(json::parse("{\"b\": false}"), "b"));
    // Only true and false are taken, so 1, 0, the string "true" and null are refused.
    for (const char* value : {"1", "0", "\"true\"", "null"}) {
        EXPECT_THROW(argBool(json::parse(std::string("{\"b\": ") + value + "}"), "b"), json::exception) << value;
    }
    EXPECT_EQ(argText(json::parse("{\"t\": \"Abc-1\"}"), "t"), stl::String("Abc-1"));
    // Kept, it would be cut at the NUL: a name past its bound stored short.
    for (const char* value : {"\"ab\\u0000cd\"", "\"\\u0000\"", "\"abc\\u0000\""}) {
        EXPECT_THROW(argText(json::parse(std::string("{\"t\": ") + value + "}"), "t"), std::invalid_argument)
            << value;
    }
    // Anything but a string is a JSON type error, kept apart from the invalid_argument for a NUL.
    for (const char* value : {"12", "null", "true", "[\"a\"]", "{}"}) {
        EXPECT_THROW(argText(json::parse(std::string("{\"t\": ") + value + "}"), "t"), json::exception) << value;
    }
}

// Any std::exception, JSON or standard, counts as a refusal, and the result is false only when the
// reader returns normally.
bool refused(const std::function<void(const json&)>& reader, const std::string& body)
{
    try {
        reader(parseRequestBody(body));
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

TEST(HttpRequestArgs, EveryReaderRefusesTheMalformedBodies)
{
    // The installer reader fills a record it is given, so one outlives the lambdas that capture it
    // by reference.
    vesk::DeviceInternalSet into;
    const std::function<void(const json&)> readers[] = {
        [](const json& body) { vesk::http::readDeviceConfigSet(body); },
        [&into](const json& body) { vesk::http::readDeviceInternalConfigSet(body, into); },
        [](const json& body) { vesk::http::readChargingToken(body); },
    };
    for (const auto& reader : readers) {
        for (const char* body : rigs::malformedRequestBodies()) {
            EXPECT_TRUE(refused(reader, body)) << body;
        }
    }
}

TEST(HttpRequestArgs, TheUserConfigurationIsReadWholeOrNotAtAll)
{
    // The unknown key x is ignored, and 16.7 is truncated to 16 as the 32-bit reader does.
    const vesk::DeviceSet set = vesk::http::readDeviceConfigSet(json::parse(
        R"({"args": {"charging_strategy": 5, "charging_current_user": 16.7, "auto_authorize": true, "x": 1}})"));
    EXPECT_EQ(set.config.chargingStrategy.get(), static_cast<vesk::device::ChargingStrategyE>(5));
    EXPECT_EQ(set.config.chargingCurrentUser.get(), 16u);
    EXPECT_TRUE(set.config.autoAuthorize.get());

    // A missing auto_authorize, 1 for a boolean, a string for a number and null for a current each
    // throw a JSON type error.
    for (const char* body : {
             R"({"args": {"charging_strategy": 2, "charging_current_user": 16}})",
             R"({"args": {"charging_strategy": 2, "charging_current_user": 16, "auto_authorize": 1}})",
             R"({"args": {"charging_strategy": "2", "charging_current_user": 16, "auto_authorize": true}})",
             R"({"args": {"charging_strategy": 2, "charging_current_user": null, "auto_authorize": true}})",
         }) {
        EXPECT_THROW(vesk::http::readDeviceConfigSet(json::parse(body)), json::exception) << body;
    }
}

TEST(HttpRequestArgs, TheInstallerConfigurationKeepsTheDeviceInformationAndRefusesUnknownHardware)
{
    vesk::DeviceInternalSet set;
    set.info.serialNumber = stl::String("VS-0001");
    set.info.hardware = vesk::hardware::VESKHardwareTypeE::Quorra;
    // hw_type 6 is read as QuorraMax, while the serial number set before the call is left as it
    // was.
    vesk::http::readDeviceInternalConfigSet(
        json::parse(R"({"args": {"charger_circuit_breaker_current_max": 16, "main_circuit_breaker_current_max": 25,
                         "input_phase_count": 3, "hw_type": 6}})"),
        set);
    EXPECT_EQ(set.configInternal.chargerCBCurrentMax.get(), 16u);
    EXPECT_EQ(set.configInternal.mainCBCurrentMax.get(), 25u);
    EXPECT_EQ(set.configInternal.inputPhaseCount.get(), 3u);
    EXPECT_EQ(set.info.hardware.get(), vesk::hardware::VESKHardwareTypeE::QuorraMax);
    EXPECT_EQ(set.info.serialNumber.get(), stl::String("VS-0001"));

    // Nothing of a refused request reaches the record.
    for (const char* hwType : {"7", "-1", "4294967295"}) {
        vesk::DeviceInternalSet untouched;
        untouched.info.hardware = vesk::hardware::VESKHardwareTypeE::Quill;
        EXPECT_THROW(vesk::http::readDeviceInternalConfigSet(
                         json::parse(std::string(R"({"args": {"charger_circuit_breaker_current_max": 40,
                                     "main_circuit_breaker_current_max": 63, "input_phase_count": 1, "hw_type": )") +
                                     hwType + "}}"),
                         untouched),
                     std::out_of_range)
            << hwType;
        EXPECT_EQ(untouched.info.hardware.get(), vesk::hardware::VESKHardwareTypeE::Quill);
        // The valid breaker current of 40 sent with the bad hw_type is not stored either. The
        // record keeps its prior hardware and the default current.
        EXPECT_EQ(untouched.configInternal.chargerCBCurrentMax.get(), vesk::DeviceInternalConfig().chargerCBCurrentMax.get());
    }
}

TEST(HttpRequestArgs, TheTokenIsTakenAsGivenCaseAndAll)
{
    // The token keeps its case, the result is the token alone, and an empty token is accepted.
    EXPECT_EQ(vesk::http::readChargingToken(json::parse(R"({"args": {"token": "Sess-ABC", "authorized_by": 2}})")),
              stl::String("Sess-ABC"));
    EXPECT_EQ(vesk::http::readChargingToken(json::parse(R"({"args": {"token": ""}})")), stl::String(""));
    for (const char* body : {R"({"args": {"token": 12}})", R"({"args": {"token": null}})",
                             R"({"args": {"token": ["t"]}})", R"({"token": "t"})"}) {
        // A token that is not a string, or one outside args, is a JSON error.
        EXPECT_THROW(vesk::http::readChargingToken(json::parse(body)), json::exception) << body;
    }
}

} // namespace
