#include "http/vesk_http_request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vesk {
namespace http {

namespace {

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the line names the header `name` (lower case) right before its
// colon, as the library matches names, and where its value begins.
bool headerNamed(const char* line, stl::SizeT size, const char* name, stl::SizeT& valueAt)
{
    stl::SizeT i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= size || lowered(line[i]) != name[i]) {
            return false;
        }
    }
    if (i >= size || line[i] != ':') {
        return false;
    }
    valueAt = i + 1;
    return true;
}

// A header's value without the blanks around it, or the CR of its line.
void trimmedValue(const char* line, stl::SizeT size, stl::SizeT valueAt, stl::SizeT& from, stl::SizeT& to)
{
    from = valueAt;
    to = size;
    while (to > from && (blank(line[to - 1]) || line[to - 1] == '\r')) {
        --to;
    }
    while (from < to && blank(line[from])) {
        ++from;
    }
}

bool sameText(const char* text, stl::SizeT size, const char* lowerCase)
{
    stl::SizeT i = 0;
    for (; i < size && lowerCase[i] != '\0'; ++i) {
        if (lowered(text[i]) != lowerCase[i]) {
            return false;
        }
    }
    return i == size && lowerCase[i] == '\0';
}

// Walks the header lines of a head, the request line passed over; `visit`
// gets each line without its LF, and where it starts.
template <class Visit>
void eachHeaderLine(const char* head, stl::SizeT length, Visit visit)
{
    stl::SizeT lineStart = 0;
    while (lineStart < length && head[lineStart] != '\n') {
        ++lineStart;
    }
    ++lineStart;
    while (lineStart < length) {
        stl::SizeT lineEnd = lineStart;
        while (lineEnd < length && head[lineEnd] != '\n') {
            ++lineEnd;
        }
        visit(head + lineStart, lineEnd - lineStart, lineStart);
        lineStart = lineEnd + 1;
    }
}

bool namesExpect(const char* line, stl::SizeT size)
{
    stl::SizeT valueAt = 0;
    return headerNamed(line, size, "expect", valueAt);
}

bool expectsContinue(const char* line, stl::SizeT size)
{
    stl::SizeT valueAt = 0;
    stl::SizeT from = 0;
    stl::SizeT to = 0;
    if (!headerNamed(line, size, "expect", valueAt)) {
        return false;
    }
    trimmedValue(line, size, valueAt, from, to);
    return sameText(line + from, to - from, "100-continue");
}

// A header line the library would read otherwise than the station: a name
// with a blank before its colon (the library takes the blank for part of
// another name, and a length there for no length), a line folded onto the one
// before it, or a line without a colon (which the library passes over). The
// blank line that ends the head is none of these.
bool misshapen(const char* line, stl::SizeT size)
{
    if (size > 0 && line[size - 1] == '\r') {
        --size;
    }
    if (size == 0) {
        return false;
    }
    const char* colon = static_cast<const char*>(std::memchr(line, ':', size));
    if (colon == nullptr) {
        return true;
    }
    for (const char* at = line; at < colon; ++at) {
        if (blank(*at)) {
            return true;
        }
    }
    return false;
}

// Every line ends in CR LF: no LF without its CR, no CR without its LF.
bool linesEndInCrLf(const char* head, stl::SizeT length)
{
    for (stl::SizeT i = 0; i < length; ++i) {
        if ((head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) ||
            (head[i] == '\r' && (i + 1 == length || head[i + 1] != '\n'))) {
            return false;
        }
    }
    return true;
}

// The request line's words as the library splits them: at spaces, the blanks
// around each dropped, empty ones passed over. `visit` gets each with its
// place among them; returns how many there are.
template <class Visit>
stl::SizeT eachWord(const char* line, stl::SizeT size, Visit visit)
{
    stl::SizeT count = 0;
    for (stl::SizeT at = 0; at <= size;) {
        const char* space = static_cast<const char*>(std::memchr(line + at, ' ', size - at));
        const stl::SizeT end = space == nullptr ? size : static_cast<stl::SizeT>(space - line);
        stl::SizeT from = at;
        stl::SizeT to = end;
        while (from < to && blank(line[from])) {
            ++from;
        }
        while (to > from && blank(line[to - 1])) {
            --to;
        }
        if (from < to) {
            visit(line + from, to - from, count++);
        }
        at = end + 1;
    }
    return count;
}

