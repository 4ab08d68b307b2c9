#ifndef HTTP_VESK_HTTP_REQUEST_PARSER_H
#define HTTP_VESK_HTTP_REQUEST_PARSER_H

#include "stl/types.h"

#include <string>
#include <vector>

// The local API's reading of a request before the HTTP library reads it:
// where its head ends, how its body is framed, where a chunked body ends, and
// which header lines the station answers or refuses itself. Bytes in, facts
// out: no socket, no clock, no lock.
namespace vesk {
namespace http {

// Finds the blank line that ends a request's head in bytes that arrive in
// pieces: a line of CR LF alone, after the request line. Every line must end
// in CR LF: the library passes over a line that ends otherwise, or reads on
// past a CR that no LF follows, so the head is over at the first bare LF or
// lone CR, and broken (frameRequest refuses it).
class HeadScan {
public:
    // True once the bytes fed since the last reset hold the head's end, or
    // prove it broken.
    bool feed(const char* data, stl::SizeT size);
    bool complete() const { return m_state == State::Done || m_state == State::Broken; }
    bool broken() const { return m_state == State::Broken; }
    // Bytes of the head once complete: up to its blank line included, or to
    // the byte that broke it.
    stl::SizeT length() const { return m_length; }
    void reset()
    {
        m_state = State::LineStart;
        m_length = 0;
    }

private:
    enum class State { InLine, InLineCR, LineStart, LineStartCR, Done, Broken };
    State m_state = State::LineStart;
    stl::SizeT m_length = 0;
};

// How a request's body is framed, as its head tells.
enum class FramingE {
    Empty,       // neither a length nor chunks: no body
    Length,      // Content-Length
    Chunked,     // Transfer-Encoding: chunked
    BadRequest,  // framing that cannot be trusted: answered 400, then closed
    TooLarge,    // a length over the body bound: answered 413, then closed
    Unsupported, // a content coding the station does not take: answered 415, then closed
    _Count
};

struct RequestFraming {
    FramingE framing = FramingE::Empty;
    // The announced length, for FramingE::Length.
    stl::UInt64T length = 0;
    // An HTTP/1.1 client waits for "100 Continue" before it sends its body.
    // The station sends it when it is ready to take the body.
    bool expectsContinue = false;
    // The head holds Expect lines: the station answers them itself and takes
    // them out of the head, so that the library, which reads a value in its
    // own way, sends no "100 Continue" of its own.
    bool expectLines = false;
    // The longest header line (the request line not counted), its line end
    // included.
    stl::SizeT longestLine = 0;
};

// The framing of a whole head of `length` bytes. Lengths that differ, or are
// no plain decimal number, or do not fit 64 bits, a length beside chunks, a
// transfer coding other than chunked alone, a line ended otherwise than by
// CR LF, a header line without a colon or with a blank before it, a folded
// line, two Host lines, a NUL and a request target in another form than a
// path ("/...") or "*" are refused: the library would read such a request in
// a way a client, anything between, or the station itself may not expect. A
// content coding other than identity is refused as unsupported: the library
// would inflate the body without a bound.
[[nodiscard]] RequestFraming frameRequest(const char* head, stl::SizeT length, stl::SizeT bodyMax);

// The target of the request line at the start of `bytes`, as the library
// reads it (the second of its words, split at spaces, blanks around them
// dropped), once the line has arrived whole; empty until then, or when the
// line does not hold three words.
[[nodiscard]] std::string requestTarget(const char* bytes, stl::SizeT size);
// Takes every Expect line out of a whole head in place; returns the head's
// new length.
[[nodiscard]] stl::SizeT dropExpect(char* head, stl::SizeT length);

// Whether a request's reply ends its connection, as the client asks: a
// "close" among the Connection header's values, in any case, or a protocol
// older than HTTP/1.1, whose keep-alive the station does not offer.
[[nodiscard]] bool clientAsksClose(const std::string& version, const std::vector<std::string>& connection);

// Finds the end of a chunked body in bytes that arrive in pieces: chunk sizes
// in hexadecimal (with extensions after ';', blanks allowed before it), each
// chunk's data followed by CR LF, the last chunk of size 0, trailer lines and
// the blank line.
class ChunkScan {
public:
    // Looks at the next bytes of the body; returns how many of them belong to
    // it (fewer than `size` only once the body has ended or proved broken).
    stl::SizeT feed(const char* data, stl::SizeT size);
    bool done() const { return m_state == State::Done; }
    bool broken() const { return m_state == State::Broken; }
    // The body's bytes on the wire so far, framing included.
    stl::UInt64T length() const { return m_length; }
    // What its chunks carry once the chunk begun is whole, as far as its size
    // has arrived; the largest number when that is more than any.
    stl::UInt64T announced() const
    {
        return m_chunk > UINT64_MAX - m_carried ? UINT64_MAX : m_carried + m_chunk;
    }
    void reset() { *this = ChunkScan(); }

private:
    enum class State { Size, BeforeExtension, Extension, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer,
                       TrailerLF, EndLF, Done, Broken };
    State m_state = State::Size;
    bool m_digits = false;
    stl::UInt64T m_chunk = 0;
    stl::UInt64T m_length = 0;
    stl::UInt64T m_carried = 0;
};

} // namespace http
} // namespace vesk

#endif
