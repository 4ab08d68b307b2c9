#ifndef DRIVERS_ENERGYMETER_NETWORK_HTTP_REPLY_H
#define DRIVERS_ENERGYMETER_NETWORK_HTTP_REPLY_H

#include "stl/types.h"

#include <string>

namespace stl {
namespace driver {
namespace energymeter {

// What a reply's bytes make so far.
enum class HttpReplyStateE : UInt32T {
    Incomplete = 0, // more bytes are needed
    Complete = 1,   // the whole reply is there
    Malformed = 2,  // no HTTP reply, or one cut short by the close
    TooLarge = 3,   // more bytes than the limit
};

struct HttpReply {
    UInt32T status = 0;
    std::string body;
};

// Reads an HTTP/1.x reply to a GET as its bytes come in, in parts of any
// size: the status line, the header lines up to the empty one, then a body
// of the Content-Length given, in chunks, or up to the close. Lines may end
// in CRLF or LF. An interim (1xx) reply, a transfer coding other than
// chunked, and Content-Length beside Transfer-Encoding are malformed.
//
// The reply is bounded: once more than `limit` bytes have come, headers and
// framing included, or a Content-Length promises more, it is TooLarge and
// nothing more is kept. Bytes after a complete reply are ignored. Each byte
// is looked at once.
class HttpReplyReader {
public:
    explicit HttpReplyReader(SizeT limit);

    // The next bytes of the reply; the state afterwards. Once the state is
    // other than Incomplete, it stays.
    HttpReplyStateE add(const char* data, SizeT size);
    // The peer closed the connection: a body up to the close is complete,
    // anything else still incomplete is malformed.
    HttpReplyStateE close();

    HttpReplyStateE state() const { return m_state; }
    // Complete only: the status and the body, chunks joined.
    const HttpReply& reply() const { return m_reply; }

private:
    enum class PartE : UInt32T { StatusLine, Header, ChunkSize, ChunkData, ChunkEnd, Trailer, Body, BodyToClose };

    // A whole line of the head or of the chunk framing, without its end.
    void line(const std::string& text);
    void statusLine(const std::string& text);
    void header(const std::string& text);
    // After the empty line that ends the head.
    void headDone();
    void chunkSize(const std::string& text);
    void fail(HttpReplyStateE state);

    SizeT m_limit;
    SizeT m_received = 0;
    HttpReplyStateE m_state = HttpReplyStateE::Incomplete;
    PartE m_part = PartE::StatusLine;
    std::string m_line;
    bool m_lengthGiven = false;
    UInt64T m_length = 0;
    bool m_chunked = false;
    // Body bytes still to come: of the body (Content-Length) or of the chunk.
    UInt64T m_remaining = 0;
    HttpReply m_reply;
};

} // namespace energymeter
} // namespace driver
} // namespace stl

#endif
