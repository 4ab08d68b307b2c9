#ifndef HTTP_VESK_HTTP_LOG_H
#define HTTP_VESK_HTTP_LOG_H

#include "log/log.h"
#include "stl/time.h"
#include "stl/types.h"

// Every line of the local API names one source, "vesk_http_service.cpp",
// whichever of its files writes it, so that a log reader finds the whole
// service under one name.
namespace vesk {
namespace http {

constexpr const char* HTTP_LOG_SOURCE = "vesk_http_service.cpp";

// The file-and-line prefix without a level marker, for the lines that
// continue a message: they follow the gate of the thread's last message.
inline logging::Logger& continuationLine(stl::SizeT line)
{
    logging::log << "[" << HTTP_LOG_SOURCE << " #" << line << ": " << stl::time::DateTime() << "] ";
    return logging::log;
}

} // namespace http
} // namespace vesk

#define HTTP_LOG(level) \
    ::logging::Message(::logging::log, ::logging::LvlE::level, ::vesk::http::HTTP_LOG_SOURCE, __LINE__).stream()
#define HTTP_LOG_CONT() ::vesk::http::continuationLine(__LINE__)

#endif
