/*
 * Tests the JSON configuration layer of stl::parser on real files in temporary directories. It
 * covers the nesting check, loading with fallback to a .backup copy, saving with the previous good
 * content moved into that backup, numbered .invalid copies of files that did not load, and the
 * whole-number readers. Saves must also never leave temporary files behind. Most tests capture
 * stdout and compare log lines, setting aside the file-and-line prefix where it varies. Some
 * failures cannot be staged in-process: a full disk, a kill mid-save, or an open that could block.
 * These run in forked children, held in by a file size limit, SIGKILL or an alarm.
 */
#include "parsers/json.h"
#include "parsers/json_number.h"
#include "stl/fstream.h"

#include "rigs/log_lines.h"
#include "rigs/stdout_capture.h"
#include "rigs/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using stl::parser::JSONError;
using stl::parser::JSONSourceE;
using nlohmann::json;

// Given as the value before each failing load; finding it unchanged afterwards shows the load left
// the value alone.
const json kSentinel = {{"untouched", true}};

// What a file (or its backup) holds before the call; nullopt: it is missing.
using Content = std::optional<std::string>;

// A missing Content writes nothing, so the file is absent; an empty string writes an empty file,
// which the tests treat as a case of its own.
void place(const rigs::TempDir& dir, const std::string& name, const Content& content)
{
    if (content) {
        dir.write(name, *content);
    }
}

// The log lines of a call, without their colours.
std::vector<std::string> linesOf(rigs::StdoutCapture& capture)
{
    // take empties the capture, so each call returns only what was logged since the one before.
    return rigs::plainLogLines(capture.take());
}

