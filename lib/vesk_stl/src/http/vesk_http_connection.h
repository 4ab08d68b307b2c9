#ifndef HTTP_VESK_HTTP_CONNECTION_H
#define HTTP_VESK_HTTP_CONNECTION_H

#include "http/vesk_http_connection_rules.h"
#include "http/vesk_http_request_parser.h"
#include "stl/types.h"

#include <string>

namespace vesk {
namespace http {

// One connection of the local API: the bytes its client has sent, the
// reading of its next request, and its stage. Reading it needs no socket, no
// clock of its own and no lock: the one thread that holds the connection
// reads it, and the stage is written under the connections' lock.
struct Connection {
    // `accepted` may be before `since`: a newcomer waits for its place.
    Connection(int socket, STimeT since, STimeT accepted) : fd(socket), sinceMs(since), heardMs(accepted) {}

    const int fd;
    // Bytes read from the socket; those before `taken` are done with.
    std::string in;
    stl::SizeT taken = 0;

    // The next request, from `taken` on: what the scans have looked at, its
    // head and its framing once whole, and its body. Only the thread that
    // holds the connection touches them.
    stl::SizeT looked = 0;
    HeadScan scan;
    stl::SizeT headLength = 0;
    RequestFraming framing;
    ChunkScan chunks;
    // Head and body on the wire once the request is whole, and 0 until then:
    // a whole request holds at least its head's blank line.
    stl::SizeT requestLength = 0;
    // A body longer than a connection may hold on its own asks for this much
    // of the bodies' budget, and holds `reserved` of it once given.
    stl::SizeT roomWanted = 0;
    stl::SizeT reserved = 0;
    STimeT bodySinceMs = 0;
    STimeT headEndMs = 0;
    // A body holding room keeps pace by bringing sendingBytes at a time:
    // when it last did (or got its room), and what it brought since.
    STimeT paceSinceMs = 0;
    stl::SizeT paceBytes = 0;
    // When it got its room, and what had arrived of its request by then.
    STimeT roomSinceMs = 0;
    stl::SizeT roomFromBytes = 0;

    // Written only under the connections' lock: what a newcomer and the
    // accept thread see of it.
    StageE stage = StageE::Silent;
    STimeT sinceMs;
    // When its client was last heard from: accepted, answered, or bytes
    // read.
    STimeT heardMs;
    // A refused connection is closed by then, if its client has not closed
    // it before.
    STimeT drainDueMs = 0;

    stl::SizeT served = 0;
    bool closeAfterReply = false;
    // A newcomer answered that the station is busy: it holds no place.
    bool turnedAway = false;

    stl::SizeT buffered() const { return in.size() - taken; }
    bool whole() const { return requestLength > 0; }
    bool needsRoom() const { return roomWanted > 0 && reserved == 0; }
    // A chunked body that has filled the room it was given without ending.
    bool overRoom() const
    {
        return framing.framing == FramingE::Chunked && reserved > 0 && !chunks.done() && chunks.length() >= reserved;
    }

    Waiting waiting() const;
    RequestE request(const ConnectionBounds& bounds) const { return requestSoFar(waiting(), bounds); }
    // Where it stands while it waits in the poller for the rest of its
    // request.
    StageE waitingStage() const;

    // Looks at the bytes of the next request that the scans have not yet
    // seen: the end of its head, its framing, the end of its body.
    void look(STimeT now, const ConnectionBounds& bounds);
    // The bytes it is still to be read for: up to its head's end and one
    // byte past the head's bound, then its body within the room it has.
    stl::SizeT stillWanted(const ConnectionBounds& bounds) const;
    // `bytes` of its request have just been read.
    void arrived(stl::SizeT bytes, STimeT now, const ConnectionBounds& bounds);
    // Forgets the request just served; what followed it stays.
    void nextRequest();

private:
    // A head has just been found whole.
    void headEnded(STimeT now, const ConnectionBounds& bounds);
};

} // namespace http
} // namespace vesk

#endif
