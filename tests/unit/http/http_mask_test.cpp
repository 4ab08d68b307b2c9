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
        {"{\"pairing_code\" : 123456, \"x\": 1}", "{\"pairing_code\" : \"******\", \"x\": 1}"},
        {"{\"pairing_code\": \"a\\\"b\", \"x\": 2}", "{\"pairing_code\": \"******\", \"x\": 2}"},
        {"[{\"pairing_code\": \"1\"}, {\"pairing_code\": \"2\"}]",
         "[{\"pairing_code\": \"******\"}, {\"pairing_code\": \"******\"}]"},
        // The name alone, as a value, is no member.
        {"{\"name\": \"pairing_code\"}", "{\"name\": \"pairing_code\"}"},
        // Cut off in the middle of the value: nothing of it shows.
        {"{\"pairing_code\": \"1234", "{\"pairing_code\": \"******\""},
        {"{\"pairing_code\": 99", "{\"pairing_code\": \"******\""},
        // The cloud's name for it, at any depth, whatever holds it.
        {"{\"args\":{\"pair_code\":\"123456\"},\"cmd\":\"dev.pair \"}",
         "{\"args\":{\"pair_code\":\"******\"},\"cmd\":\"dev.pair \"}"},
        {"{\"args\":[{\"x\":{\"pair_code\":\"123456\"}}],\"cmd\":[\"dev.pair\"]}",
         "{\"args\":[{\"x\":{\"pair_code\":\"******\"}}],\"cmd\":[\"dev.pair\"]}"},
        // An object or array value goes whole, brackets in its strings and all.
        {"{\"pair_code\":{\"a\":\"1\",\"b\":\"}123456\"},\"n\":1}", "{\"pair_code\":\"******\",\"n\":1}"},
        {"{\"pair_code\":[\"123456\",[7]],\"n\":1}", "{\"pair_code\":\"******\",\"n\":1}"},
        {"{\"pair_code\":[\"123456\"", "{\"pair_code\":\"******\""},
        // The name spelled with escapes is the same name.
        {"{\"pair\\u005fcode\":\"123456\"}", "{\"pair\\u005fcode\":\"******\"}"},
        // A text that holds the name is a value, not a member.
        {"{\"note\":\"\\\"pair_code\\\": 123456\",\"n\":1}",
         "{\"note\":\"\\\"pair_code\\\": 123456\",\"n\":1}"},
        // An escaped control character is that character, not its letter.
        {"{\"pai\\r_code\":\"1\",\"pairing\\n_code\":\"2\"}", "{\"pai\\r_code\":\"1\",\"pairing\\n_code\":\"2\"}"},
        {"{\"pairing\\/code\":\"1\",\"pair\\_code\":\"2\"}", "{\"pairing\\/code\":\"1\",\"pair\\_code\":\"2\"}"},
        // Names that only begin or end like it are other members.
        {"{\"pair_codes\":\"1\",\"my_pair_code\":\"2\"}", "{\"pair_codes\":\"1\",\"my_pair_code\":\"2\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vesk::http::maskPairingCode(c.text), c.logged) << c.text;
    }
}

} // namespace
