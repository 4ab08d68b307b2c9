// One request of the local API answered in-process (the server's hooks, the
// route, the request and response log lines, no socket): the station's own
// share of a request's cost, on one and on four request threads.
#include "http/vesk_http_service.h"
#include "rigs/quiet_stdout.h"
#include "rigs/temp_dir.h"
#include "vesk/vesk_device_manager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

namespace {

struct Station {
    rigs::TempDir dir{true};
    vesk::DeviceManager device{stl::Version(1, 0, 0)};
};

Station& station()
{
    static std::once_flag once;
    static std::unique_ptr<Station> made;
    std::call_once(once, [] {
        rigs::QuietStdout quiet;
        made = std::make_unique<Station>();
        (void)made->device.configLoad();
        vesk::http::VESKHTTPService::instance()->useDeviceManager(made->device);
    });
    return *made;
}

rigs::QuietWhileRunning g_quiet;

void answerRoute(benchmark::State& state, const char* path, const char* body)
{
    station();
    const rigs::QuietWhileRunning::Scope quiet(g_quiet);
    for (auto _ : state) {
        const vesk::http::HTTPAnswer answer = vesk::http::VESKHTTPService::instance()->answer("POST", path, body);
        benchmark::DoNotOptimize(answer.body.data());
        if (answer.httpStatus != 200) {
            state.SkipWithError("the route did not answer 200");
            break;
        }
    }
}

void BM_HttpDeviceInfoGet(benchmark::State& state)
{
    answerRoute(state, "/device/info/get", "");
}
BENCHMARK(BM_HttpDeviceInfoGet)->Threads(1)->Threads(4)->UseRealTime();

void BM_HttpTryAuthMalformed(benchmark::State& state)
{
    answerRoute(state, "/public/device/charging/tryauth", "{\"args\": {\"token\": 12}}");
}
BENCHMARK(BM_HttpTryAuthMalformed)->Threads(1)->UseRealTime();

} // namespace
