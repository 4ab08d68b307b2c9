#include "rigs/fake_display_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

// Product tests reach the rig where the station expects its display service.
TEST(FakeDisplayServiceLocked, ListensOnTheDisplayServicePortByDefault)
{
    rigs::FakeDisplayService service;
    EXPECT_EQ(service.port(), 5006);
    httplib::Client client("127.0.0.1", 5006);
    const httplib::Result result = client.Post("/auth", R"({"args":{"button":0}})", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(service.requestCount(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/auth");
}

} // namespace
