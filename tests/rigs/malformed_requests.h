#ifndef VESK_TEST_RIGS_MALFORMED_REQUESTS_H
#define VESK_TEST_RIGS_MALFORMED_REQUESTS_H

#include <vector>

namespace rigs {

// Request bodies that no route of the local API which reads its body may
// take: no JSON, no object, no "args" object, or "args" without a usable
// member (the last one holds every member a route reads, each of the wrong
// kind).
inline const std::vector<const char*>& malformedRequestBodies()
{
    static const std::vector<const char*> bodies{
        "",
        "not json",
        "[1]",
        "null",
        "5",
        "\"args\"",
        "{}",
        "{\"args\": 5}",
        "{\"args\": []}",
        "{\"args\": null}",
        "{\"args\": {}}",
        "{\"ARGS\": {\"token\": \"t\", \"charging_strategy\": 1}}",
        "{\"args\": {\"token\": 12, \"charging_strategy\": \"2\", \"charging_current_user\": 16, \"auto_authorize\": 1,"
        " \"charger_circuit_breaker_current_max\": 16, \"main_circuit_breaker_current_max\": [25],"
        " \"input_phase_count\": 3, \"hw_type\": null}}",
    };
    return bodies;
}

} // namespace rigs

#endif
