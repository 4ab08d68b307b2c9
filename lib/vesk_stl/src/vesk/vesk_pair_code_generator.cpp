/*
 * Keeps a pairing code of PAIR_CODE_SIZE random digits, valid during one window of
 * PAIR_ACTIVE_TIME_MS after activate(). check() accepts the code at most once. After a match or an
 * expiry, only another activate() opens a window again, and it also draws a new code.
 */
#include "vesk/vesk_pair_code_generator.h"

#include "log/log.h"
#include "stl/error.h"
#include "stl/random.h"

#include <cstring>

namespace vesk {

PairCodeGenerator::PairCodeGenerator() : m_timeout(stl::time::Millis(PAIR_ACTIVE_TIME_MS))
{
    // Until the first activate() the code is all spaces; check() refuses anyway, since pairing is
    // not active.
    std::memset(m_pairCode, ' ', PAIR_CODE_SIZE);
}

void PairCodeGenerator::activate()
{
    renewPairCode();
    m_timeout.reset();
    m_active = true;
}

void PairCodeGenerator::deactivate()
{
    m_timeout.stop();
    m_active = false;
}

bool PairCodeGenerator::check(const char* code)
{
    STL_ASSERT(code != nullptr);
    // The station's code never reaches the log: whoever reads the log could
    // pair in its place while the window runs.
    if (!m_active) {
        LOG_AT(Info) << "Comparing pairing code: not active" << stl::endl;
        LOG_AT(Info) << "Pairing not active" << stl::endl;
        return false;
    }
    // Expiry is only noticed here, at the next check, which also closes the window.
    if (m_timeout.expired()) {
        m_active = false;
        LOG_AT(Info) << "Comparing pairing code: window over" << stl::endl;
        LOG_AT(Info) << "Pairing timeout" << stl::endl;
        return false;
    }
    // Exactly PAIR_CODE_SIZE bytes are compared, so code must point to at least that many; no
    // terminator is needed.
    const bool equal = std::memcmp(code, m_pairCode, PAIR_CODE_SIZE) == 0;
    LOG_AT(Info) << "Comparing pairing code: " << (equal ? "match" : "no match") << stl::endl;
    if (equal) {
        // A match closes the window so the same code cannot pair a second time.
        m_active = false;
    }
    return equal;
}

stl::String PairCodeGenerator::pairCode() const
{
    return stl::String(m_pairCode, PAIR_CODE_SIZE);
}

void PairCodeGenerator::renewPairCode()
{
    for (char& digit : m_pairCode) {
        // Each character is '0' plus the value from stl::random::random(0, 9).
        digit = static_cast<char>('0' + stl::random::random<int>(0, 9));
    }
    LOG_AT(Debug) << "Generated pair code: ******" << stl::endl;
}

} // namespace vesk
