// The local API's reading of a request before a request thread takes it: the
// end of the head, its framing, its target, the end of a chunked body, and the
// head without its Expect lines. Whatever the bytes and however they are
// split, each scan comes to the same end; the head ends where a plain reading
// of its lines ends it; the framing and the target agree with a plain reading
// of the lines; a chunked body built here from its parts ends exactly where it
// was built to, carrying what was put in it.
#include "http/vesk_http_request_parser.h"

#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using vesk::http::ChunkScan;
using vesk::http::FramingE;
using vesk::http::HeadScan;
using vesk::http::RequestFraming;

constexpr std::size_t BODY_MAX = 1000;

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trimmed(const std::string& text)
{
    std::size_t from = 0;
    std::size_t to = text.size();
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\r')) {
        --to;
    }
    while (from < to && (text[from] == ' ' || text[from] == '\t')) {
        ++from;
    }
    return text.substr(from, to - from);
}

// The header lines after the request line, each without its LF.
std::vector<std::string> headerLines(const std::string& head)
{
    std::vector<std::string> lines;
    std::size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        const std::size_t end = head.find('\n', at + 1);
        lines.push_back(head.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        at = end;
    }
    return lines;
}

// A header's value when the line names it right before its colon.
bool named(const std::string& line, const std::string& name, std::string& value)
{
    if (line.size() <= name.size() || lower(line.substr(0, name.size())) != name || line[name.size()] != ':') {
        return false;
    }
    value = trimmed(line.substr(name.size() + 1));
    return true;
}

// A name with a blank before its colon, a folded line, or no colon; the blank
// line at the end is none.
bool misshapen(const std::string& line)
{
    const std::size_t colon = line.find(':');
    if (line.empty() || line == "\r") {
        return false;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        return true;
    }
    return colon == std::string::npos || line.find_first_of(" \t") < colon;
}

// Where the head ends as a plain reading of its lines has it: after the first
// line of CR LF alone, or at the first byte that shows a line ending otherwise
// (`broken`); npos while neither has arrived.
std::size_t plainHeadEnd(const std::string& bytes, bool& broken)
{
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        broken = (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) ||
                 (i > 0 && bytes[i - 1] == '\r' && bytes[i] != '\n');
        if (broken || (bytes[i] == '\n' && i == lineStart + 1)) {
            return i + 1;
        }
        if (bytes[i] == '\n') {
            lineStart = i + 1;
        }
    }
    return std::string::npos;
}

// The request line's words: split at spaces, blanks around each dropped,
// empty ones passed over.
std::vector<std::string> requestWords(const std::string& head)
{
    const std::size_t end = head.find("\r\n");
    std::vector<std::string> words;
    if (end == std::string::npos || head.find('\n') != end + 1) {
        return words;
    }
    std::size_t at = 0;
    for (;;) {
        const std::size_t space = head.find(' ', at);
        const std::size_t wordEnd = space == std::string::npos || space > end ? end : space;
        const std::string word = head.substr(at, wordEnd - at);
        const std::size_t from = word.find_first_not_of(" \t");
        if (from != std::string::npos) {
            words.push_back(word.substr(from, word.find_last_not_of(" \t") + 1 - from));
        }
        if (wordEnd == end) {
            return words;
        }
        at = wordEnd + 1;
    }
}

