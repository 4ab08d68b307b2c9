#include "vesk/display.h"

#include "rigs/fake_display_service.h"
#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stl::ErrorE;

struct Notice {
    const char* name;
    std::function<ErrorE()> send;
    std::string path;
    std::string body;
    std::string subject; // how the log lines name it
};

const std::vector<Notice>& notices()
{
    static const std::vector<Notice> all = {
        {"left click", [] { return vesk::DISPLAY_sendButtonClick(vesk::ButtonE::Left); }, "/button",
         R"({"args":{"button":0}})", "Button 0"},
        {"right click", [] { return vesk::DISPLAY_sendButtonClick(vesk::ButtonE::Right); }, "/button",
         R"({"args":{"button":1}})", "Button 1"},
        {"auth", [] { return vesk::DISPLAY_sendAuth(); }, "/auth", R"({"args":{"button":0}})", "Auth"},
        {"deauth", [] { return vesk::DISPLAY_sendDeauth(); }, "/deauth", R"({"args":{"button":0}})", "Deauth"},
    };
    return all;
}

// Sends the notice and checks its one log line: the file-and-line prefix,
// the level and the text.
ErrorE sendAndExpectLine(const Notice& notice, const std::string& level, const std::string& text)
{
    ErrorE result = ErrorE::UnknownError;
    const std::string out = rigs::captureStdout([&] { result = notice.send(); });
    const std::string line = rigs::lineEndingWith(rigs::plainLogLines(out), text);
    EXPECT_EQ(rigs::afterPrefix(line, "display.cpp"), "[" + level + "] " + text) << line;
    return result;
}

TEST(DisplayClient, PostsEachNoticeAsCompactJson)
{
    rigs::FakeDisplayService service;
    std::size_t sent = 0;
    for (const Notice& notice : notices()) {
        SCOPED_TRACE(notice.name);
        EXPECT_EQ(sendAndExpectLine(notice, "Success", notice.subject + " request successful"), ErrorE::Ok);
        ASSERT_EQ(service.requestCount(), ++sent);
        const rigs::DisplayRequest request = service.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, notice.path);
        EXPECT_EQ(request.contentType, "application/json");
        EXPECT_EQ(request.body, notice.body);
    }
}

TEST(DisplayClient, AnyAnswerCountsAsDelivered)
{
    rigs::FakeDisplayService service;
    for (int status : {500, 404, 503, 204}) {
        SCOPED_TRACE(status);
        service.answerWith(status);
        for (const Notice& notice : notices()) {
            SCOPED_TRACE(notice.name);
            EXPECT_EQ(sendAndExpectLine(notice, "Success", notice.subject + " request successful"), ErrorE::Ok);
        }
    }
}

TEST(DisplayClient, NoServiceIsAConnectionError)
{
    for (const Notice& notice : notices()) {
        SCOPED_TRACE(notice.name);
        EXPECT_EQ(sendAndExpectLine(notice, "Exception", notice.subject + " request failed"),
                  ErrorE::ConnectionError);
    }
}

TEST(DisplayClient, ServiceThatNeverAnswersIsGivenUpWithinTheBound)
{
    EXPECT_EQ(vesk::displayTimeout(), 2000ms);
    // The bound is a socket time-out inside the HTTP library, which runs in
    // real time: a short one stands in for the product's.
    vesk::setDisplayTimeout(200ms);
    rigs::FakeDisplayService service;
    service.hold();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(sendAndExpectLine(notices()[2], "Exception", "Auth request failed"), ErrorE::ConnectionError);
    const auto took = std::chrono::steady_clock::now() - began;
    vesk::resetDisplayTimeout();
    // It got through, and then hung. On a loaded or emulated machine the
    // service may read the request only after the client gave up on it.
    EXPECT_TRUE(service.waitForRequests(1, 10s));
    EXPECT_EQ(service.requestCount(), 1u);
    // The library's own default would wait 5 s.
    EXPECT_LT(took, 2000ms);
    EXPECT_GE(took, 150ms);
    service.stop();
    EXPECT_EQ(vesk::displayTimeout(), 2000ms);
}

TEST(DisplayClient, ThreadsSendAtTheSameTime)
{
    rigs::FakeDisplayService service;
    std::vector<ErrorE> results(8, ErrorE::UnknownError);
    rigs::captureStdout([&] {
        // The HTTP library builds its parsers once, on first use, behind a
        // guard that the thread sanitizer cannot see in the uninstrumented
        // library; one request first keeps that one-time set-up out of the
        // race the test looks for.
        EXPECT_EQ(vesk::DISPLAY_sendAuth(), ErrorE::Ok);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&results, i] {
                results[i] = vesk::DISPLAY_sendButtonClick(i % 2 == 0 ? vesk::ButtonE::Left : vesk::ButtonE::Right);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(results, std::vector<ErrorE>(8, ErrorE::Ok));
    std::size_t rightClicks = 0;
    for (const rigs::DisplayRequest& request : service.requests()) {
        rightClicks += request.body == R"({"args":{"button":1}})" ? 1 : 0;
    }
    EXPECT_EQ(service.requestCount(), 9u);
    EXPECT_EQ(rightClicks, 4u);
}

} // namespace
