/*
 * Parses an HTTP/1.x response incrementally as bytes arrive, under a byte limit. add() walks the
 * input once: head lines are gathered in m_line and passed by line() to statusLine(), header() or
 * chunkSize() according to m_part, while body bytes are copied straight into m_reply.body.
 * headDone() chooses how the body ends: a Content-Length, chunked coding, or the peer closing,
 * which close() then completes. Once m_state leaves Incomplete, add() does nothing more, and
 * fail() discards the partial reply.
 */
#include "drivers/energymeter/network/http_reply.h"

#include "stl/convert.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace stl {
namespace driver {
namespace energymeter {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string lowered(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The characters a header name may hold.
bool isTokenChar(char c)
{
    // Controls, DEL, bytes above 127 and these separators may not appear in a name.
    static const std::string kSeparators = "()<>@,;:\\\"/[]?={} \t";
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && kSeparators.find(c) == std::string::npos;
}

// A decimal number without sign, blanks or overflow.
bool decimal(const std::string& text, UInt64T& value)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        const UInt64T digit = static_cast<UInt64T>(c - '0');
        // The overflow check comes before the multiply: with value 1844674407370955161, digit 5
        // gives exactly the maximum and is accepted, while digit 6 is rejected.
        if (value > (std::numeric_limits<UInt64T>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

HttpReplyReader::HttpReplyReader(SizeT limit) : m_limit(limit)
{
}

HttpReplyStateE HttpReplyReader::add(const char* data, SizeT size)
{
    for (SizeT i = 0; i < size && m_state == HttpReplyStateE::Incomplete; ++i) {
        // Every byte counts against the limit, head included; the byte at the limit is allowed and
        // the next one fails.
        if (++m_received > m_limit) {
            fail(HttpReplyStateE::TooLarge);
            break;
        }
        const char c = data[i];
        switch (m_part) {
        case PartE::Body:
        case PartE::ChunkData: {
            // As much of the body as this part holds in one go.
            const SizeT take = std::min<UInt64T>(m_remaining, size - i);
            m_reply.body.append(data + i, static_cast<size_t>(take));
            // One byte was already counted above and the loop advances i by one more, so only take
            // - 1 is added.
            m_received += take - 1;
            i += take - 1;
            m_remaining -= take;
            if (m_remaining == 0) {
                if (m_part == PartE::Body) {
                    m_state = HttpReplyStateE::Complete;
                } else {
                    m_part = PartE::ChunkEnd;
                }
            }
            if (m_received > m_limit) {
                fail(HttpReplyStateE::TooLarge);
            }
            break;
        }
        // With no length given, every byte up to close() is body, bounded only by the limit.
        case PartE::BodyToClose:
            m_reply.body.push_back(c);
            break;
        default:
            if (c != '\n') {
                m_line.push_back(c);
                break;
            }
            // Both CRLF and a bare LF end a line.
            if (!m_line.empty() && m_line.back() == '\r') {
                m_line.pop_back();
            }
            {
                // Clearing after the move leaves m_line empty for the next line.
                const std::string text = std::move(m_line);
                m_line.clear();
                line(text);
            }
            break;
        }
    }
    return m_state;
}

HttpReplyStateE HttpReplyReader::close()
{
    if (m_state == HttpReplyStateE::Incomplete) {
        // Only a body that runs until close may end with the connection; anything else cut short
        // is malformed.
        if (m_part == PartE::BodyToClose) {
            m_state = HttpReplyStateE::Complete;
        } else {
            fail(HttpReplyStateE::Malformed);
        }
    }
    return m_state;
}

void HttpReplyReader::line(const std::string& text)
{
    switch (m_part) {
    case PartE::StatusLine: statusLine(text); break;
    case PartE::Header: header(text); break;
    case PartE::ChunkSize: chunkSize(text); break;
    case PartE::ChunkEnd:
        if (!text.empty()) {
            fail(HttpReplyStateE::Malformed);
        } else {
            m_part = PartE::ChunkSize;
        }
        break;
    // Trailer fields after the last chunk are skipped until the blank line.
    case PartE::Trailer:
        if (text.empty()) {
            m_state = HttpReplyStateE::Complete;
        }
        break;
    default: break;
    }
}

void HttpReplyReader::statusLine(const std::string& text)
{
    // "HTTP/1.<digit> <three digits>", then a blank and the reason, if any.
    const std::string version = "HTTP/1.";
    // E.g. "HTTP/1.1 200 OK" and "HTTP/1.1 200" pass, while "HTTP/2 200" and "HTTP/1.1 20" fail.
    if (text.size() < 12 || text.compare(0, version.size(), version) != 0 || !isDigit(text[7]) || text[8] != ' ' ||
        !isDigit(text[9]) || !isDigit(text[10]) || !isDigit(text[11]) || (text.size() > 12 && text[12] != ' ')) {
        fail(HttpReplyStateE::Malformed);
        return;
    }
    m_reply.status = static_cast<UInt32T>((text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0'));
    // Informational 1xx codes and anything outside 200..599 are rejected.
    if (m_reply.status < 200 || m_reply.status > 599) {
        fail(HttpReplyStateE::Malformed);
        return;
    }
    m_part = PartE::Header;
}

void HttpReplyReader::header(const std::string& text)
{
    if (text.empty()) {
        headDone();
        return;
    }
    const size_t colon = text.find(':');
    // A name must be a non-empty token right before the colon; "Content-Length : 5" fails because
    // of the blank.
    if (colon == 0 || colon == std::string::npos ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
        fail(HttpReplyStateE::Malformed);
        return;
    }
    const std::string name = lowered(text.substr(0, colon));
    const std::string value = trimmed(text.substr(colon + 1));
    if (name == "content-length") {
        UInt64T length = 0;
        // A repeated Content-Length is accepted only when it carries the same value.
        if (!decimal(value, length) || (m_lengthGiven && length != m_length)) {
            fail(HttpReplyStateE::Malformed);
            return;
        }
        m_lengthGiven = true;
        m_length = length;
    } else if (name == "transfer-encoding") {
        // Only chunked can be read, and it must come last.
        if (m_chunked || lowered(value) != "chunked") {
            fail(HttpReplyStateE::Malformed);
            return;
        }
        m_chunked = true;
    }
}

void HttpReplyReader::headDone()
{
    // Length and chunked framing together are rejected rather than choosing one.
    if (m_chunked && m_lengthGiven) {
        fail(HttpReplyStateE::Malformed);
    } else if (m_reply.status == 204 || m_reply.status == 304) {
        m_state = HttpReplyStateE::Complete;
    } else if (m_chunked) {
        m_part = PartE::ChunkSize;
    } else if (!m_lengthGiven) {
        m_part = PartE::BodyToClose;
    } else if (m_length > m_limit - std::min(m_received, m_limit)) {
        fail(HttpReplyStateE::TooLarge);
    } else if (m_length == 0) {
        m_state = HttpReplyStateE::Complete;
    } else {
        m_remaining = m_length;
        m_part = PartE::Body;
    }
}

void HttpReplyReader::chunkSize(const std::string& text)
{
    // Hex digits, then perhaps blanks and extensions after ';'.
    const size_t end = std::min(text.find(';'), text.size());
    const std::string digits = trimmed(text.substr(0, end));
    // At most 15 hex digits keeps the size within 60 bits, so the multiply below cannot overflow.
    if (digits.empty() || digits.size() > 15) {
        fail(HttpReplyStateE::Malformed);
        return;
    }
    UInt64T size = 0;
    for (const char c : digits) {
        const int value = stl::string::hexDigitValue(c);
        if (value < 0) {
            fail(HttpReplyStateE::Malformed);
            return;
        }
        size = size * 16 + static_cast<UInt64T>(value);
    }
    // A zero-size chunk ends the data; trailer lines follow.
    if (size == 0) {
        m_part = PartE::Trailer;
    } else if (size > m_limit - std::min(m_received, m_limit)) {
        fail(HttpReplyStateE::TooLarge);
    } else {
        m_remaining = size;
        m_part = PartE::ChunkData;
    }
}

void HttpReplyReader::fail(HttpReplyStateE state)
{
    m_state = state;
    m_line.clear();
    // Frees the buffer as well as emptying it, since a failed reader takes no more input.
    m_line.shrink_to_fit();
    m_reply = HttpReply();
}

} // namespace energymeter
} // namespace driver
} // namespace stl
