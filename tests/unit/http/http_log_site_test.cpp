/*
 * Sends requests through a test HTTP station and checks the site tags on the log lines each reply
 * carries. The service's source file is read into lines once. Each tagged log line's number is
 * looked up in it and must land on a statement that writes a log line. Where an expected message
 * also quotes a line number, that number must equal the tag's. The log level is raised to Debug
 * for the run and put back at the end.
 */
#include "rigs/http_station.h"
#include "rigs/log_lines.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

// Every line of the local API names "vesk_http_service.cpp": the line number
// beside that name, and the one a line's text gives as its site, must be
// those of a statement in that file that writes a log line.
namespace {

// Returns the file's lines in order, so index n-1 holds line n. A file that does not open gives an
// empty list, which the size check in the test then refuses.
std::vector<std::string> serviceSource()
{
    std::ifstream file(std::string(VESK_TEST_SOURCE_DIR) + "/../lib/vesk_stl/src/http/vesk_http_service.cpp");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "[vesk_http_service.cpp #<n>: " opens the line.
bool prefixLine(const std::string& line, unsigned long& number)
{
    // Anchored at the start, so a tag quoted inside a message does not count. It is static, so the
    // pattern is compiled once for all calls.
    static const std::regex prefix(R"(^\[vesk_http_service\.cpp #(\d+): )");
    std::smatch found;
    if (!std::regex_search(line, found, prefix)) {
        return false;
    }
    // found[1] is the digit group between '#' and ':'.
    number = std::stoul(found[1]);
    return true;
}

TEST(HttpLogSite, EveryLineNamesTheStatementThatWroteIt)
{
    const std::vector<std::string> source = serviceSource();
    // Guards against an empty or wrong source file, which would make every tag fail the bound
    // check below.
    ASSERT_GT(source.size(), 100u);
    rigs::HttpStation station;
    const logging::LvlE level = logging::log.maxLevel();
    // Debug is needed for the cases whose expected lines are Debug messages.
    logging::log.setMaxLevel(logging::LvlE::Debug);

    // Seventy nested arrays inside args, for the case that expects the 'request body nested'
    // refusal.
    const std::string deep = "{\"args\": " + std::string(70, '[') + std::string(70, ']') + "}";
    const struct {
        const char* path;
        std::string body;
        // A text that the request logs, with the site's number where the
        // text carries one.
        const char* logs;
    } cases[] = {
        {"/public/device/config/set", "", R"(\[Exception\] Exception caught on line (\d+): .*parse_error)"},
        {"/public/device/config/set", deep, R"(\[Exception\] Exception caught on line (\d+): request body nested)"},
        {"/private/device/config/set", R"({"no_args": 1})",
         R"(\[Exception\] HTTP service error \[(\d+)\] Unknown exception)"},
        {"/public/device/charging/tryauth", R"({"args": {"token": "sess"}})",
         R"(\[Warning\] HTTP service error \[(\d+)\] 32$)"},
        {"/private/evse/info/get", "", R"(\[Debug\] Getting EVSE public configuration$)"},
        {"/private/rfid/config/set",
         R"({"args": {"rfid": [{"manufacturer": "Netronix", "model": "D4R", "communication": "bogus",
             "rs485_id": 9, "led_zone_index": 2}]}})",
         R"(\] Unexpected RFID connection type 0$)"},
        {"/public/energymeter/config/set",
         R"({"args": {"energymeter": {"manufacturer": "Calvorin", "model": "VESK meter", "communication": "IP",
             "enable": false, "ip": "127.0.0.5"}}})",
         R"(\[Debug\] HTTP ENet monitor not supported, add it using developer/service mode(\d+)$)"},
        {"/no/route", "", R"(\[Warning\] HTTP service error \[(\d+)\] 9$)"},
    };
    for (const auto& c : cases) {
        const rigs::HttpReply reply = station.post(c.path, c.body);
        const std::regex logs(c.logs);
        bool seen = false;
        for (const std::string& line : reply.log) {
            unsigned long number = 0;
            if (!prefixLine(line, number)) {
                continue;
            }
            // Tags count from 1. A tag of 0, or one past the file's end, cannot name a statement,
            // so it is reported and the line skipped.
            if (number < 1 || number > source.size()) {
                ADD_FAILURE() << "no such line: " << line;
                continue;
            }
            const std::string& statement = source[number - 1];
            EXPECT_TRUE(statement.find("HTTP_LOG") != std::string::npos ||
                        statement.find("logging::Message") != std::string::npos)
                << c.path << ": " << line << "\n  names: " << statement;
            std::smatch found;
            if (std::regex_search(line, found, logs)) {
                seen = true;
                // Only patterns with a capture group quote a site number. For those, the number
                // must match the tag, so a message and its prefix cannot name different lines.
                if (found.size() > 1) {
                    EXPECT_EQ(std::stoul(found[1]), number) << c.path << ": " << line;
                }
            }
        }
        // Each case must produce its expected line at least once. The whole log is printed so the
        // lines written instead can be seen.
        EXPECT_TRUE(seen) << c.path << " did not log " << c.logs << "\n" << reply.logText();
    }
    logging::log.setMaxLevel(level);
}

} // namespace
