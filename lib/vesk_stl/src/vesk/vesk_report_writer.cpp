/*
 * Keeps a ring file of fixed-size slots, each a line padded with the empty character, and a JSON
 * counter file naming the slot for the next record. Each public writer passes a record kind and,
 * for sessions, its fields to writeRecord. Under one static lock, writeRecord makes the ring
 * whole, clears the counted slot, writes the record there and then saves the following slot
 * number. When the counter file is missing, unreadable or out of range, the counter is rebuilt by
 * scanning the ring for its highest stamp.
 */
#include "vesk/vesk_report_writer.h"

#include "log/log.h"
#include "parsers/json.h"
#include "parsers/json_number.h"
#include "stl/convert.h"
#include "stl/fstream.h"
#include "stl/time.h"
#include "vesk/vesk_report_ring_position.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk {

stl::Mutex ReportWriter::m_lock;
const char ReportWriter::m_empty = '.';
const char ReportWriter::m_nl = '\n';
const char* const ReportWriter::RING_FILE_PATH = "./charging_report.db";
const char* const ReportWriter::COUNTER_FILE_PATH = "./charging_report_config.json";

namespace {

using stl::stream::FStream;

// A record fills at most the slot less its line feed.
constexpr stl::SizeT kRecordMax = ReportWriter::SLOT_SIZE - 1;
// Blank slots written per call while a ring file is built.
constexpr stl::SizeT kSlotsPerWrite = 100;

const char* const kCounterKey = "counter";
// Slots read at a time when the ring is searched for its newest record.
constexpr stl::SizeT kSlotsPerRead = 100;

stl::UInt64T slotAfter(stl::UInt64T slot)
{
    // Wraps past the ring's last slot: slot SLOT_COUNT - 1 is followed by 0.
    return slot + 1 >= ReportWriter::SLOT_COUNT ? 0 : slot + 1;
}

// The slot after the ring's newest record; `found` tells whether it holds
// any. A ring shorter than whole counts up to its last whole slot.
stl::UInt64T ringNextSlot(bool& found)
{
    RingNewestRecord newest(ReportWriter::SLOT_COUNT);
    std::error_code error;
    if (std::filesystem::is_regular_file(ReportWriter::RING_FILE_PATH, error)) {
        FStream file(ReportWriter::RING_FILE_PATH, stl::stream::FF_R);
        std::string part(static_cast<size_t>(ReportWriter::SLOT_SIZE * kSlotsPerRead), '\0');
        stl::SizeT filled = 0;
        stl::UInt64T slots = 0;
        // Stops after SLOT_COUNT slots, so bytes past the ring are never judged, or at the end of
        // the data.
        while (file.isOpen() && slots < ReportWriter::SLOT_COUNT) {
            const stl::SizeT got =
                file.read(reinterpret_cast<stl::UInt8T*>(&part[static_cast<size_t>(filled)]), part.size() - filled);
            if (got == 0) {
                break;
            }
            filled += got;
            stl::SizeT at = 0;
            for (; at + ReportWriter::SLOT_SIZE <= filled && slots < ReportWriter::SLOT_COUNT;
                 at += ReportWriter::SLOT_SIZE, ++slots) {
                // A slot that fails to parse still takes its place in the count, keeping slot
                // numbers aligned with file positions.
                newest.add(ringRecordStamp(part.data() + at, ReportWriter::SLOT_SIZE));
            }
            // A short read may have ended inside a slot: its start moves up.
            std::memmove(&part[0], part.data() + at, static_cast<size_t>(filled - at));
            filled -= at;
        }
    }
    found = newest.found();
    return newest.nextSlot();
}

// Saves the slot counter: Ok, or WriteError (the file then holds the old one).
stl::ErrorE saveCounter(stl::UInt64T counter)
{
    const stl::parser::JSONError saved =
        stl::parser::JSON_save(ReportWriter::COUNTER_FILE_PATH, nlohmann::json{{kCounterKey, counter}});
    return saved == stl::parser::JSONError::Ok ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

// Writes everything, going on after a short write; false when the system
// stops taking bytes.
bool writeAll(FStream& file, const char* data, stl::SizeT size)
{
    stl::SizeT done = 0;
    while (done < size) {
        const stl::SizeT written = file.write(reinterpret_cast<const stl::UInt8T*>(data + done), size - done);
        if (written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

// Overwrites the slot at the current position with empty characters and a line feed, then returns
// to its start so a record can go over it; true only if both the write and the seek back succeed,
// the seek being tried even after a failed write.
bool blankSlot(FStream& file)
{
    std::string slot(static_cast<size_t>(kRecordMax), ReportWriter::m_empty);
    slot.push_back(ReportWriter::m_nl);
    const stl::SizeT start = file.position();
    const bool written = writeAll(file, slot.data(), slot.size());
    return file.seek(start, FStream::SeekModeE::Beg) && written;
}

// Tabs, carriage returns and line feeds become '?', so a field cannot split the record into extra
// columns or lines.
stl::String fieldText(const stl::String& text)
{
    stl::String field(text);
    field.replace('\t', '?');
    field.replace('\r', '?');
    field.replace('\n', '?');
    return field;
}

// Holds references to the caller's strings, so it must not outlive the writeRecord call it is
// built for.
struct SessionFields {
    stl::UInt32T evseId;
    float energy;
    const stl::String& token;
    const stl::String& rfidUID;
    hardware::evse::EVSEAuthorizedByE authorizedBy;
};

// Builds "[date text:UTC stamp]\tKIND\t" and, for sessions, the EVSE id, energy, token, RFID UID
// and authorizing source, each followed by a tab; ringRecordStamp later reads the stamp after the
// last colon before the bracket.
stl::String composeRecord(const stl::time::DateTime& dateTime, const char* kind, const SessionFields* session)
{
    stl::String record("[");
    record += dateTime.text().c_str();
    record += ":";
    record += stl::string::toString(stl::time::getUTCTimestamp().value());
    record += "]\t";
    record += kind;
    record += "\t";
    if (session != nullptr) {
        record += stl::string::toString(session->evseId);
        record += "\t";
        record += stl::string::toString(session->energy);
        record += "\t";
        record += fieldText(session->token);
        record += "\t";
        record += fieldText(session->rfidUID);
        record += "\t";
        record += stl::string::toString(static_cast<stl::UInt32T>(session->authorizedBy));
        record += "\t";
    }
    // Cut to kRecordMax so the slot's closing line feed, written by blankSlot, is never
    // overwritten.
    if (record.size() > kRecordMax) {
        record.resize(kRecordMax);
    }
    return record;
}

stl::ErrorE writeRecord(const char* kind, const char* logText, const SessionFields* session)
{
    // The one static lock keeps the offset read, slot write and counter save of two writers from
    // interleaving.
    stl::LockGuard<> guard(ReportWriter::m_lock);
    try {
        // A ring that cannot be made whole (a full disk) takes no record: a
        // slot beyond its end would be lost, one within it could not be
        // counted either.
        const stl::ErrorE prepared = ReportWriter::prepare();
        if (prepared != stl::ErrorE::Ok) {
            LOG_AT(Exception) << "Charging report file could not be prepared: " << prepared << stl::endl;
            return prepared;
        }
        const stl::time::DateTime dateTime;
        FStream file;
        if (!file.openRegular(ReportWriter::RING_FILE_PATH, stl::stream::FF_W | stl::stream::FF_Create)) {
            return stl::ErrorE::FileNotOpen;
        }
        // The counter may come from a scan of the ring when its file cannot be used.
        const stl::UInt64T offset = ReportWriter::getOffset();
        LOG_AT(Debug) << logText << offset << stl::endl;
        // The slot is cleared first so no bytes of the record it replaces remain after a shorter
        // new one.
        if (!file.seek(offset, FStream::SeekModeE::Beg) || !blankSlot(file)) {
            LOG_AT(Exception) << "Charging report slot at offset " << offset << " could not be cleared"
                              << stl::endl;
            return stl::ErrorE::WriteError;
        }
        const stl::String record = composeRecord(dateTime, kind, session);
        if (!writeAll(file, record.data(), record.size())) {
            LOG_AT(Exception) << "Charging report record at offset " << offset << " could not be written"
                              << stl::endl;
            return stl::ErrorE::WriteError;
        }
        // A record whose slot stays the next one would be overwritten by the
        // next record: it is taken back and reported as not written.
        if (ReportWriter::incrementCounter(offset) != stl::ErrorE::Ok) {
            LOG_AT(Exception) << "Charging report counter could not be advanced, record at offset " << offset
                              << " withdrawn" << stl::endl;
            if (!file.seek(offset, FStream::SeekModeE::Beg) || !blankSlot(file)) {
                LOG_AT(Exception) << "Charging report slot at offset " << offset << " could not be cleared"
                                  << stl::endl;
            }
            return stl::ErrorE::WriteError;
        }
    } catch (const std::exception& error) {
        LOG_AT(Exception) << error.what() << stl::endl;
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

} // namespace

stl::ErrorE ReportWriter::writeChargingStart(stl::UInt32T evseId, float kWh, const stl::String& token,
                                             const stl::String& rfidUID,
                                             hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    const SessionFields session{evseId, kWh, token, rfidUID, authorizedBy};
    return writeRecord("START", "Saving CHARGING START record at offset ", &session);
}

stl::ErrorE ReportWriter::writeChargingEnd(stl::UInt32T evseId, float kWh, const stl::String& token,
                                           const stl::String& rfidUID,
                                           hardware::evse::EVSEAuthorizedByE authorizedBy)
{
    const SessionFields session{evseId, kWh, token, rfidUID, authorizedBy};
    return writeRecord("STOP", "Saving CHARGING END record at offset ", &session);
}

stl::ErrorE ReportWriter::writeDeviceStart()
{
    return writeRecord("SYSTEM_UP", "Saving SYSTEM UP record at offset ", nullptr);
}

// Makes the ring file at least FILE_SIZE bytes: a new file is filled with blank slots, and a short
// one is padded with empty characters. A size that cannot be read is treated as short.
stl::ErrorE ReportWriter::prepare()
{
    std::error_code error;
    const bool exists = std::filesystem::exists(RING_FILE_PATH, error);
    if (exists) {
        const std::uintmax_t size = std::filesystem::file_size(RING_FILE_PATH, error);
        if (!error && size >= FILE_SIZE) {
            return stl::ErrorE::Ok;
        }
    }
    FStream file;
    // Opened for appending so the existing records are kept and only the missing tail is written.
    if (!file.openRegular(RING_FILE_PATH, stl::stream::FF_W | stl::stream::FF_App | stl::stream::FF_Create)) {
        return stl::ErrorE::FileNotOpen;
    }
    if (!exists) {
        std::string slots;
        for (stl::SizeT i = 0; i < kSlotsPerWrite; ++i) {
            slots.append(static_cast<size_t>(kRecordMax), m_empty);
            slots.push_back(m_nl);
        }
        // Writes whole batches of kSlotsPerWrite slots until at least SLOT_COUNT slots are out.
        for (stl::UInt64T written = 0; written < SLOT_COUNT; written += kSlotsPerWrite) {
            if (!writeAll(file, slots.data(), slots.size())) {
                return stl::ErrorE::WriteError;
            }
        }
        return stl::ErrorE::Ok;
    }
    // A short file is padded with empty characters only, with no line feeds, in pieces of at most
    // kSlotsPerWrite slots' length.
    const std::string padding(static_cast<size_t>(SLOT_SIZE * kSlotsPerWrite), m_empty);
    for (stl::UInt64T have = file.size(); have < FILE_SIZE;) {
        // The last piece is just the remaining bytes, so the file ends at exactly FILE_SIZE.
        const stl::SizeT part = FILE_SIZE - have < padding.size() ? FILE_SIZE - have : padding.size();
        if (!writeAll(file, padding.data(), part)) {
            return stl::ErrorE::WriteError;
        }
        have += part;
    }
    return stl::ErrorE::Ok;
}

// Returns the slot for the next record: the counter file's value when it came from the file itself
// and is below SLOT_COUNT, otherwise the slot after the ring's newest record, or 0 when no slot
// holds a stamped record.
stl::UInt64T ReportWriter::getCounter()
{
    std::error_code error;
    // An exists check that fails with an error does not count as missing, so the counter file is
    // then not rewritten below.
    const bool missing = !std::filesystem::exists(COUNTER_FILE_PATH, error) && !error;
    if (!missing) {
        nlohmann::json json;
        stl::parser::JSONSourceE source = stl::parser::JSONSourceE::None;
        const stl::parser::JSONError loaded = stl::parser::JSON_load(COUNTER_FILE_PATH, json, &source);
        // A load that succeeded from any source other than the file itself falls through to the
        // ring scan without logging.
        if (loaded == stl::parser::JSONError::Ok && source == stl::parser::JSONSourceE::File) {
            // A counter past the ring would put records beyond the file's end.
            const auto found = json.is_object() ? json.find(kCounterKey) : json.end();
            // Starts at SLOT_COUNT so a missing key or a value that is not a whole number fails
            // the range check below.
            stl::UInt64T counter = SLOT_COUNT;
            if (found != json.end()) {
                try {
                    counter = stl::parser::JSON_wholeNumber<stl::UInt64T>(*found);
                } catch (const std::exception&) {
                }
            }
            if (counter < SLOT_COUNT) {
                return counter;
            }
            LOG_AT(Error) << "Config load error " << static_cast<stl::UInt32T>(loaded) << stl::endl;
            // Never the backup: the next save keeps it beside the file.
            stl::parser::JSON_markInvalid(COUNTER_FILE_PATH);
        } else if (loaded != stl::parser::JSONError::Ok) {
            LOG_AT(Error) << "Config load error " << static_cast<stl::UInt32T>(loaded) << stl::endl;
        }
    }
    // The backup is a save behind: it names the slot of the newest record,
    // which the next record would go over. The ring itself knows better.
    bool found = false;
    const stl::UInt64T next = ringNextSlot(found);
    if (found) {
        LOG_AT(Warning) << "Charging report counter taken from the ring: slot " << next << stl::endl;
    }
    // Only a missing counter file is created from the scan; one that exists but could not be used
    // is replaced by the next successful save.
    if (missing) {
        (void)saveCounter(next);
    }
    return next;
}

stl::UInt64T ReportWriter::getOffset()
{
    // Byte offset of the counted slot: slot 3 would be offset 384 if SLOT_SIZE were 128.
    return getCounter() * SLOT_SIZE;
}

stl::ErrorE ReportWriter::incrementCounter(stl::UInt64T offset)
{
    // Turns the offset back into its slot and saves the one after it: offset 2 * SLOT_SIZE saves
    // slot 3.
    return saveCounter(slotAfter(offset / SLOT_SIZE));
}

void ReportWriter::clear(stl::stream::FStream& stream)
{
    // Blanks the slot at the stream's position; whether that succeeded is not returned.
    blankSlot(stream);
}

} // namespace vesk
