// The commands that list and fetch the files of the log directory and of
// the working directory.
#include "vesk/vesk_cloud_stream_client.h"

#include "vesk_cloud_stream_args.h"

#include "log/log.h"
#include "stl/filesystem.h"
#include "vesk/vesk_cloud_file.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace vesk {

using namespace cloudargs;

namespace {

// The working directory, whose files are the service's program and
// configuration.
const char* const FIRMWARE_DIR = ".";

} // namespace

// Only the name part that getFilename leaves is used, and it must pass cloudfile::isEntryName; a
// refused name gets a FileNotOpen error reply and no file is sent.
stl::ErrorE CloudStreamClient::sendDirectoryFile(const std::string& directory, const std::string& name)
{
    const std::string entry = getFilename(name);
    if (!cloudfile::isEntryName(entry)) {
        // The directory itself or its parent: no file to send.
        return sendError("File not open", stl::ErrorE::FileNotOpen);
    }
    // The path is the directory, a slash and the entry: for a log directory "logs" and the name
    // "a.txt" it is "logs/a.txt", and for the working directory it is "./a.txt".
    return sendFile(directory + "/" + entry);
}

// Replies {"cmd": cmd, "data": {key: [paths]}}, with the paths in the order listFiles returns
// them; an empty directory gives an empty array.
stl::ErrorE CloudStreamClient::sendDirectoryList(const std::string& directory, const char* cmd, const char* key)
{
    nlohmann::json list = nlohmann::json::array();
    // Any exception while listing ends the command with a FilesystemError reply and no list; the
    // text is the exception's own, or a fixed one for anything not derived from std::exception.
    try {
        for (const std::string& path : stl::filesystem::listFiles(directory)) {
            list.push_back(path);
        }
    } catch (const std::exception& e) {
        return sendError(e.what(), stl::ErrorE::FilesystemError);
    } catch (...) {
        return sendError("Could not list files", stl::ErrorE::FilesystemError);
    }
    nlohmann::json body = nlohmann::json::object();
    body["cmd"] = cmd;
    body["data"] = nlohmann::json::object();
    body["data"][key] = std::move(list);
    return sendJSON(body, stl::ErrorE::Ok);
}

stl::ErrorE CloudStreamClient::processDevLogGetCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args = requireArgs(command, "dev.log.get", "Log get command does not contain args",
                                             {"log_filename"}, {"Log get command does not contain log_filename"}, sent);
    // A null args ends the command with the status requireArgs left in sent, and the log directory
    // is not touched.
    if (args == nullptr) {
        return sent;
    }
    const std::string name = readText(args->at("log_filename"));
    return sendDirectoryFile(m_config.m_logDir.c_str(), name);
}

stl::ErrorE CloudStreamClient::processDevLogListCommand(const nlohmann::json& /*command*/)
{
    return sendDirectoryList(m_config.m_logDir.c_str(), "log_list", "log_list");
}

stl::ErrorE CloudStreamClient::processDevFWFileGetCommand(const nlohmann::json& command)
{
    stl::ErrorE sent = stl::ErrorE::Ok;
    const nlohmann::json* args =
        requireArgs(command, "dev.fwfile.get", "FW file get command does not contain args", {"fw_filename"},
                    {"FW file get command does not contain fw_filename"}, sent);
    if (args == nullptr) {
        return sent;
    }
    const std::string name = readText(args->at("fw_filename"));
    return sendDirectoryFile(FIRMWARE_DIR, name);
}

stl::ErrorE CloudStreamClient::processDevFWFileListCommand(const nlohmann::json& /*command*/)
{
    // Same reply shape as the log list, under "fwfile_list", but listing the working directory.
    return sendDirectoryList(FIRMWARE_DIR, "fwfile_list", "fwfile_list");
}

} // namespace vesk
