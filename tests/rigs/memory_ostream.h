#ifndef VESK_TEST_RIGS_MEMORY_OSTREAM_H
#define VESK_TEST_RIGS_MEMORY_OSTREAM_H

#include "stl/stream.h"

#include <string>

namespace rigs {

// An output stream that keeps every byte written into it, so that a test can
// compare a type's stream text byte for byte without capturing a console.
class MemoryOStream : public stl::stream::OStreamBase {
public:
    using OStreamBase::write;
    stl::SizeT write(const stl::UInt8T* data, stl::SizeT size) override
    {
        m_text.append(reinterpret_cast<const char*>(data), static_cast<std::string::size_type>(size));
        return size;
    }
    void flush() override {}
    bool seek(stl::SizeT, SeekModeE) override { return false; }
    stl::SizeT position() override { return m_text.size(); }
    stl::SizeT size() override { return m_text.size(); }

    const std::string& text() const { return m_text; }
    // What was written so far, leaving the stream empty.
    std::string take()
    {
        std::string text;
        text.swap(m_text);
        return text;
    }

private:
    std::string m_text;
};

} // namespace rigs

#endif