// The request line at the start of `bytes`, without its CR LF, once it has
// arrived whole.
bool requestLine(const char* bytes, stl::SizeT size, stl::SizeT& lineSize)
{
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', size));
    if (end == nullptr || end == bytes || end[-1] != '\r') {
        return false;
    }
    lineSize = static_cast<stl::SizeT>(end - bytes) - 1;
    return true;
}

// A target the station takes: a path, or the "*" of OPTIONS. Any other (an
// absolute URL, a host and port) would reach the routes as a path that names
// a host. A request line the library cannot split it refuses itself.
bool targetTaken(const char* head, stl::SizeT length)
{
    const std::string target = requestTarget(head, length);
    return target.empty() || target[0] == '/' || target == "*";
}

// The request line names HTTP/1.1: only such a client waits for
// "100 Continue".
bool speaksHttp11(const char* head, stl::SizeT length)
{
    const char* end = static_cast<const char*>(std::memchr(head, '\n', length));
    stl::SizeT size = end == nullptr ? length : static_cast<stl::SizeT>(end - head);
    if (size > 0 && head[size - 1] == '\r') {
        --size;
    }
    static const char VERSION[] = " HTTP/1.1";
    const stl::SizeT versionSize = sizeof VERSION - 1;
    return size >= versionSize && std::memcmp(head + size - versionSize, VERSION, versionSize) == 0;
}

} // namespace

bool HeadScan::feed(const char* data, stl::SizeT size)
{
    for (stl::SizeT i = 0; i < size && !complete(); ++i) {
        const char c = data[i];
        ++m_length;
        switch (m_state) {
        case State::InLine:
            m_state = c == '\r' ? State::InLineCR : (c == '\n' ? State::Broken : State::InLine);
            break;
        case State::InLineCR:
            m_state = c == '\n' ? State::LineStart : State::Broken;
            break;
        case State::LineStart:
            m_state = c == '\r' ? State::LineStartCR : (c == '\n' ? State::Broken : State::InLine);
            break;
        case State::LineStartCR:
            m_state = c == '\n' ? State::Done : State::Broken;
            break;
        case State::Done:
        case State::Broken:
            break;
        }
    }
    return complete();
}

RequestFraming frameRequest(const char* head, stl::SizeT length, stl::SizeT bodyMax)
{
    RequestFraming framing;
    bool lengthSeen = false;
    bool codingSeen = false;
    bool bad = std::memchr(head, '\0', length) != nullptr || !linesEndInCrLf(head, length) ||
               !targetTaken(head, length);
    bool encoded = false;
    stl::SizeT hosts = 0;
    eachHeaderLine(head, length, [&](const char* line, stl::SizeT size, stl::SizeT at) {
        stl::SizeT valueAt = 0;
        stl::SizeT from = 0;
        stl::SizeT to = 0;
        framing.longestLine = std::max(framing.longestLine, at + size < length ? size + 1u : size);
        bad = bad || misshapen(line, size);
        if (headerNamed(line, size, "content-length", valueAt)) {
            trimmedValue(line, size, valueAt, from, to);
            stl::UInt64T value = 0;
            bool number = from < to;
            for (stl::SizeT i = from; i < to && number; ++i) {
                const stl::UInt64T digit = static_cast<stl::UInt64T>(line[i] - '0');
                number = line[i] >= '0' && line[i] <= '9' &&
                         value <= (std::numeric_limits<stl::UInt64T>::max() - digit) / 10u;
                value = value * 10u + digit;
            }
            bad = bad || !number || (lengthSeen && value != framing.length);
            framing.length = value;
            lengthSeen = true;
        } else if (headerNamed(line, size, "transfer-encoding", valueAt)) {
            trimmedValue(line, size, valueAt, from, to);
            bad = bad || codingSeen || !sameText(line + from, to - from, "chunked");
            codingSeen = true;
        } else if (headerNamed(line, size, "content-encoding", valueAt)) {
            trimmedValue(line, size, valueAt, from, to);
            encoded = encoded || (from < to && !sameText(line + from, to - from, "identity"));
        } else if (namesExpect(line, size)) {
            framing.expectLines = true;
            framing.expectsContinue = framing.expectsContinue || expectsContinue(line, size);
        } else if (headerNamed(line, size, "host", valueAt)) {
            // The library would read the first, and a client or anything
            // between it and the station may read another.
            bad = bad || ++hosts > 1;
        }
    });
    framing.expectsContinue = framing.expectsContinue && speaksHttp11(head, length);
    if (bad || (lengthSeen && codingSeen)) {
        framing.framing = FramingE::BadRequest;
    } else if (encoded) {
        framing.framing = FramingE::Unsupported;
    } else if (codingSeen) {
        framing.framing = FramingE::Chunked;
    } else if (lengthSeen) {
        framing.framing = framing.length > bodyMax ? FramingE::TooLarge : FramingE::Length;
    }
    return framing;
}

