#include "http/vesk_http_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpPairingCodeMask, EveryPairingCodeValueIsHiddenAndTheRestOfTheTextKept)
{
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"", ""},
        {"not json", "not json"},
        {"{\n    \"data\": {\n        \"pairing_code\": \"123456\",\n        \"status\": 6\n    },\n    \"status\": 1\n}",
         "{\n    \"data\": {\n        \"pairing_code\": \"******\",\n        \"status\": 6\n    },\n    \"status\": 1\n}"},
        {"{\"pairing_code\":\"654321\"}", "{\"pairing_code\":\"******\"}"},
        {"{\"pairing_code\" : 123456, \"x\": 1}", "{\"pairing_code\" : ******, \"x\": 1}"},
        {"{\"pairing_code\": \"a\\\"b\", \"x\": 2}", "{\"pairing_code\": \"******\", \"x\": 2}"},
        {"[{\"pairing_code\": \"1\"}, {\"pairing_code\": \"2\"}]",
         "[{\"pairing_code\": \"******\"}, {\"pairing_code\": \"******\"}]"},
        // The name alone, as a value, is no member.
        {"{\"name\": \"pairing_code\"}", "{\"name\": \"pairing_code\"}"},
        // Cut off in the middle of the value: nothing of it shows.
        {"{\"pairing_code\": \"1234", "{\"pairing_code\": \"******\""},
        {"{\"pairing_code\": 99", "{\"pairing_code\": ******"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vesk::http::maskPairingCode(c.text), c.logged) << c.text;
    }
}

} // namespace