// Temporary files a save left in the directory.
std::vector<std::string> temporaryFiles(const rigs::TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // Any name holding .tmp counts, look-alikes such as evse.conf.tmpl included; the removal
        // test relies on that to see them survive.
        if (name.find(".tmp") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

// Whole-line equality, not a substring search.
bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

TEST(JSONNesting, CountsBracketsOutsideStringsUpToTheLimit)
{
    struct Case {
        std::string text;
        std::size_t limit;
        bool stopAtNul;
        bool deeper;
    };
    // 64 levels are not deeper than 64; 65 are. Braces count: {"a": "\"[[[", "b": [[1]]} reaches
    // 3, not deeper than 3, because the escaped quote does not end the string and its brackets
    // stay text. After "\\" the quote does end it, so { and [[[ reach 4. Extra closers give
    // nothing back: after []]]] the [[ still reach 2, deeper than 1. A NUL is passed over unless
    // stopAtNul is set, and then counting ends there.
    const Case cases[] = {
        {std::string(64, '[') + std::string(64, ']'), 64, false, false},
        {std::string(65, '[') + std::string(65, ']'), 64, false, true},
        {R"({"a": "[[[[[["})", 2, false, false},
        {R"({"a": "\"[[[", "b": [[1]]})", 3, false, false},
        {R"({"a": "\\", "b": [[[1]]]})", 3, false, true},
        {"[]]]][[", 1, false, true},
        {"", 0, false, false},
        {std::string("[]") + '\0' + "[[[", 2, false, true},
        {std::string("[]") + '\0' + "[[[", 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.stopAtNul ? " (to the NUL)" : ""));
        // The length goes with the pointer, so the cases holding a NUL are read to their end
        // unless stopAtNul stops them.
        EXPECT_EQ(stl::parser::JSON_nestsDeeperThan(c.text.data(), c.text.size(), c.limit, c.stopAtNul), c.deeper);
    }
}

TEST(JSONLoad, FallsBackToTheBackupForEveryFailureOfTheFile)
{
    struct Case {
        const char* what;
        Content file;
        Content backup;
        JSONError result;
        JSONSourceE source;
        json value;
        // Every line of the load, in order: the configuration lines without
        // the file-and-line prefix, the stream's (%S) with it.
        std::vector<std::string> lines;
    };
    const std::string good = R"({"a": 1})";
    const std::string older = R"({"a": 0})";
    // The stream's line for an open that succeeds, logged once for each copy opened and compared
    // as logged.
    const std::string opened = "%S[Info] File open with following flags: 0[2]";
    // When both copies fail, the result names the file's failure, not the backup's. A missing file
    // with a corrupt backup gives DoesNotExist; an empty file with no backup gives ReadError. The
    // Warning naming the next save's copy follows only a file that opened but did not parse. A
    // missing or empty file gets its Error line alone.
    const Case cases[] = {
        {"good file", good, older, JSONError::Ok, JSONSourceE::File, {{"a", 1}}, {opened}},
        {"missing file, good backup", std::nullopt, older, JSONError::Ok, JSONSourceE::Backup, {{"a", 0}},
         {"%S[Error] File \"%F\" not open. Error 2", "[Error] Config \"%F\" could not be open.", opened}},
        {"empty file, good backup", "", older, JSONError::Ok, JSONSourceE::Backup, {{"a", 0}},
         {opened, "[Error] Config \"%F\" could not be read. [read size: 0]", opened}},
        // The file's own line comes as for every other failure, and then
        // which copy is in force and where the file will be kept.
        {"corrupt file, good backup", R"({"a": )", older, JSONError::Ok, JSONSourceE::Backup, {{"a", 0}},
         {opened, "[Error] Config \"%F\" could not be parsed.", opened,
          "[Warning] Config \"%F\" did not load, its backup \"%B\" is used; the next save keeps the file as "
          "\"%F.invalid\""}},
        {"comment is not JSON", "// c\n" + good, older, JSONError::Ok, JSONSourceE::Backup, {{"a", 0}},
         {opened, "[Error] Config \"%F\" could not be parsed.", opened,
          "[Warning] Config \"%F\" did not load, its backup \"%B\" is used; the next save keeps the file as "
          "\"%F.invalid\""}},
        {"corrupt file, corrupt backup", "{", "[1,", JSONError::ParserError, JSONSourceE::None, kSentinel,
         {opened, "[Error] Config \"%F\" could not be parsed.", opened, "[Error] Config \"%B\" could not be parsed."}},
        {"missing file, corrupt backup", std::nullopt, "nope", JSONError::DoesNotExist, JSONSourceE::None,
         kSentinel,
         {"%S[Error] File \"%F\" not open. Error 2", "[Error] Config \"%F\" could not be open.", opened,
          "[Error] Config \"%B\" could not be parsed."}},
        {"empty file, no backup", "", std::nullopt, JSONError::ReadError, JSONSourceE::None, kSentinel,
         {opened, "[Error] Config \"%F\" could not be read. [read size: 0]", "%S[Error] File \"%B\" not open. Error 2",
          "[Error] Config \"%B\" could not be open."}},
        {"nothing at all", std::nullopt, std::nullopt, JSONError::DoesNotExist, JSONSourceE::None, kSentinel,
         {"%S[Error] File \"%F\" not open. Error 2", "[Error] Config \"%F\" could not be open.",
          "%S[Error] File \"%B\" not open. Error 2", "[Error] Config \"%B\" could not be open."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        place(dir, "evse.conf", c.file);
        place(dir, "evse.conf.backup", c.backup);
        // The backup is found beside the file, under its name with .backup appended.
        const std::string path = dir.file("evse.conf");

        // source and result start at values every failing case differs from, so a load that leaves
        // them unset shows up there.
        json value = kSentinel;
        JSONSourceE source = JSONSourceE::File;
        JSONError result = JSONError::Ok;
        const std::string text = rigs::captureStdout([&] { result = stl::parser::JSON_load(path, value, &source); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(value, c.value);
        // The file is never repaired by a load.
        EXPECT_EQ(dir.exists("evse.conf"), c.file.has_value());
        if (c.file) {
            EXPECT_EQ(dir.read("evse.conf"), *c.file);
        }

        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            // Every %F and %B becomes a path. The inner loop searches again after each
            // replacement, because the Warning names the file twice.
            for (const char* mark : {"%F", "%B"}) {
                for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark)) {
                    line.replace(at, 2, mark[1] == 'F' ? path : path + ".backup");
                }
            }
            expected.push_back(line);
        }
        std::vector<std::string> lines;
        // Stream lines arrive with their fstream.cpp prefix and are rewritten to the %S form of
        // the expected list; configuration lines carry no prefix and stay whole.
        for (const std::string& line : rigs::plainLogLines(text)) {
            const std::optional<std::string> streamLine = rigs::afterPrefix(line, "fstream.cpp");
            lines.push_back(streamLine ? "%S" + *streamLine : line);
        }
        EXPECT_EQ(lines, expected) << text;
    }
}

TEST(JSONLoad, AFileThatIsNotJSONNamesTheBackupUsedAndTheCopyTheNextSaveKeeps)
{
    struct Case {
        const char* what;
        std::string path; // as the caller names it, from inside the directory
        std::vector<std::string> there; // copies kept before, beside the file
        const char* line;  // the Warning, as the log shows it
        const char* kept;  // where the next save keeps the file
    };
    // A copy's number is one past the highest there, and the bare .invalid counts as the first.
    // With .invalid and .invalid.7 present the next is .invalid.8; with one earlier copy it is .2.
    // Paths keep the caller's ./ and spaces as given.
    const Case cases[] = {
        {"the station's own name", "./device.conf", {},
         "[Warning] Config \"./device.conf\" did not load, its backup \"./device.conf.backup\" is used; the next "
         "save keeps the file as \"./device.conf.invalid\"",
         "device.conf.invalid"},
        {"a plain name", "evse.conf", {},
         "[Warning] Config \"evse.conf\" did not load, its backup \"evse.conf.backup\" is used; the next save keeps "
         "the file as \"evse.conf.invalid\"",
         "evse.conf.invalid"},
        {"one copy kept before", "./rfid.conf", {"rfid.conf.invalid"},
         "[Warning] Config \"./rfid.conf\" did not load, its backup \"./rfid.conf.backup\" is used; the next save "
         "keeps the file as \"./rfid.conf.invalid.2\"",
         "rfid.conf.invalid.2"},
        {"numbered after the highest copy", "./rfid.conf", {"rfid.conf.invalid", "rfid.conf.invalid.7"},
         "[Warning] Config \"./rfid.conf\" did not load, its backup \"./rfid.conf.backup\" is used; the next save "
         "keeps the file as \"./rfid.conf.invalid.8\"",
         "rfid.conf.invalid.8"},
        {"a name with a space", "./my device.conf", {},
         "[Warning] Config \"./my device.conf\" did not load, its backup \"./my device.conf.backup\" is used; the "
         "next save keeps the file as \"./my device.conf.invalid\"",
         "my device.conf.invalid"},
    };
    // The trailing comma makes it fail to parse, so the load falls back to the backup's 0.
    const std::string edit = R"({"a": 1,})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir(true);
        // The file is written under its bare name, whatever prefix the case's path carries.
        const std::string name = std::filesystem::path(c.path).filename().string();
        dir.write(name, edit);
        dir.write(name + ".backup", R"({"a": 0})");
        for (const std::string& copy : c.there) {
            dir.write(copy, "kept before");
        }
        std::vector<std::string> lines;
        json value;
        {
            rigs::StdoutCapture capture;
            ASSERT_EQ(stl::parser::JSON_load(c.path, value), JSONError::Ok);
            lines = linesOf(capture);
        }
        EXPECT_EQ(value, (json{{"a", 0}}));
        // The file's own Error line, as for any file that is not JSON, and
        // after it the Warning as a line of its own.
        const auto at = [&lines](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        const auto error = at("[Error] Config \"" + c.path + "\" could not be parsed.");
        const auto warning = at(c.line);
        EXPECT_LT(error, warning) << testing::PrintToString(lines);
        // A missing Warning gives lines.size(), which would still pass the ordering check; this
        // check catches it.
        EXPECT_LT(warning, static_cast<std::ptrdiff_t>(lines.size())) << testing::PrintToString(lines);

        // What the line promised: the next save keeps the edit there.
        rigs::StdoutCapture quiet;
        // The save's lines are not checked. What counts is that the edit lands in the copy the
        // Warning named and that earlier copies keep their text.
        ASSERT_EQ(stl::parser::JSON_save(c.path, value), JSONError::Ok);
        EXPECT_EQ(dir.read(c.kept), edit);
        for (const std::string& copy : c.there) {
            EXPECT_EQ(dir.read(copy), "kept before");
        }
    }
}

TEST(JSONLoad, MissingFileLogsTheStreamLineBeforeItsOwnAndOpensTheBackup)
{
    rigs::TempDir dir;
    dir.write("device.conf.backup", "{}");
    const std::string path = dir.file("device.conf");
    rigs::StdoutCapture capture;
    json value;
    // The backup alone suffices: the load still returns Ok.
    ASSERT_EQ(stl::parser::JSON_load(path, value), JSONError::Ok);

    const std::vector<std::string> lines = linesOf(capture);
    // Exactly three lines: the stream's failed open, the configuration's Error, then the stream's
    // open of the backup.
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    // The stream's lines carry the prefix; the configuration line does not.
    EXPECT_EQ(rigs::afterPrefix(lines[0], "fstream.cpp"), "[Error] File \"" + path + "\" not open. Error 2")
        << lines[0];
    EXPECT_EQ(lines[1], "[Error] Config \"" + path + "\" could not be open.");
    EXPECT_EQ(rigs::afterPrefix(lines[2], "fstream.cpp"), "[Info] File open with following flags: 0[2]") << lines[2];
}

TEST(JSONSave, WritesIndentedTextAndKeepsTheLastGoodCopyAsBackup)
{
    struct Case {
        const char* what;
        Content file;
        Content backup;
        Content backupAfter;
    };
    const std::string current = "{\"a\": 1}";
    const std::string older = "{\"a\": 0}";
    // A loadable file moves into the backup. One that does not load, corrupt or empty, leaves the
    // old backup in place, and a new file with no backup makes none.
    const Case cases[] = {
        {"new file: no backup made", std::nullopt, std::nullopt, std::nullopt},
        {"new file: old backup kept", std::nullopt, older, older},
        {"good file becomes the backup", current, older, current},
        {"good file, no backup yet", current, std::nullopt, current},
        // A file that does not load never replaces the last good copy.
        {"corrupt file", "{\"a\":", older, older},
        {"empty file", "", older, older},
    };
    const json value = {{"name", "Zoë"}, {"list", {1, 2}}};
    // Keys come out sorted with four spaces per level, and non-ASCII text is written as UTF-8
    // rather than escaped.
    const std::string text = "{\n    \"list\": [\n        1,\n        2\n    ],\n    \"name\": \"Zoë\"\n}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        place(dir, "rfid.conf", c.file);
        place(dir, "rfid.conf.backup", c.backup);
        rigs::StdoutCapture quiet;

        EXPECT_EQ(stl::parser::JSON_save(dir.file("rfid.conf"), value), JSONError::Ok);
        EXPECT_EQ(dir.read("rfid.conf"), text);
        EXPECT_EQ(dir.exists("rfid.conf.backup"), c.backupAfter.has_value());
        if (c.backupAfter) {
            EXPECT_EQ(dir.read("rfid.conf.backup"), *c.backupAfter);
        }
        // No temporary file remains after a save that succeeded.
        EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});

        json loaded;
        // A load of the saved text gives back the value itself.
        EXPECT_EQ(stl::parser::JSON_load(dir.file("rfid.conf"), loaded), JSONError::Ok);
        EXPECT_EQ(loaded, value);
    }
}

TEST(JSONSave, TwoSavesLeaveTheNewestInTheFileAndThePreviousInTheBackup)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    const std::string path = dir.file("charging_report_config.json");
    // After saves of 1, 2 and 3, the file holds 3 and the backup 2: each save first makes the
    // current file the backup.
    for (int counter = 1; counter <= 3; ++counter) {
        ASSERT_EQ(stl::parser::JSON_save(path, json{{"counter", counter}}), JSONError::Ok);
    }
    json file;
    json backup;
    EXPECT_EQ(stl::parser::JSON_load_internal(path, file), JSONError::Ok);
    EXPECT_EQ(stl::parser::JSON_load_internal(stl::parser::JSON_backupPath(path), backup), JSONError::Ok);
    EXPECT_EQ(file, (json{{"counter", 3}}));
    EXPECT_EQ(backup, (json{{"counter", 2}}));
    // JSON_backupPath appends .backup to the whole path and keeps a leading ./.
    EXPECT_EQ(stl::parser::JSON_backupPath("./evse.conf").string(), "./evse.conf.backup");
}

TEST(JSONSave, FailuresLeaveFileAndBackupAsTheyWere)
{
    const std::string current = "{\"a\": 1}";
    const std::string older = "{\"a\": 0}";
    struct Case {
        const char* what;
        std::function<void(const rigs::TempDir&)> arrange;
        const char* name; // saved, beside cloud.json
        JSONError result;
        const char* line;
    };
    const Case cases[] = {
        // A directory where the backup should go cannot be replaced by a file.
        {"backup cannot be written",
         [](const rigs::TempDir& dir) {
             // The backup is replaced by a directory of the same name, so writing the backup
             // cannot succeed.
             std::filesystem::remove(dir.file("cloud.json.backup"));
             std::filesystem::create_directory(dir.file("cloud.json.backup"));
         },
         "cloud.json", JSONError::NoAccess, "[Error] File \"%F.backup\" not open!"},
        {"no directory for the temporary file", [](const rigs::TempDir&) {}, "gone/cloud.json", JSONError::NoAccess,
         "[Error] File \"%F\" not open!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        dir.write("cloud.json", current);
        dir.write("cloud.json.backup", older);
        c.arrange(dir);
        const std::string path = dir.file(c.name);
        JSONError result = JSONError::Ok;
        std::vector<std::string> lines;
        {
            rigs::StdoutCapture capture;
            result = stl::parser::JSON_save(path, json{{"a", 2}});
            lines = linesOf(capture);
        }

        // Either way the file keeps its text, the backup keeps its own where it is still a file,
        // and no temporary file is left.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dir.read("cloud.json"), current);
        if (!std::filesystem::is_directory(dir.file("cloud.json.backup"))) {
            EXPECT_EQ(dir.read("cloud.json.backup"), older);
        }
        EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
        std::string line = c.line;
        // Each expected line has one %F, so replacing the first is enough.
        line.replace(line.find("%F"), 2, path);
        EXPECT_TRUE(hasLine(lines, line)) << line;
    }
}

TEST(JSONSave, TextThatIsNotUtf8IsSavedWithReplacementCharacters)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    // Bytes that are not valid UTF-8, in a key and in string values.
    const json value = {{"uid\xff", std::string("04\xc3")}, {"list", {std::string("ok\xe2\x82")}}};
    const std::string path = dir.file("rfid.conf");
    ASSERT_EQ(stl::parser::JSON_save(path, value), JSONError::Ok);
    // Each bad piece becomes U+FFFD in the saved text, and the load returns the replaced text, not
    // the bytes that were saved.
    EXPECT_EQ(dir.read("rfid.conf"),
              "{\n    \"list\": [\n        \"ok\uFFFD\"\n    ],\n    \"uid\uFFFD\": \"04\uFFFD\"\n}");
    json loaded;
    EXPECT_EQ(stl::parser::JSON_load(path, loaded), JSONError::Ok);
    EXPECT_EQ(loaded, (json{{"uid\uFFFD", "04\uFFFD"}, {"list", {"ok\uFFFD"}}}));
}

TEST(JSONDump, WritesEveryValueAndReplacesWhatIsNotUtf8)
{
    // An indent of -1 writes compact text, and a positive one writes that many spaces per level;
    // keys come out sorted either way.
    const struct {
        json value;
        stl::Int32T indent;
        std::string text;
    } cases[] = {
        {json{{"b", {1, 2.5, nullptr}}, {"a", "x"}}, -1, R"({"a":"x","b":[1,2.5,null]})"},
        {json{{"a", true}}, 2, "{\n  \"a\": true\n}"},
        {json("Zo\xc3\xab"), -1, "\"Zo\xc3\xab\""},
        {json(std::string("\xff\x80tok\xf0\x9f")), -1, "\"\uFFFD\uFFFDtok\uFFFD\""},
        {json{{std::string("k\xc0"), 1}}, -1, "{\"k\uFFFD\":1}"},
        {json(std::numeric_limits<double>::quiet_NaN()), -1, "null"},
    };
    for (const auto& c : cases) {
        std::string text;
        // JSON_dump must not throw, though nlohmann's dump does by default on invalid UTF-8. The
        // two leading bad bytes become two U+FFFD and the cut sequence at the end one. NaN, which
        // JSON cannot hold, is written as null.
        EXPECT_NO_THROW(text = stl::parser::JSON_dump(c.value, c.indent));
        EXPECT_EQ(text, c.text);
    }
}

// Runs a save in a child whose files may not grow beyond `limit` bytes, so a
// write is cut short exactly as on a full disk. The child's exit status is
// the save's result.
JSONError saveWithFileSizeLimit(const std::string& path, const json& value, rlim_t limit)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ignored, so a write past the limit fails with an error instead of the signal ending the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit alike.
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        // _exit leaves at once, running no atexit handlers or static destructors in the child. The
        // JSONError travels as the exit status, so its value must fit in 0 to 255.
        _exit(static_cast<int>(stl::parser::JSON_save(path, value)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails here, and the value returned is then not the save's.
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<JSONError>(WEXITSTATUS(status));
}

TEST(JSONSave, WriteCutShortLosesNothing)
{
    const std::string previous = R"({"cards": ["0001"]})";
    const std::string current = R"({"cards": ["0001", "0002", "0003"]})";
    // Fifty 20-character entries make the new text far longer than either cap.
    const json next = {{"cards", std::vector<std::string>(50, "00000000000000000000")}};
    struct Case {
        const char* what;
        // The child's file size cap in bytes. current.size() + 10 lets the copy of the current
        // file into the backup but not the new text; current.size() - 5 stops even that copy.
        rlim_t limit;
        const std::string& backupAfter;
    };
    const Case cases[] = {
        // The backup copy fits, the new text does not.
        {"file write cut short", current.size() + 10, current},
        // Not even the copy of the current file fits: the old backup stays.
        {"backup write cut short", current.size() - 5, previous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        dir.write("rfid.conf", current);
        dir.write("rfid.conf.backup", previous);
        const std::string path = dir.file("rfid.conf");
        rigs::StdoutCapture quiet;

        EXPECT_EQ(saveWithFileSizeLimit(path, next, c.limit), JSONError::WriteError);
        // Wherever the write was cut, the file keeps its text and still loads from itself, not
        // from the backup.
        EXPECT_EQ(dir.read("rfid.conf"), current);
        EXPECT_EQ(dir.read("rfid.conf.backup"), c.backupAfter);
        EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});

        json loaded;
        JSONSourceE source = JSONSourceE::None;
        EXPECT_EQ(stl::parser::JSON_load(path, loaded, &source), JSONError::Ok);
        EXPECT_EQ(source, JSONSourceE::File);
        EXPECT_EQ(loaded, json::parse(current));
    }
}

TEST(JSONSave, SavesOfOneFileFromManyThreadsNeverMeet)
{
    rigs::TempDir dir;
    const std::string path = dir.file("device.conf");
    constexpr int kWriters = 4;
    constexpr int kSaves = 60;
    // Large enough that a save takes several writes' time.
    const std::string padding(20000, 'p');
    const auto value = [&](int writer, int save) { return json{{"writer", writer}, {"save", save}, {"pad", padding}}; };
    // A first save, so no load below has to fall back.
    ASSERT_EQ(stl::parser::JSON_save(path, value(-1, 0)), JSONError::Ok);

    std::atomic<int> failedSaves{0};
    std::atomic<int> badLoads{0};
    std::atomic<bool> done{false};
    rigs::captureStdout([&] {
        // A load that fails, falls back to the backup or returns cut padding counts as bad, so a
        // save seen half done shows up here.
        std::thread reader([&] {
            while (!done.load()) {
                json loaded;
                JSONSourceE source = JSONSourceE::None;
                if (stl::parser::JSON_load(path, loaded, &source) != JSONError::Ok || source != JSONSourceE::File ||
                    loaded.value("pad", "") != padding) {
                    ++badLoads;
                }
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // w is captured by value, so each thread keeps its own writer number. A capture by
            // reference would read w after the loop had moved on.
            writers.emplace_back([&, w] {
                for (int i = 1; i <= kSaves; ++i) {
                    if (stl::parser::JSON_save(path, value(w, i)) != JSONError::Ok) {
                        ++failedSaves;
                    }
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        // Set only after every writer has joined, so the reader keeps loading throughout all the
        // saves.
        done = true;
        reader.join();
    });
    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(badLoads.load(), 0);
    json file;
    json backup;
    ASSERT_EQ(stl::parser::JSON_load_internal(path, file), JSONError::Ok);
    ASSERT_EQ(stl::parser::JSON_load_internal(stl::parser::JSON_backupPath(path), backup), JSONError::Ok);
    // Some writer's last save, and a save before it.
    EXPECT_EQ(file["save"], kSaves);
    // Which save the backup holds depends on the threads' order, so only its padding is checked.
    EXPECT_EQ(backup["pad"], padding);
    EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
}

TEST(JSONSave, RemovesWhatKilledSavesLeftButNotAFileASaveStillHolds)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    // Left by killed saves: this version's names and the one fixed name of
    // earlier versions, for the file and for its backup.
    for (const char* name : {"evse.conf.tmp", "evse.conf.tmp.4242.7", "evse.conf.tmp.1.1", "evse.conf.backup.tmp.9.3"}) {
        // Half-written JSON, as a cut save leaves it.
        dir.write(name, "{\"cut\": ");
    }
    // Not a save's: other files and names that only look alike.
    for (const char* name : {"other.conf.tmp.4242.7", "evse.conf.tmpl", "evse.conf.tmp-notes"}) {
        dir.write(name, "x");
    }
    // A save of another process still writing: it holds its file's lock.
    dir.write("evse.conf.tmp.77.1", "{");
    // flock locks belong to the open file description, so the save's own open of this file finds
    // it locked even in the same process.
    const int held = ::open(dir.file("evse.conf.tmp.77.1").c_str(), O_RDONLY);
    ASSERT_NE(held, -1);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    dir.write("evse.conf", "{\"a\": 1}");
    ASSERT_EQ(stl::parser::JSON_save(dir.file("evse.conf"), json{{"a", 2}}), JSONError::Ok);
    ::close(held);

    // Closing the descriptor above dropped the lock. Left are the held file and the three names
    // that are no temporary file of this file.
    std::vector<std::string> left = temporaryFiles(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"evse.conf.tmp-notes", "evse.conf.tmp.77.1", "evse.conf.tmpl",
                                              "other.conf.tmp.4242.7"}));
    // The save went on past the held file: the old file became the backup.
    EXPECT_EQ(dir.read("evse.conf.backup"), "{\"a\": 1}");
    // Once its holder is gone, the next save clears it as well.
    ASSERT_EQ(stl::parser::JSON_save(dir.file("evse.conf"), json{{"a", 3}}), JSONError::Ok);
    EXPECT_FALSE(dir.exists("evse.conf.tmp.77.1"));
}

TEST(JSONSave, AProcessKilledWhileSavingLeavesALoadableFileAndNoTemporaryFile)
{
    rigs::TempDir dir;
    const std::string path = dir.file("rfid.conf");
    // Two thousand entries make each save long, so the kill is likely to land inside one.
    const json value = {{"cards", std::vector<std::string>(2000, "0123456789ABCDEF")}};
    rigs::StdoutCapture quiet;
    ASSERT_EQ(stl::parser::JSON_save(path, value), JSONError::Ok);
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child saves until it is killed and never returns to the test code.
            for (;;) {
                stl::parser::JSON_save(path, value);
            }
        }
        // A negative pid means the fork failed.
        ASSERT_GT(pid, 0);
        // Lets the child get into its saves; where the kill lands varies.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        json loaded;
        JSONSourceE source = JSONSourceE::None;
        // After each kill the file itself loads with the full value; the backup is never needed.
        EXPECT_EQ(stl::parser::JSON_load(path, loaded, &source), JSONError::Ok);
        EXPECT_EQ(source, JSONSourceE::File);
        EXPECT_EQ(loaded, value);
        // This save removes what the killed one left, so no temporary file remains.
        ASSERT_EQ(stl::parser::JSON_save(path, value), JSONError::Ok);
        EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{}) << "round " << round;
    }
}

TEST(JSONSave, AFileThatDidNotLoadIsKeptBesideItNeverAsTheBackup)
{
    const std::string older = R"({"a": 0})";
    const std::string good = R"({"a": 1})";
    struct Case {
        const char* what;
        Content file;
        // Between placing the files and the save: loads, marks, and so on.
        std::function<void(const std::string& path)> before;
        JSONError result;
        Content fileKept;   // "<path>.invalid" afterwards
        Content backupKept; // "<path>.backup.invalid" afterwards
        Content backupAfter;
    };
    // A load whose result is ignored; as the refused-then-loaded case shows, a later load clears
    // an earlier mark.
    const auto load = [](const std::string& path) {
        json ignored;
        stl::parser::JSON_load(path, ignored);
    };
    // A load followed by JSON_markInvalid, after which the next save keeps the file as a copy even
    // though it parsed.
    const auto refuse = [load](const std::string& path) {
        load(path);
        stl::parser::JSON_markInvalid(path);
    };
    // A good file becomes the backup. A file that did not load, unparsable or marked, is kept as
    // led.conf.invalid, and the old backup stays. A file never loaded is still judged by the save
    // itself. A fresh load or a rewritten file clears the mark, and an empty file is neither kept
    // nor made the backup.
    const Case cases[] = {
        {"good file", good, load, JSONError::Ok, std::nullopt, std::nullopt, good},
        {"not JSON", std::string("{\"a\": 1,}"), load, JSONError::Ok, std::string("{\"a\": 1,}"), std::nullopt,
         older},
        {"not JSON, never loaded", std::string("[1"), [](const std::string&) {}, JSONError::Ok, std::string("[1"),
         std::nullopt, older},
        {"refused by its loader", good, refuse, JSONError::Ok, good, std::nullopt, older},
        {"refused, then loaded again", good, [refuse, load](const std::string& path) { refuse(path); load(path); },
         JSONError::Ok, std::nullopt, std::nullopt, good},
        {"refused, then written anew", good,
         [refuse](const std::string& path) {
             refuse(path);
             std::filesystem::remove(path);
             std::ofstream(path) << R"({"a": 5})";
         },
         JSONError::Ok, std::nullopt, std::nullopt, std::string(R"({"a": 5})")},
        {"empty: nothing to keep", std::string(), load, JSONError::Ok, std::nullopt, std::nullopt, older},
        // The copy the loader refused was the backup: the file that did not
        // load is kept, and the backup stays until a good file replaces it.
        {"backup refused", std::string("nope"), refuse, JSONError::Ok, std::string("nope"), std::nullopt, older},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        place(dir, "led.conf", c.file);
        // Every case starts with a good backup, so backupAfter shows whether the save replaced it.
        dir.write("led.conf.backup", older);
        const std::string path = dir.file("led.conf");
        std::vector<std::string> lines;
        JSONError result = JSONError::Ok;
        {
            rigs::StdoutCapture capture;
            c.before(path);
            // The lines of the step before are dropped, so only the save's are checked.
            capture.take();
            result = stl::parser::JSON_save(path, json{{"a", 2}});
            lines = linesOf(capture);
        }
        EXPECT_EQ(result, c.result);
        const std::string kept = "[Warning] Config \"" + path + "\" did not load, kept as \"" + path + ".invalid\"";
        EXPECT_EQ(hasLine(lines, kept), c.fileKept.has_value()) << kept;
        // The copy is read whenever one is expected or one exists anyway, so an unexpected copy
        // fails against (none).
        if (std::filesystem::is_regular_file(path + ".invalid") || c.fileKept) {
            EXPECT_EQ(dir.read("led.conf.invalid"), c.fileKept.value_or("(none)"));
        }
        EXPECT_EQ(dir.exists("led.conf.backup.invalid"), c.backupKept.has_value());
        EXPECT_EQ(dir.read("led.conf.backup"), c.backupAfter.value_or(""));
        if (result == JSONError::Ok) {
            EXPECT_EQ(json::parse(dir.read("led.conf")), (json{{"a", 2}}));
        } else {
            EXPECT_EQ(dir.read("led.conf"), c.file.value_or("")) << "left as it was";
        }
    }
}

TEST(JSONSave, ABackupThatDidNotLoadIsKeptBeforeAGoodFileReplacesIt)
{
    rigs::TempDir dir;
    rigs::StdoutCapture quiet;
    const std::string path = dir.file("evse.conf");
    dir.write("evse.conf.backup", "[1, 2");
    json value;
    // There is only a corrupt backup, and the load answers DoesNotExist, the file's failure.
    ASSERT_EQ(stl::parser::JSON_load(path, value), JSONError::DoesNotExist);
    ASSERT_EQ(stl::parser::JSON_save(path, json{{"a", 1}}), JSONError::Ok);
    EXPECT_FALSE(dir.exists("evse.conf.backup.invalid")) << "no file yet: the backup is not touched";
    // Now a good file exists, so the corrupt backup is kept as .backup.invalid before that file
    // replaces it.
    ASSERT_EQ(stl::parser::JSON_save(path, json{{"a", 2}}), JSONError::Ok);
    EXPECT_EQ(dir.read("evse.conf.backup.invalid"), "[1, 2");
    EXPECT_EQ(json::parse(dir.read("evse.conf.backup")), (json{{"a", 1}}));
    // Kept once: the good backup is replaced as usual from then on.
    std::filesystem::remove(dir.file("evse.conf.backup.invalid"));
    ASSERT_EQ(stl::parser::JSON_save(path, json{{"a", 3}}), JSONError::Ok);
    EXPECT_FALSE(dir.exists("evse.conf.backup.invalid"));
}

// Every entry of a directory with what it is: a file's content, "<dir>",
// or "-> <target>" for a symbolic link.
std::map<std::string, std::string> entries(const rigs::TempDir& dir)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // Links are checked first: is_directory follows them, and a link to nowhere could not be
        // read as a file.
        if (entry.is_symlink()) {
            found[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            found[name] = "<dir>";
        } else {
            found[name] = dir.read(name);
        }
    }
    return found;
}

// Saves over a file that does not load; the Warning lines of the save.
std::vector<std::string> saveOverInvalid(const rigs::TempDir& dir, const std::string& text, JSONError& result)
{
    dir.write("led.conf", text);
    std::vector<std::string> warnings;
    {
        rigs::StdoutCapture capture;
        result = stl::parser::JSON_save(dir.file("led.conf"), json{{"a", 2}});
        for (const std::string& line : linesOf(capture)) {
            // rfind at position 0 is a starts-with test.
            if (line.rfind("[Warning]", 0) == 0) {
                warnings.push_back(line);
            }
        }
    }
    return warnings;
}

// The Warning a save logs when it keeps led.conf under the given copy's name.
std::string keptLine(const rigs::TempDir& dir, const std::string& copy)
{
    return "[Warning] Config \"" + dir.file("led.conf") + "\" did not load, kept as \"" + dir.file(copy) + "\"";
}

// The Warning a save logs when the bound makes it remove the given copy.
std::string removedLine(const rigs::TempDir& dir, const std::string& copy)
{
    return "[Warning] Config \"" + dir.file("led.conf") + "\" keeps at most " +
           std::to_string(stl::parser::JSON_INVALID_COPY_MAX) + " copies, the oldest \"" + dir.file(copy) +
           "\" removed";
}

// A copy named as given, dated `age` seconds before now (after now when
// negative), holding its own name.
void writeDated(const rigs::TempDir& dir, const std::string& name, long age)
{
    dir.write(name, name);
    // Both access and modification time are set, in whole seconds.
    struct timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const struct timespec times[2] = {{now.tv_sec - static_cast<time_t>(age), 0},
                                      {now.tv_sec - static_cast<time_t>(age), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
}

// The first copy and the copies of these numbers, each dated `age` seconds
// before now, with `step` more for each one further left.
void writeCopies(const rigs::TempDir& dir, const std::vector<const char*>& numbers, long age, long step)
{
    // The plain first copy is one step older than the leftmost number. With nine numbers, age 100
    // and step 100, it is 1100 seconds old, the leftmost numbered copy 1000 and the rightmost 200.
    writeDated(dir, "led.conf.invalid", age + step * static_cast<long>(numbers.size() + 1));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        writeDated(dir, std::string("led.conf.invalid.") + numbers[i],
                   age + step * static_cast<long>(numbers.size() - i));
    }
}

// Whatever already stands beside the file under a copy's name, an earlier
// build's one copy above all, is never written over: the new copy takes the
// number after the highest, so the newest always has the highest until a
// copy of the highest number stands there. Past the bound the oldest
// numbered copy goes, by the copies' dates and not their numbers.
TEST(JSONSave, AFileThatDidNotLoadIsKeptInACopyOfItsOwnNeverOverAnother)
{
    struct Case {
        const char* what;
        std::function<void(const rigs::TempDir&)> before;
        const char* copy;              // where the file that did not load goes
        const char* removed = nullptr; // the copy the bound then removes
    };
    // A directory or a link to nowhere in the first copy's place still takes its name, so the copy
    // goes to .2. Next after the highest: .7 gives .8, and .999999999 gives .1000000000. Past the
    // bound, a copy dated after now goes before older ones, and in the one-date case .3 goes.
    // Names with leading zeros, signs, twenty digits or other endings are no copy and are ignored.
    const Case cases[] = {
        {"nothing yet", [](const rigs::TempDir&) {}, "led.conf.invalid"},
        {"an earlier build's copy", [](const rigs::TempDir& dir) { dir.write("led.conf.invalid", "cards 101-150"); },
         "led.conf.invalid.2"},
        {"a directory in the first copy's place",
         [](const rigs::TempDir& dir) { std::filesystem::create_directory(dir.file("led.conf.invalid")); },
         "led.conf.invalid.2"},
        {"a link to nowhere in the first copy's place",
         [](const rigs::TempDir& dir) { std::filesystem::create_symlink("gone", dir.file("led.conf.invalid")); },
         "led.conf.invalid.2"},
        {"copies removed by hand in between",
         [](const rigs::TempDir& dir) {
             dir.write("led.conf.invalid", "1");
             dir.write("led.conf.invalid.7", "7");
         },
         "led.conf.invalid.8"},
        {"the first removed by hand", [](const rigs::TempDir& dir) { dir.write("led.conf.invalid.3", "3"); },
         "led.conf.invalid.4"},
        {"a copy of many digits", [](const rigs::TempDir& dir) { dir.write("led.conf.invalid.999999999", "9"); },
         "led.conf.invalid.1000000000"},
        // Put there by hand: the next copy takes the lowest free number.
        {"a copy of the highest number",
         [](const rigs::TempDir& dir) {
             dir.write("led.conf.invalid.9999999999999999999", "9");
             dir.write("led.conf.invalid.2", "2");
         },
         "led.conf.invalid.3"},
        {"past the bound after a copy of the highest number",
         [](const rigs::TempDir& dir) {
             writeCopies(dir, {"9999999999999999999", "2", "3", "4", "5", "6", "7", "8", "9"}, 100, 100);
         },
         "led.conf.invalid.10", "led.conf.invalid.9999999999999999999"},
        // The lowest free numbers go to the newest copies: the older ones
        // above them are the ones to go.
        {"past the bound with numbers given again",
         [](const rigs::TempDir& dir) {
             writeCopies(dir, {"4", "5", "6", "7", "8", "9", "10", "9999999999999999999", "2"}, 100, 100);
         },
         "led.conf.invalid.3", "led.conf.invalid.4"},
        {"past the bound with a copy dated after now, written before the clock went back",
         [](const rigs::TempDir& dir) {
             writeCopies(dir, {"2", "3", "4", "5", "6", "7", "8", "9"}, 100, 100);
             writeDated(dir, "led.conf.invalid.10", -86400);
         },
         "led.conf.invalid.11", "led.conf.invalid.10"},
        {"past the bound with copies of one date",
         [](const rigs::TempDir& dir) {
             writeCopies(dir, {"9999999999999999999", "10", "9", "8", "7", "6", "5", "4", "3"}, 100, 0);
         },
         "led.conf.invalid.2", "led.conf.invalid.3"},
        {"names that are no copy",
         [](const rigs::TempDir& dir) {
             for (const char* name : {"led.conf.invalid.02", "led.conf.invalid.x", "led.conf.invalid.-4",
                                      "led.conf.invalid.12345678901234567890", "led.conf.invalidity", "led.conf.invalid.",
                                      "led.conf.backup.invalid.5"}) {
                 dir.write(name, name);
             }
         },
         "led.conf.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        c.before(dir);
        // The directory as it was. The save may only add the copy, rewrite led.conf and remove the
        // one copy the bound names, so any other difference fails.
        std::map<std::string, std::string> expected = entries(dir);
        JSONError result = JSONError::Ok;
        const std::vector<std::string> warnings = saveOverInvalid(dir, "{\"cards\": [", result);
        ASSERT_EQ(result, JSONError::Ok);
        std::vector<std::string> lines{keptLine(dir, c.copy)};
        if (c.removed != nullptr) {
            lines.push_back(removedLine(dir, c.removed));
            expected.erase(c.removed);
        }
        EXPECT_EQ(warnings, lines);
        // saveOverInvalid wrote this text as led.conf, and the copy must now hold it.
        expected[c.copy] = "{\"cards\": [";
        expected["led.conf"] = dir.read("led.conf");
        EXPECT_EQ(entries(dir), expected);
        EXPECT_EQ(json::parse(dir.read("led.conf")), (json{{"a", 2}}));
    }

    // A copy of more digits than the last counts against the bound as well.
    rigs::TempDir dir;
    dir.write("led.conf.invalid.999999999", "9");
    JSONError result = JSONError::WriteError;
    (void)saveOverInvalid(dir, "[", result);
    ASSERT_EQ(result, JSONError::Ok);
    // The new copy's nine-digit neighbour is listed with it, so both count toward the bound.
    EXPECT_EQ(stl::parser::JSON_invalidCopies(dir.file("led.conf")),
              (std::vector<std::filesystem::path>{dir.file("led.conf.invalid.999999999"),
                                                   dir.file("led.conf.invalid.1000000000")}));
}

// Past the bound the newest copy is still kept and the save goes on; the
// oldest numbered copy goes, in a Warning of its own, and the first copy,
// perhaps all that is left of an earlier build's, stays.
TEST(JSONSave, PastTheBoundTheOldestNumberedCopyGivesWayToTheNewest)
{
    rigs::TempDir dir;
    const std::string path = dir.file("led.conf");
    // Not JSON, and holding its round's number, so each copy shows which save made it.
    const auto text = [](stl::SizeT number) { return "[" + std::to_string(number); };
    for (stl::SizeT number = 1; number <= stl::parser::JSON_INVALID_COPY_MAX + 2; ++number) {
        SCOPED_TRACE(number);
        JSONError result = JSONError::WriteError;
        const std::vector<std::string> warnings = saveOverInvalid(dir, text(number), result);
        EXPECT_EQ(result, JSONError::Ok);
        // Round 1 keeps the plain .invalid, and round n the copy .n.
        const std::string copy = "led.conf.invalid" + (number == 1 ? std::string() : "." + std::to_string(number));
        std::vector<std::string> expected{keptLine(dir, copy)};
        // From the first round past the bound, the oldest numbered copy goes: .2 in that round, .3
        // in the next. Left are the plain copy and .4 up to the last round's number.
        if (number > stl::parser::JSON_INVALID_COPY_MAX) {
            expected.push_back(removedLine(
                dir, "led.conf.invalid." + std::to_string(number + 1 - stl::parser::JSON_INVALID_COPY_MAX)));
        }
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(dir.read(copy), text(number));
    }
    std::vector<std::filesystem::path> expected{dir.file("led.conf.invalid")};
    for (stl::SizeT number = 4; number <= stl::parser::JSON_INVALID_COPY_MAX + 2; ++number) {
        expected.push_back(dir.file("led.conf.invalid." + std::to_string(number)));
    }
    EXPECT_EQ(stl::parser::JSON_invalidCopies(path), expected);
    // The plain first copy still holds round 1's text; the bound never removes it.
    EXPECT_EQ(dir.read("led.conf.invalid"), text(1));
    EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});

    // A load that finds the file and every copy there is not held up by them.
    json loaded;
    EXPECT_EQ(stl::parser::JSON_load(path, loaded), JSONError::Ok);
    EXPECT_EQ(loaded, (json{{"a", 2}}));
}

// A copy that cannot be written (a full disk) stops the save before it
// changes anything: the file stays, and no earlier copy makes room for it.
TEST(JSONSave, ACopyThatCannotBeWrittenChangesNothing)
{
    rigs::TempDir dir;
    const std::string path = dir.file("led.conf");
    JSONError result = JSONError::Ok;
    // Fills the copies to the bound, so the next kept copy would need one removed.
    for (stl::SizeT number = 1; number <= stl::parser::JSON_INVALID_COPY_MAX; ++number) {
        saveOverInvalid(dir, "[" + std::to_string(number), result);
        ASSERT_EQ(result, JSONError::Ok);
    }
    // 201 bytes that do not parse, more than the 100-byte cap lets the copy write.
    const std::string file = "[" + std::string(200, ' ');
    dir.write("led.conf", file);
    const std::map<std::string, std::string> before = entries(dir);
    {
        rigs::StdoutCapture quiet;
        EXPECT_EQ(saveWithFileSizeLimit(path, json{{"a", 3}}, 100), JSONError::WriteError);
    }
    // Nothing changed: no copy removed, no copy added, led.conf untouched.
    EXPECT_EQ(entries(dir), before);
}

// Runs `body` in a child that a hang cannot hold for ever; its exit status,
// or -1 when it had to be stopped.
int bounded(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    // The alarm's SIGALRM ends the child by default, so WIFEXITED is false and -1 comes back.
    if (pid == 0) {
        ::alarm(10);
        // The child's stdout goes to /dev/null, keeping its log out of the parent's output.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        // The exit status keeps only the low 8 bits of body's result.
        _exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JSONFiles, WhatIsNoRegularFileIsNeitherWaitedOnNorReplaced)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // Opening a FIFO for reading blocks until a writer opens it, so a hang would show as -1
    // through the child's alarm.
    const Case cases[] = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rigs::TempDir dir;
        const std::string path = dir.file("button.conf");
        dir.write("button.conf.backup", R"({"b": 1})");
        c.make(path);
        // In place of the file: the load takes the backup, a save fails.
        EXPECT_EQ(bounded([&] {
                      json value;
                      JSONSourceE source = JSONSourceE::None;
                      const bool fellBack = stl::parser::JSON_load(path, value, &source) == JSONError::Ok &&
                                            source == JSONSourceE::Backup && value == json{{"b", 1}};
                      // 100 marks a load that did not fall back, so the comparison with NoAccess
                      // fails.
                      return fellBack ? static_cast<int>(stl::parser::JSON_save(path, json{{"b", 2}})) : 100;
                  }),
                  static_cast<int>(JSONError::NoAccess));
        // The special file stays, the backup keeps its text, and no copy of the special file is
        // made.
        EXPECT_FALSE(std::filesystem::is_regular_file(path));
        EXPECT_EQ(dir.read("button.conf.backup"), R"({"b": 1})");
        EXPECT_FALSE(dir.exists("button.conf.invalid"));

        // In place of the backup: the save of a good file fails and changes nothing.
        std::filesystem::remove(dir.file("button.conf.backup"));
        std::filesystem::remove(path);
        dir.write("button.conf", R"({"b": 3})");
        c.make(dir.file("button.conf.backup"));
        EXPECT_EQ(bounded([&] { return static_cast<int>(stl::parser::JSON_save(path, json{{"b", 4}})); }),
                  static_cast<int>(JSONError::NoAccess));
        EXPECT_EQ(dir.read("button.conf"), R"({"b": 3})");
    }
}

// Exposes the descriptor through fd(), so the test can read its status flags.
class Descriptor : public stl::stream::FStream {
public:
    int descriptor() const { return fd(); }
};

TEST(FStreamRegular, OpensOnlyARegularFileAndNeverWaits)
{
    rigs::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("dir"));
    dir.write("file", "1234");
    using namespace stl::stream;
    struct Case {
        std::string path;
        FileFlagsT flags;
        bool opens;
        std::string line; // the open's line after the prefix
    };
    // A FIFO is refused as not a regular file when read, and gets the stream's not-open line when
    // written. A directory is refused like the FIFO. The existing file and the new one both open.
    const Case cases[] = {
        {fifo, FF_R, false, "[Error] File \"" + fifo + "\" is not a regular file."},
        {fifo, FF_W | FF_Trunc | FF_Create, false, "[Error] File \"" + fifo + "\" not open. Error 6"},
        {dir.file("dir"), FF_R, false, "[Error] File \"" + dir.file("dir") + "\" is not a regular file."},
        {dir.file("file"), FF_R, true, "[Info] File open with following flags: 0[2]"},
        {dir.file("new"), FF_W | FF_Create, true, "[Info] File open with following flags: 65[132]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // 1: opened as expected with the expected line; 0: not; -1: it hung.
        EXPECT_EQ(bounded([&] {
                      rigs::StdoutCapture capture;
                      Descriptor file;
                      const bool open = file.openRegular(c.path, c.flags);
                      // The descriptor keeps the flags asked for: no
                      // non-blocking mode is left behind.
                      const bool blocking = !open || (::fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK) == 0;
                      const std::vector<std::string> lines = linesOf(capture);
                      // Exactly one line per open, compared after the fstream.cpp prefix.
                      return open == c.opens && blocking && lines.size() == 1 &&
                                     rigs::afterPrefix(lines[0], "fstream.cpp") == c.line
                                 ? 1
                                 : 0;
                  }),
                  1);
    }
    // Opening the file for reading left its content as it was.
    EXPECT_EQ(dir.read("file"), "1234");
}

TEST(JSONNumber, WholeNumbersInTheFieldsRangeAndNothingElse)
{
    struct Case {
        const char* text;
        stl::Int64T lowest;
        stl::UInt64T highest;
        std::optional<stl::UInt64T> bits; // nullopt: refused
    };
    const stl::UInt64T u64 = std::numeric_limits<stl::UInt64T>::max();
    const stl::Int64T i64 = std::numeric_limits<stl::Int64T>::min();
    // Any JSON number equal to a whole value within [lowest, highest] is taken: 1000.0 and 1e3
    // give 1000, and -0.0 gives 0. A negative value comes back as its two's-complement bits, so -1
    // gives all ones. 1.8446744073709552e19 is refused though it looks like the highest UInt64,
    // because as a double it is 2^64, one past. Strings, booleans, null and arrays throw
    // json::exception.
    const Case cases[] = {
        {"1000", 0, 4294967295u, 1000u},
        {"1000.0", 0, 4294967295u, 1000u},
        {"1e3", 0, 4294967295u, 1000u},
        {"-0.0", 0, 255, 0u},
        {"255", 0, 255, 255u},
        {"256", 0, 255, std::nullopt},
        {"-1", 0, 4294967295u, std::nullopt},
        {"-1.0", 0, 4294967295u, std::nullopt},
        {"2.5", 0, 4294967295u, std::nullopt},
        {"4294967296", 0, 4294967295u, std::nullopt},
        {"1e300", 0, u64, std::nullopt},
        {"18446744073709551615", 0, u64, u64},
        {"1.8446744073709552e19", 0, u64, std::nullopt},
        {"-1", i64, 9223372036854775807u, u64},
        {"-9223372036854775808", i64, 9223372036854775807u, 9223372036854775808u},
        {"-9.223372036854775808e18", i64, 9223372036854775807u, 9223372036854775808u},
        {"9223372036854775808", i64, 9223372036854775807u, std::nullopt},
        {"-5", -4, 4, std::nullopt},
        {"\"7\"", 0, 255, std::nullopt},
        {"true", 0, 255, std::nullopt},
        {"null", 0, 255, std::nullopt},
        {"[1]", 0, 255, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json value = json::parse(c.text);
        if (c.bits) {
            EXPECT_EQ(stl::parser::JSON_wholeBits(value, c.lowest, c.highest), *c.bits);
        } else {
            EXPECT_THROW(stl::parser::JSON_wholeBits(value, c.lowest, c.highest), json::exception);
        }
    }
    // In the width of a field, and as an enumeration of it.
    enum class Signed : stl::Int32T { A = 1 };
    // JSON_wholeNumber returns the value in the field's type. JSON_enumNumber takes 4294967295 as
    // Int32 bits, giving -1, yet refuses -1 itself.
    EXPECT_EQ(stl::parser::JSON_wholeNumber<stl::UInt16T>(json(65535.0)), 65535u);
    EXPECT_EQ(stl::parser::JSON_wholeNumber<stl::Int64T>(json(-3)), -3);
    EXPECT_EQ(static_cast<stl::Int32T>(stl::parser::JSON_enumNumber<Signed>(json(4294967295u))), -1);
    EXPECT_THROW(stl::parser::JSON_enumNumber<Signed>(json(-1)), json::exception);
}

} // namespace