// The framing as a plain reading of the lines has it.
FramingE plainFraming(const std::string& head, bool broken, std::uint64_t& length, bool& expects)
{
    std::vector<std::string> lengths;
    std::vector<std::string> codings;
    const std::vector<std::string> words = requestWords(head);
    bool bad = broken || head.find('\0') != std::string::npos ||
               (words.size() == 3 && words[1][0] != '/' && words[1] != "*");
    bool compressed = false;
    int hosts = 0;
    expects = false;
    for (const std::string& line : headerLines(head)) {
        std::string value;
        bad = bad || misshapen(line);
        if (named(line, "content-length", value)) {
            lengths.push_back(value);
        } else if (named(line, "transfer-encoding", value)) {
            codings.push_back(lower(value));
        } else if (named(line, "content-encoding", value)) {
            compressed = compressed || !(value.empty() || lower(value) == "identity");
        } else if (named(line, "expect", value) && lower(value) == "100-continue") {
            expects = true;
        } else if (named(line, "host", value)) {
            bad = bad || ++hosts > 1;
        }
    }
    std::string requestLine = head.substr(0, head.find('\n'));
    if (!requestLine.empty() && requestLine.back() == '\r') {
        requestLine.pop_back();
    }
    const std::string version = " HTTP/1.1";
    expects = expects && requestLine.size() >= version.size() &&
              requestLine.compare(requestLine.size() - version.size(), version.size(), version) == 0;
    if (bad || (!lengths.empty() && !codings.empty())) {
        return FramingE::BadRequest;
    }
    if (!codings.empty()) {
        if (codings.size() != 1 || codings[0] != "chunked") {
            return FramingE::BadRequest;
        }
        return compressed ? FramingE::Unsupported : FramingE::Chunked;
    }
    if (lengths.empty()) {
        return compressed ? FramingE::Unsupported : FramingE::Empty;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string& value : lengths) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
            return FramingE::BadRequest;
        }
        // Leading zeros do not count against the width of the number.
        const std::size_t first = value.find_first_not_of('0');
        const std::string digits = first == std::string::npos ? "0" : value.substr(first);
        if (digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615")) {
            return FramingE::BadRequest;
        }
        numbers.push_back(std::stoull(digits));
        if (numbers.back() != numbers.front()) {
            return FramingE::BadRequest;
        }
    }
    length = numbers.front();
    if (compressed) {
        return FramingE::Unsupported;
    }
    return length > BODY_MAX ? FramingE::TooLarge : FramingE::Length;
}

std::vector<std::size_t> cuts(FuzzedDataProvider& input, std::size_t size)
{
    std::vector<std::size_t> at;
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < count; ++i) {
        at.push_back(input.ConsumeIntegralInRange<std::size_t>(0, size));
    }
    std::sort(at.begin(), at.end());
    at.push_back(size);
    return at;
}

// A scan fed in the pieces between `cuts`, the bytes it took in all.
std::size_t chunksInPieces(ChunkScan& scan, const std::string& bytes, const std::vector<std::size_t>& cuts)
{
    std::size_t at = 0;
    std::size_t taken = 0;
    for (const std::size_t cut : cuts) {
        const std::size_t piece = scan.feed(bytes.data() + at, cut - at);
        FUZZ_CHECK(piece <= cut - at);
        FUZZ_CHECK(piece == cut - at || scan.done() || scan.broken());
        taken += piece;
        at = cut;
    }
    return taken;
}

void checkHead(const std::string& bytes, const std::vector<std::size_t>& pieces)
{
    HeadScan whole;
    const bool ended = whole.feed(bytes.data(), bytes.size());
    HeadScan split;
    std::size_t at = 0;
    bool splitEnded = false;
    for (const std::size_t cut : pieces) {
        splitEnded = split.feed(bytes.data() + at, cut - at) || splitEnded;
        at = cut;
    }
    FUZZ_CHECK(ended == splitEnded);
    bool broken = false;
    const std::size_t end = plainHeadEnd(bytes, broken);
    FUZZ_CHECK(ended == (end != std::string::npos));
    if (!ended) {
        return;
    }
    FUZZ_CHECK(whole.length() == split.length());
    FUZZ_CHECK(whole.length() == end);
    FUZZ_CHECK(whole.broken() == broken && split.broken() == broken);
    const std::string head = bytes.substr(0, whole.length());

    std::uint64_t length = 0;
    bool expects = false;
    const FramingE plain = plainFraming(head, broken, length, expects);
    const RequestFraming framing = vesk::http::frameRequest(head.data(), head.size(), BODY_MAX);
    FUZZ_CHECK(framing.framing == plain);
    FUZZ_CHECK(framing.expectsContinue == expects);
    if (plain == FramingE::Length || plain == FramingE::TooLarge) {
        FUZZ_CHECK(framing.length == length);
    }
    // The longest header line, with its LF when one ends it.
    std::size_t longest = 0;
    const std::vector<std::string> measured = headerLines(head);
    for (std::size_t i = 0; i < measured.size(); ++i) {
        longest = std::max(longest, measured[i].size() + (i + 1 < measured.size() || head.back() == '\n' ? 1u : 0u));
    }
    FUZZ_CHECK(framing.longestLine == longest);
    const std::vector<std::string> words = requestWords(head);
    FUZZ_CHECK(vesk::http::requestTarget(head.data(), head.size()) == (words.size() == 3 ? words[1] : ""));

    // Without its Expect lines, and nothing else gone.
    std::string kept = head;
    kept.resize(vesk::http::dropExpect(&kept[0], kept.size()));
    std::string expected = head;
    if (head.find('\n') != std::string::npos) {
        expected = head.substr(0, head.find('\n') + 1);
        const std::vector<std::string> lines = headerLines(head);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string value;
            // A broken head's last line may have no LF.
            if (!named(lines[i], "expect", value)) {
                expected += lines[i] + (i + 1 < lines.size() || head.back() == '\n' ? "\n" : "");
            }
        }
    }
    FUZZ_CHECK(kept == expected);
    FUZZ_CHECK(framing.expectLines == (kept != head));
    FUZZ_CHECK(!vesk::http::frameRequest(kept.data(), kept.size(), BODY_MAX).expectLines);
}