std::string requestTarget(const char* bytes, stl::SizeT size)
{
    stl::SizeT lineSize = 0;
    if (!requestLine(bytes, size, lineSize)) {
        return std::string();
    }
    std::string target;
    const stl::SizeT words = eachWord(bytes, lineSize, [&](const char* word, stl::SizeT wordSize, stl::SizeT place) {
        if (place == 1) {
            target.assign(word, wordSize);
        }
    });
    return words == 3 ? target : std::string();
}

stl::SizeT dropExpect(char* head, stl::SizeT length)
{
    stl::SizeT kept = 0;
    stl::SizeT lineStart = 0;
    while (lineStart < length) {
        stl::SizeT lineEnd = lineStart;
        while (lineEnd < length && head[lineEnd] != '\n') {
            ++lineEnd;
        }
        const stl::SizeT next = lineEnd < length ? lineEnd + 1 : lineEnd;
        // The request line is never a header, whatever it holds.
        if (lineStart == 0 || !namesExpect(head + lineStart, lineEnd - lineStart)) {
            std::memmove(head + kept, head + lineStart, next - lineStart);
            kept += next - lineStart;
        }
        lineStart = next;
    }
    return kept;
}

stl::SizeT ChunkScan::feed(const char* data, stl::SizeT size)
{
    stl::SizeT i = 0;
    while (i < size && m_state != State::Done && m_state != State::Broken) {
        if (m_state == State::Data) {
            const stl::SizeT piece = static_cast<stl::SizeT>(std::min<stl::UInt64T>(m_chunk, size - i));
            m_chunk -= piece;
            m_carried += piece;
            m_length += piece;
            i += piece;
            if (m_chunk == 0) {
                m_state = State::DataCR;
            }
            continue;
        }
        const char c = data[i++];
        ++m_length;
        switch (m_state) {
        case State::Size: {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit >= 0 && m_chunk <= (std::numeric_limits<stl::UInt64T>::max() >> 4)) {
                m_chunk = m_chunk * 16u + static_cast<stl::UInt64T>(digit);
                m_digits = true;
            } else if (m_digits && (c == ';' || c == '\r')) {
                m_state = c == ';' ? State::Extension : State::SizeLF;
            } else if (m_digits && blank(c)) {
                m_state = State::BeforeExtension;
            } else {
                m_state = State::Broken;
            }
            break;
        }
        case State::BeforeExtension:
            m_state = c == ';' ? State::Extension : (blank(c) ? State::BeforeExtension : State::Broken);
            break;
        case State::Extension:
            m_state = c == '\r' ? State::SizeLF : (c == '\n' ? State::Broken : State::Extension);
            break;
        case State::SizeLF:
            m_state = c != '\n' ? State::Broken : (m_chunk == 0 ? State::TrailerStart : State::Data);
            break;
        case State::DataCR:
            m_state = c == '\r' ? State::DataLF : State::Broken;
            break;
        case State::DataLF:
            m_state = c == '\n' ? State::Size : State::Broken;
            m_digits = false;
            break;
        case State::TrailerStart:
            m_state = c == '\r' ? State::EndLF : (c == '\n' ? State::Broken : State::Trailer);
            break;
        case State::Trailer:
            m_state = c == '\r' ? State::TrailerLF : (c == '\n' ? State::Broken : State::Trailer);
            break;
        case State::TrailerLF:
            m_state = c == '\n' ? State::TrailerStart : State::Broken;
            break;
        case State::EndLF:
            m_state = c == '\n' ? State::Done : State::Broken;
            break;
        default:
            break;
        }
    }
    return i;
}

bool clientAsksClose(const std::string& version, const std::vector<std::string>& connection)
{
    if (version != "HTTP/1.1") {
        return true;
    }
    for (const std::string& value : connection) {
        for (stl::SizeT at = 0; at <= value.size();) {
            stl::SizeT end = value.find(',', at);
            end = end == std::string::npos ? value.size() : end;
            stl::SizeT from = 0;
            stl::SizeT to = 0;
            trimmedValue(value.data() + at, end - at, 0, from, to);
            if (sameText(value.data() + at + from, to - from, "close")) {
                return true;
            }
            at = end + 1;
        }
    }
    return false;
}

} // namespace http
} // namespace vesk
