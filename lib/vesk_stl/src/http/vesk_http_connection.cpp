/*
 * Follows one HTTP request at a time through the bytes held in `in` from offset `taken`. look
 * feeds new bytes to the head scanner. When the head ends, headEnded frames the request as empty,
 * fixed length or chunked, and requestLength is set once the request is whole. stillWanted tells
 * how many more bytes to read, arrived tracks transfer pace while room is reserved, and
 * nextRequest clears the per-request state. waiting and waitingStage give snapshots for time-out
 * decisions.
 */
#include "vesk_http_connection.h"

namespace vesk {
namespace http {

Waiting Connection::waiting() const
{
    Waiting w;
    w.buffered = buffered();
    w.headComplete = scan.complete();
    // Its length once its Expect lines are out: what arrives behind it is
    // counted from there.
    w.headLength = headLength;
    w.framing = framing.framing;
    w.bodyComplete = whole();
    w.headerLineLength = framing.longestLine;
    // Only a fixed-length body announces a size; other framings report 0.
    w.announced = framing.framing == FramingE::Length ? static_cast<stl::SizeT>(framing.length) : 0u;
    w.awaitingRoom = needsRoom();
    w.holdsRoom = reserved > 0;
    w.paceSinceMs = paceSinceMs;
    w.bodyOverRoom = overRoom();
    w.bodySinceMs = bodySinceMs;
    w.sinceMs = sinceMs;
    w.headEndMs = headEndMs;
    w.roomSinceMs = roomSinceMs;
    w.roomFromBytes = roomFromBytes;
    return w;
}

StageE Connection::waitingStage() const
{
    if (scan.complete()) {
        return StageE::Body;
    }
    if (buffered() > 0) {
        return StageE::Head;
    }
    // Silent means nothing has been received on this connection yet, Idle means at least one
    // request was served and the next has not begun.
    return served > 0 ? StageE::Idle : StageE::Silent;
}

void Connection::look(STimeT now, const ConnectionBounds& bounds)
{
    if (!scan.complete()) {
        // looked counts bytes the scanner has already seen, so each call feeds only new bytes.
        const stl::SizeT fresh = buffered() - looked;
        if (!scan.feed(in.data() + taken + looked, fresh)) {
            looked += fresh;
            return;
        }
        headEnded(now, bounds);
    }
    if (request(bounds) != RequestE::Body) {
        return;
    }
    const stl::SizeT body = buffered() - headLength;
    if (framing.framing == FramingE::Length) {
        // requestLength is set only once the whole body is buffered; bytes past it stay in the
        // buffer for the next request.
        if (body >= framing.length) {
            requestLength = headLength + static_cast<stl::SizeT>(framing.length);
        }
        return;
    }
    // Chunked.
    const stl::SizeT seen = static_cast<stl::SizeT>(chunks.length());
    (void)chunks.feed(in.data() + taken + headLength + seen, body - seen);
    if (chunks.broken()) {
        framing.framing = FramingE::BadRequest;
    } else if (chunks.announced() > bounds.bodyMax) {
        framing.framing = FramingE::TooLarge;
    } else if (chunks.done()) {
        requestLength = headLength + static_cast<stl::SizeT>(chunks.length());
    } else if (reserved == 0 && buffered() >= bounds.headBytesMax) {
        roomWanted = bounds.chunkedBytesMax;
    }
}

stl::SizeT Connection::stillWanted(const ConnectionBounds& bounds) const
{
    switch (request(bounds)) {
    case RequestE::Head:
        // Reading can go one byte past the head limit, enough for a head longer than the limit to
        // show.
        return bounds.headBytesMax + 1 - buffered();
    case RequestE::Body:
        break;
    default:
        return 0;
    }
    // Nothing more is read while room is still awaited.
    if (needsRoom()) {
        return 0;
    }
    if (framing.framing == FramingE::Length) {
        // For example, head 200, announced length 1000 and 500 buffered leave 700 bytes to read.
        return headLength + static_cast<stl::SizeT>(framing.length) - buffered();
    }
    // Chunked bodies read up to the reserved room behind the head, or up to the head limit when
    // none is reserved, and stop at 0 once that is full.
    const stl::SizeT room = reserved > 0 ? headLength + reserved : bounds.headBytesMax;
    return room > buffered() ? room - buffered() : 0;
}

void Connection::arrived(stl::SizeT bytes, STimeT now, const ConnectionBounds& bounds)
{
    if (reserved == 0) {
        return;
    }
    // With sendingBytes 1024, arrivals of 600 and then 500 reach 1100, move paceSinceMs to now and
    // start counting from 0 again; the 76 surplus bytes are not carried over.
    paceBytes += bytes;
    if (paceBytes >= bounds.sendingBytes) {
        paceSinceMs = now;
        paceBytes = 0;
    }
}

void Connection::nextRequest()
{
    // Only per-request state is cleared; taken, the buffer, served, reserved and sinceMs carry
    // over to the next request.
    looked = 0;
    scan.reset();
    headLength = 0;
    framing = RequestFraming();
    chunks.reset();
    requestLength = 0;
    roomWanted = 0;
    bodySinceMs = 0;
    headEndMs = 0;
    paceSinceMs = 0;
    paceBytes = 0;
    roomSinceMs = 0;
    roomFromBytes = 0;
}

void Connection::headEnded(STimeT now, const ConnectionBounds& bounds)
{
    looked = scan.length();
    headLength = scan.length();
    // An over-long head is not framed, and its framing stays at its defaults.
    if (headLength > bounds.headBytesMax) {
        return;
    }
    framing = frameRequest(in.data() + taken, headLength, bounds.bodyMax);
    if (framing.expectLines) {
        // dropExpect rewrites the head in place and gives its new length. The removed bytes are
        // erased, so the body follows the head directly.
        const stl::SizeT kept = dropExpect(&in[taken], headLength);
        in.erase(taken + kept, headLength - kept);
        headLength = kept;
    }
    bodySinceMs = now;
    headEndMs = now;
    switch (framing.framing) {
    case FramingE::Empty:
        requestLength = headLength;
        break;
    case FramingE::Length:
        // A head and body that together exceed the head limit need room reserved for the announced
        // body.
        if (headLength + framing.length > bounds.headBytesMax) {
            roomWanted = static_cast<stl::SizeT>(framing.length);
        }
        break;
    default:
        break;
    }
}

} // namespace http
} // namespace vesk
