// The charging report ring file and its counter file with arbitrary
// contents: a record goes to the slot the counter file itself names; when
// that file is missing, does not load or holds no usable counter (its backup
// does not count: it is a save behind), to the slot after the ring's newest
// record, the one with the latest stamp (of records stamped alike, the last
// of their run, which may go on over the ring's end), slot 0 for a ring
// without records. The record stays inside its slot with its fields on its
// line, leaves the other slots alone, and the counter file then names the
// next slot with the previous good counter file (one with a usable counter)
// as its backup.
#include "vesk/vesk_report_writer.h"

#include "parsers/json.h"
#include "stl/string.h"

#include "fuzz_files.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using nlohmann::json;
using vesk::ReportWriter;
using AuthE = vesk::hardware::evse::EVSEAuthorizedByE;
using fuzz::Content;
using fuzz::loads;
using fuzz::place;
using fuzz::read;

constexpr std::uint64_t kSlot = ReportWriter::SLOT_SIZE;
constexpr std::uint64_t kFileSize = ReportWriter::FILE_SIZE;
const std::string kRing = "charging_report.db";
const std::string kCounter = "charging_report_config.json";
const std::string kCounterBackup = kCounter + ".backup";

std::string readAt(const std::string& name, std::uint64_t offset, std::uint64_t size)
{
    std::ifstream file(name, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.read(&bytes[0], static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// The UTC milliseconds of a record's opening "[...:<ms>]\t".
std::optional<std::int64_t> stampOf(std::string_view slot)
{
    const std::size_t close = slot.find(']');
    if (slot.empty() || slot[0] != '[' || close == std::string_view::npos || close + 1 >= slot.size() ||
        slot[close + 1] != '\t') {
        return std::nullopt;
    }
    const std::string_view stamp = slot.substr(1, close - 1);
    const std::size_t colon = stamp.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const char* const first = stamp.data() + colon + 1;
    const char* const last = stamp.data() + stamp.size();
    std::int64_t value = 0;
    const std::from_chars_result read = std::from_chars(first, last, value);
    if (first == last || *first == '+' || read.ec != std::errc() || read.ptr != last) {
        return std::nullopt;
    }
    return value;
}

// The ring as the writer reads it, once a short one has been padded.
std::uint64_t slotAfterNewest()
{
    const std::uint64_t count = ReportWriter::SLOT_COUNT;
    // Kept from one input to the next: a new ring's worth of memory for each
    // would cost more than the rest of the input together.
    static std::vector<std::optional<std::int64_t>> stamps(static_cast<std::size_t>(count));
    static std::string ring(static_cast<std::size_t>(kFileSize), '.');
    std::ifstream file(kRing, std::ios::binary);
    file.read(&ring[0], static_cast<std::streamsize>(kFileSize));
    std::fill(ring.begin() + (file.gcount() > 0 ? file.gcount() : 0), ring.end(), '.');
    std::optional<std::int64_t> latest;
    for (std::uint64_t i = 0; i < count; ++i) {
        stamps[i] = stampOf(std::string_view(ring).substr(static_cast<std::size_t>(i * kSlot), kSlot));
        if (stamps[i] && (!latest || *stamps[i] > *latest)) {
            latest = stamps[i];
        }
    }
    if (!latest) {
        return 0;
    }
    std::uint64_t newest = count - 1;
    if (stamps[0] == latest && stamps[count - 1] == latest) {
        newest = 0;
        while (newest + 1 < count && stamps[newest + 1] == latest) {
            ++newest;
        }
    } else {
        while (stamps[newest] != latest) {
            --newest;
        }
    }
    return (newest + 1) % count;
}

// The slot a copy of the counter file names: a whole number within the ring.
std::optional<std::uint64_t> usable(const std::optional<json>& value)
{
    if (!value || !value->is_object() || !value->contains("counter")) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> counter = fuzz::whole((*value)["counter"], 0, fuzz::kU64);
    if (!counter || *counter >= ReportWriter::SLOT_COUNT) {
        return std::nullopt;
    }
    return counter;
}

std::uint64_t expectedCounter(const Content& file)
{
    const std::optional<std::uint64_t> named = usable(loads(file));
    return named ? *named : slotAfterNewest();
}

std::string field(std::string text)
{
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = '?';
        }
    }
    return text;
}

// Sets the ring's size and its first bytes; a missing ring is built anew by
// the writer.
void shapeRing(FuzzedDataProvider& input)
{
    std::error_code error;
    switch (input.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
        std::filesystem::remove(kRing, error);
        return;
    case 1:
        std::filesystem::remove(kRing, error);
        std::ofstream(kRing, std::ios::binary);
        std::filesystem::resize_file(kRing, input.ConsumeIntegralInRange<std::uint64_t>(0, 4 * kSlot), error);
        break;
    case 2:
        std::ofstream(kRing, std::ios::app | std::ios::binary);
        std::filesystem::resize_file(kRing, kFileSize + input.ConsumeIntegralInRange<std::uint64_t>(1, kSlot), error);
        break;
    default:
        if (std::filesystem::file_size(kRing, error) != kFileSize || error) {
            std::ofstream(kRing, std::ios::app | std::ios::binary);
            std::filesystem::resize_file(kRing, kFileSize, error);
        }
        break;
    }
    const std::string head = input.ConsumeRandomLengthString(2 * kSlot);
    std::fstream(kRing, std::ios::in | std::ios::out | std::ios::binary).write(head.data(), head.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzz::WorkDirectory work(2 * kFileSize);
    FuzzedDataProvider input(data, size);
    const int kind = input.ConsumeIntegralInRange<int>(0, 2);
    const std::uint32_t evseId = input.ConsumeIntegral<std::uint32_t>();
    const AuthE authorizedBy = static_cast<AuthE>(input.ConsumeIntegralInRange<std::uint32_t>(1, 6));
    const std::string token = input.ConsumeRandomLengthString(300);
    const std::string card = input.ConsumeRandomLengthString(300);
    const std::uint8_t presence = input.ConsumeIntegral<std::uint8_t>();
    const Content counter = (presence & 1) != 0 ? Content(input.ConsumeRandomLengthString(256)) : std::nullopt;
    const Content backup = (presence & 2) != 0 ? Content(input.ConsumeRandomLengthString(256)) : std::nullopt;
    shapeRing(input);
    place(kCounter, counter);
    place(kCounterBackup, backup);

    std::error_code error;
    const std::uint64_t sizeBefore = std::filesystem::exists(kRing) ? std::filesystem::file_size(kRing, error) : 0;
    const std::uint64_t slot = expectedCounter(counter);
    const std::uint64_t offset = slot * kSlot;
    const bool wholeBefore = sizeBefore >= kFileSize;
    const std::string before = wholeBefore && slot > 0 ? readAt(kRing, offset - kSlot, kSlot) : "";
    const std::string after = wholeBefore && slot + 1 < ReportWriter::SLOT_COUNT ? readAt(kRing, offset + kSlot, kSlot) : "";

    const stl::String tokenText(token.data(), token.size());
    const stl::String cardText(card.data(), card.size());
    std::string fields;
    stl::ErrorE result = stl::ErrorE::UnknownError;
    if (kind == 2) {
        fields = "SYSTEM_UP\t";
        result = ReportWriter::writeDeviceStart();
    } else {
        fields = std::string(kind == 0 ? "START" : "STOP") + "\t" + std::to_string(evseId) + "\t1234.500000\t" +
                 field(token) + "\t" + field(card) + "\t" + std::to_string(static_cast<std::uint32_t>(authorizedBy)) +
                 "\t";
        result = kind == 0 ? ReportWriter::writeChargingStart(evseId, 1234.5f, tokenText, cardText, authorizedBy)
                           : ReportWriter::writeChargingEnd(evseId, 1234.5f, tokenText, cardText, authorizedBy);
    }
    FUZZ_CHECK(result == stl::ErrorE::Ok);

    // The ring is whole; a longer one is left as it was.
    FUZZ_CHECK(std::filesystem::file_size(kRing, error) == (sizeBefore > kFileSize ? sizeBefore : kFileSize));
    // "[<date and time>:<UTC ms>]\t" and the fields, cut to the slot, then
    // the slot's fill and its line feed.
    const std::string record = readAt(kRing, offset, kSlot);
    FUZZ_CHECK(record.size() == kSlot && record[0] == '[' && record[kSlot - 1] == '\n');
    const std::size_t stampEnd = record.find("]\t");
    FUZZ_CHECK(stampEnd != std::string::npos && stampEnd + 2 < kSlot - 1);
    const std::string stamp = record.substr(1, stampEnd - 1);
    const std::size_t colon = stamp.rfind(':');
    FUZZ_CHECK(colon != std::string::npos && colon + 1 < stamp.size() &&
               stamp.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
               stamp.find_first_of("\t\n") == std::string::npos);
    const std::string written = fields.substr(0, kSlot - 1 - (stampEnd + 2));
    FUZZ_CHECK(record.compare(stampEnd + 2, written.size(), written) == 0);
    const std::size_t fill = stampEnd + 2 + written.size();
    FUZZ_CHECK(record.find_first_not_of('.', fill) == kSlot - 1);
    // The neighbours are untouched.
    FUZZ_CHECK(before.empty() || readAt(kRing, offset - kSlot, kSlot) == before);
    FUZZ_CHECK(after.empty() || readAt(kRing, offset + kSlot, kSlot) == after);

    // The counter names the next slot; the backup holds the counter file as
    // it was when that loaded and held a usable counter, else what it held.
    const std::optional<json> saved = loads(read(kCounter));
    FUZZ_CHECK(saved && *saved == (json{{"counter", (slot + 1) % ReportWriter::SLOT_COUNT}}));
    const Content expectedBackup = !counter ? Content(stl::parser::JSON_dump(json{{"counter", slot}}, 4))
                                   : usable(loads(counter)) ? counter
                                                            : backup;
    FUZZ_CHECK(read(kCounterBackup) == expectedBackup);
    return 0;
}