void checkChunks(const std::string& bytes, const std::vector<std::size_t>& pieces)
{
    ChunkScan whole;
    const std::size_t taken = whole.feed(bytes.data(), bytes.size());
    ChunkScan split;
    FUZZ_CHECK(chunksInPieces(split, bytes, pieces) == taken);
    FUZZ_CHECK(whole.done() == split.done() && whole.broken() == split.broken());
    FUZZ_CHECK(whole.length() == split.length());
    FUZZ_CHECK(!(whole.done() && whole.broken()));
    // A body that has ended carries no more than it took on the wire.
    FUZZ_CHECK(!whole.done() || whole.announced() <= whole.length());
    FUZZ_CHECK(whole.announced() == split.announced());
    FUZZ_CHECK(taken == bytes.size() || whole.done() || whole.broken());
}

// A chunked body from its parts, then bytes of what follows it.
void checkBuiltChunks(FuzzedDataProvider& input)
{
    std::string body;
    std::uint64_t carried = 0;
    const int count = input.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; ++i) {
        const std::string data = input.ConsumeRandomLengthString(300);
        if (data.empty()) {
            continue;
        }
        char size[32];
        std::snprintf(size, sizeof size, input.ConsumeBool() ? "%zx" : "%zX", data.size());
        static const char* const EXTENSIONS[] = {"", ";ext=1", " ;ext=1", "\t \t;a;b=c"};
        body += std::string(input.ConsumeBool() ? "000" : "") + size + EXTENSIONS[input.ConsumeIntegralInRange(0, 3)] +
                "\r\n" + data + "\r\n";
        carried += data.size();
    }
    body += "0\r\n";
    const int trailers = input.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < trailers; ++i) {
        body += "X-T" + std::to_string(i) + ": v\r\n";
    }
    body += "\r\n";
    const std::string next = input.ConsumeRandomLengthString(64);
    const std::string bytes = body + next;

    ChunkScan scan;
    const std::size_t taken = chunksInPieces(scan, bytes, cuts(input, bytes.size()));
    FUZZ_CHECK(scan.done());
    FUZZ_CHECK(taken == body.size());
    FUZZ_CHECK(scan.length() == body.size());
    FUZZ_CHECK(scan.announced() == carried);
    // Any shorter part of it has not ended.
    ChunkScan part;
    const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1);
    FUZZ_CHECK(part.feed(body.data(), cut) == cut);
    FUZZ_CHECK(!part.done() && !part.broken());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int what = input.ConsumeIntegralInRange<int>(0, 2);
    if (what == 2) {
        checkBuiltChunks(input);
        return 0;
    }
    // The cuts are drawn before the bytes, and laid onto them.
    std::vector<std::uint16_t> drawn(input.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (std::uint16_t& cut : drawn) {
        cut = input.ConsumeIntegral<std::uint16_t>();
    }
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::vector<std::size_t> pieces;
    for (const std::uint16_t cut : drawn) {
        pieces.push_back(cut % (bytes.size() + 1));
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.push_back(bytes.size());
    if (what == 0) {
        checkHead(bytes, pieces);
    } else {
        checkChunks(bytes, pieces);
    }
    return 0;
}
