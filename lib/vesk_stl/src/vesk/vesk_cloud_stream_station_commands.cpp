// The commands that act on the station as a whole: configuration, the full
// data document, pairing, the log threshold and the restart.
#include "vesk/vesk_cloud_stream_client.h"

#include "vesk_cloud_stream_args.h"

#include "log/log.h"
#include "stl/error.h"
#include "vesk/vesk_pair_response.h"

#include <nlohmann/json.hpp>

namespace vesk {

using namespace cloudargs;

// Reply for a refused request, {"error": text, "error_code": code}, sent with RequestDenied; code
// may be an ErrorE value or a pairing response number.
stl::ErrorE CloudStreamClient::sendFailure(const std::string& text, stl::UInt32T code)
{
    nlohmann::json body = nlohmann::json::object();
    body["error"] = text;
    body["error_code"] = code;
    return sendJSON(body, stl::ErrorE::RequestDenied);
}

stl::ErrorE CloudStreamClient::processDevCfgSetCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    // No keys are required here: only the presence of args is checked, and the whole args object
    // goes to applyDocument.
    const nlohmann::json* args =
        requireArgs(command, "dev.cfg.set", "Set command does not contain args", {}, {}, sent);
    if (args == nullptr) {
        return sent;
    }
    const stl::ErrorE result = m_station->applyDocument(*args);
    if (result == stl::ErrorE::InvalidDataType) {
        // Refused whole, before anything was applied.
        return sendInvalidParameter("dev.cfg.set");
    }
    // Any other failure of applyDocument is reported with its ErrorE value as the error_code.
    return result == stl::ErrorE::Ok ? sendOk() : sendFailure("Failed to apply configuration", result);
}

stl::ErrorE CloudStreamClient::processDevDataGetFull()
{
    nlohmann::json body = nlohmann::json::object();
    // The whole data document goes under "data", with no cmd key beside it.
    body["data"] = m_station->dataDocument();
    return sendJSON(body, stl::ErrorE::Ok);
}

stl::ErrorE CloudStreamClient::processDevPairCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args = requireArgs(command, "dev.pair", "Pair command does not contain args",
                                             {"pair_code"}, {"Pair command does not contain pair_code"}, sent);
    if (args == nullptr) {
        return sent;
    }
    const std::string code = readText(args->at("pair_code"));
    // The code is copied with its length, so the station gets every byte of the text read from
    // args.
    const stl::UInt32T result = m_station->tryPair(stl::String(code.data(), code.size()));
    // Only PairingSuccessful gets an Ok reply; any other response number becomes the error_code of
    // a failure reply.
    if (result == static_cast<stl::UInt32T>(network::protocol::VESKPairResponseE::PairingSuccessful)) {
        return sendOk();
    }
    return sendFailure("Pairing failed", result);
}

stl::ErrorE CloudStreamClient::processDevLog(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args =
        requireArgs(command, "dev.log", "Log level command does not contain args", {"log_level_max"},
                    {"Log level command does not contain log_level_max"}, sent);
    if (args == nullptr) {
        return sent;
    }
    // No range: 7 and above silence the log.
    logging::log.setMaxLevel(static_cast<logging::LvlE>(readUInt32(args->at("log_level_max"))));
    return sendOk();
}

stl::ErrorE CloudStreamClient::processDevReboot()
{
    // Asked first, so that a refusal is answered with a failure reply and no restart is tried.
    const stl::ErrorE possible = stl::system::rebootPossible();
    if (possible != stl::ErrorE::Ok) {
        return sendFailure("Failed to reboot", possible);
    }
    // The server learns of the restart before the link goes down with it.
    (void)sendOk();
    // The log line is reached only when reboot returned. Ok is still returned, because the Ok
    // reply has already gone out.
    const stl::ErrorE restarted = stl::system::reboot();
    LOG_AT(Error) << "Reboot failed: " << restarted << stl::endl;
    return stl::ErrorE::Ok;
}

} // namespace vesk
