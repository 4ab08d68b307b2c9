#ifndef HTTP_VESK_HTTP_LOG_H
#define HTTP_VESK_HTTP_LOG_H

#include "log/log.h"
#include "stl/types.h"

// Every line of the local API names one source, "vesk_http_service.cpp",
// whichever of its files has a line to write, so that a log reader finds the
// whole service under one name. The lines are written by statements of that
// file (the functions below), so that the line number beside the name, and
// the site number that some texts carry, point at the statement that wrote
// the line.
namespace vesk {
namespace http {

constexpr const char* HTTP_LOG_SOURCE = "vesk_http_service.cpp";

// A message of `level` with the file-and-line prefix, for the statement's
// duration.
logging::Message serviceLine(logging::LvlE level);
// The prefix without a level marker, for the lines that continue a message:
// they follow the gate of the thread's last message.
logging::Logger& continuationLine();

// Exception: "Exception caught on line " <site> ": " and the exception's text.
void logCaughtException(const char* what);
// Exception: "HTTP service error [" <site> "] Unknown exception".
void logUnknownException();
// Warning: "HTTP service error [" <site> "] " and a result code's number.
void logResultCode(stl::UInt32T code);
// Debug: the text directly followed by the site's number.
void logDebugWithSite(const char* text);

} // namespace http
} // namespace vesk

#define HTTP_LOG(level) ::vesk::http::serviceLine(::logging::LvlE::level).stream()
#define HTTP_LOG_CONT() ::vesk::http::continuationLine()

#endif
