// The JSON configuration files on arbitrary file and backup contents: what a
// load gives and where from, and that a save after it leaves the value in the
// file, the previous good file in the backup, a file that did not load kept
// beside it in a copy of its own (never over an earlier build's copy) and no
// temporary file behind.
#include "parsers/json.h"
#include "stl/string.h"

#include "fuzz_files.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
using stl::parser::JSONError;
using stl::parser::JSONSourceE;
using fuzz::Content;
using fuzz::loads;
using fuzz::place;
using fuzz::read;

const char* const kPath = "conf.json";
const char* const kBackup = "conf.json.backup";
const char* const kKept = "conf.json.invalid";
// Where the copy goes when an earlier one is there.
const char* const kKeptNext = "conf.json.invalid.2";

bool onlyTheCopiesLeft()
{
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name != kPath && name != kBackup && name != kKept && name != kKeptNext) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzz::WorkDirectory work(1 << 20);
    FuzzedDataProvider input(data, size);
    const std::uint8_t presence = input.ConsumeIntegral<std::uint8_t>();
    const std::string fileText = input.ConsumeRandomLengthString();
    const std::string backupText = input.ConsumeRemainingBytesAsString();
    const Content file = (presence & 1) != 0 ? Content(fileText) : std::nullopt;
    const Content backup = (presence & 2) != 0 ? Content(backupText) : std::nullopt;
    const Content earlier = (presence & 4) != 0 ? Content("an earlier build's copy") : std::nullopt;
    place(kPath, file);
    place(kBackup, backup);
    place(kKept, earlier);
    place(kKeptNext, std::nullopt);

    const std::optional<json> fromFile = loads(file);
    const std::optional<json> fromBackup = loads(backup);
    const json sentinel = {{"untouched", true}};
    json value = sentinel;
    JSONSourceE source = JSONSourceE::File;
    const JSONError result = stl::parser::JSON_load(kPath, value, &source);
    if (fromFile) {
        FUZZ_CHECK(result == JSONError::Ok && source == JSONSourceE::File && value == *fromFile);
    } else if (fromBackup) {
        FUZZ_CHECK(result == JSONError::Ok && source == JSONSourceE::Backup && value == *fromBackup);
    } else {
        const JSONError fileError =
            !file ? JSONError::DoesNotExist : file->empty() ? JSONError::ReadError : JSONError::ParserError;
        FUZZ_CHECK(result == fileError && source == JSONSourceE::None && value == sentinel);
    }
    // A load never repairs anything.
    FUZZ_CHECK(read(kPath) == file && read(kBackup) == backup);

    // Saved with the raw file text beside it: text that is not UTF-8 is
    // replaced, never a reason to fail.
    const json saved = {{"loaded", value}, {"raw", fileText}};
    FUZZ_CHECK(stl::parser::JSON_save(kPath, saved) == JSONError::Ok);
    FUZZ_CHECK(read(kPath) == stl::parser::JSON_dump(saved, 4));
    FUZZ_CHECK(read(kBackup) == (fromFile ? file : backup));
    // A file that did not load is kept beside it, whole (an empty one holds
    // nothing to keep), and never over an earlier copy.
    const Content kept = file && !file->empty() && !fromFile ? file : std::nullopt;
    FUZZ_CHECK(read(kKept) == (earlier ? earlier : kept));
    FUZZ_CHECK(read(kKeptNext) == (earlier ? kept : std::nullopt));
    FUZZ_CHECK(onlyTheCopiesLeft());

    json reloaded;
    FUZZ_CHECK(stl::parser::JSON_load(kPath, reloaded, &source) == JSONError::Ok && source == JSONSourceE::File);
    FUZZ_CHECK(reloaded == (json{{"loaded", value}, {"raw", stl::string::replaceInvalidUtf8(fileText)}}));
    return 0;
}
