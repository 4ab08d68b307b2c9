/*
 * Exercises the fake display HTTP service through real loopback connections made with httplib.
 * Each test starts its own service on port 0 so the system hands it a free port, sends requests,
 * then checks what the service recorded and which status it answered with. Statuses planned with
 * answerWith and answerFirst are fixed for each request when it arrives, so a held request keeps
 * the status chosen at arrival. Tests that hold requests run blocking clients through std::async,
 * which leaves the test thread free to wait for, release or stop them.
 */
#include "rigs/fake_display_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;

// Upper bound for every waitForHeld, so a request that never arrives fails the test instead of
// hanging it.
constexpr auto kWait = 5000ms;

httplib::Client clientFor(const rigs::FakeDisplayService& service)
{
    // The 10 s read timeout outlasts kWait, so a request that stays held while the test waits for
    // other held requests still gets its answer after release instead of timing out.
    httplib::Client client("127.0.0.1", service.port());
    client.set_connection_timeout(2s);
    client.set_read_timeout(10s);
    return client;
}

int postStatus(const rigs::FakeDisplayService& service, const std::string& path)
{
    httplib::Client client = clientFor(service);
    const httplib::Result result = client.Post(path.c_str(), "{}", "application/json");
    // A missing result (no connection or no answer) becomes -1, which no HTTP status equals, so a
    // comparison with an expected status fails plainly.
    return result ? result->status : -1;
}

TEST(FakeDisplayService, RecordsEveryRequestInArrivalOrder)
{
    rigs::FakeDisplayService service(0);
    ASSERT_GT(service.port(), 0);
    // Port 0 lets the system pick a free port; the check shows the service does not fall back to
    // kDefaultPort.
    EXPECT_NE(service.port(), rigs::FakeDisplayService::kDefaultPort);

    httplib::Client client = clientFor(service);
    ASSERT_TRUE(client.Post("/button", R"({"args":{"button":1}})", "application/json"));
    ASSERT_TRUE(client.Post("/deauth", "x=1", "application/x-www-form-urlencoded"));
    // The query string is sent but not recorded: the expected path below is plain /state.
    ASSERT_TRUE(client.Get("/state?full=1"));

    const std::vector<rigs::DisplayRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(service.requestCount(), 3u);
    struct Expected {
        const char* method;
        const char* path;
        const char* contentType;
        const char* body;
    };
    const Expected expected[] = {
        {"POST", "/button", "application/json", R"({"args":{"button":1}})"},
        {"POST", "/deauth", "application/x-www-form-urlencoded", "x=1"},
        {"GET", "/state", "", ""},
    };
    // The GET carries no body, so its content type and body are recorded as empty strings; order
    // counts from 0 and matches the index in requests().
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].order, i);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].path, expected[i].path);
        EXPECT_EQ(requests[i].contentType, expected[i].contentType);
        EXPECT_EQ(requests[i].body, expected[i].body);
    }
}

TEST(FakeDisplayService, AnswersWithThePlannedStatus)
{
    rigs::FakeDisplayService service(0);
    EXPECT_EQ(postStatus(service, "/auth"), 200);

    service.answerWith(404);
    EXPECT_EQ(postStatus(service, "/auth"), 404);
    EXPECT_EQ(postStatus(service, "/auth"), 404);

    // Fails until the third try.
    service.answerFirst(2, 503, 201);
    // answerFirst(2, 503, 201): the next two requests get 503 and every later one gets 201.
    EXPECT_EQ(postStatus(service, "/auth"), 503);
    EXPECT_EQ(postStatus(service, "/auth"), 503);
    EXPECT_EQ(postStatus(service, "/auth"), 201);
    EXPECT_EQ(postStatus(service, "/auth"), 201);

    // A new plan drops what was left of the old one.
    service.answerFirst(5, 500, 200);
    EXPECT_EQ(postStatus(service, "/auth"), 500);
    service.answerWith(202);
    EXPECT_EQ(postStatus(service, "/auth"), 202);
    // Nine requests in all (1 + 2 + 4 + 1 + 1), each counted whatever status it got.
    EXPECT_EQ(service.requestCount(), 9u);
}

TEST(FakeDisplayService, HeldRequestIsAnsweredOnlyAfterRelease)
{
    rigs::FakeDisplayService service(0);
    // The 409 goes to the first request to arrive, even though that client will never see it.
    service.answerFirst(1, 409, 200);
    service.hold();

    // A client that gives up soon sees no answer at all.
    {
        httplib::Client impatient = clientFor(service);
        impatient.set_read_timeout(100ms);
        const httplib::Result result = impatient.Post("/auth", "{}", "application/json");
        // The client gives up after 100 ms with a read error, yet the service still counts the
        // request as held, as the wait below shows.
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error(), httplib::Error::Read);
    }
    EXPECT_TRUE(service.waitForHeld(1, kWait));

    std::future<int> patient = std::async(std::launch::async, [&] { return postStatus(service, "/deauth"); });
    // Two are held now: the abandoned request stays held alongside the patient one.
    ASSERT_TRUE(service.waitForHeld(2, kWait));
    EXPECT_EQ(service.heldCount(), 2u);
    EXPECT_EQ(service.requestCount(), 2u);
    // A zero-length wait shows the patient request is still unanswered before release.
    EXPECT_EQ(patient.wait_for(0ms), std::future_status::timeout);

    service.release();
    EXPECT_EQ(patient.get(), 200); // the status planned when it arrived, behind the 409
    EXPECT_EQ(postStatus(service, "/auth"), 200); // no longer holding
}

TEST(FakeDisplayService, StopCutsHeldRequestsWithoutAnAnswer)
{
    rigs::FakeDisplayService service(0);
    service.hold();
    std::future<httplib::Error> viaClient = std::async(std::launch::async, [&] {
        httplib::Client client = clientFor(service);
        return client.Post("/auth", "{}", "application/json").error();
    });

    // A bare connection shows that not one byte of an answer comes back.
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(service.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "POST /button HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}";
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE and ending the test process.
    ASSERT_EQ(::send(raw, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    // Both the httplib client and the raw socket are held before stop is called.
    ASSERT_TRUE(service.waitForHeld(2, kWait));
    service.stop();
    EXPECT_NE(viaClient.get(), httplib::Error::Success);
    char buf[64];
    // recv returning 0 means the peer closed the connection in order without sending a byte, so no
    // status line or partial answer was written.
    EXPECT_EQ(::recv(raw, buf, sizeof buf, 0), 0);
    ::close(raw);
    // Stop does not clear the record: both cut requests stay counted.
    EXPECT_EQ(service.requestCount(), 2u);
    service.stop(); // a second stop is harmless
}

TEST(FakeDisplayService, RefusesAPortInUse)
{
    rigs::FakeDisplayService first(0);
    // Binding a port that the first service holds throws, and the first service keeps answering
    // with its default 200.
    EXPECT_THROW(rigs::FakeDisplayService second(first.port()), std::runtime_error);
    EXPECT_EQ(postStatus(first, "/auth"), 200);
}

} // namespace
