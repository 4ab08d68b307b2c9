#ifndef VESK_VESK_PAIR_CODE_GENERATOR_H
#define VESK_VESK_PAIR_CODE_GENERATOR_H

#include "stl/string.h"
#include "stl/timer.h"
#include "stl/types.h"

namespace vesk {

// The six-digit code with which a user pairs the station with an account.
// Every activation draws a fresh code that is valid for two minutes and is
// accepted once. Not thread-safe: its owner serialises the calls.
class PairCodeGenerator {
public:
    static constexpr stl::SizeT PAIR_CODE_SIZE = 6;
    static constexpr STimeT PAIR_ACTIVE_TIME_MS = 120000;

    PairCodeGenerator();

    // A new code and a new window.
    void activate();
    // The code stays as it was.
    void deactivate();
    // Stays true after the window has run out until check() notices.
    bool active() const { return m_active; }

    // `code` must not be null (assertion) and must hold at least six
    // characters. True when it equals the current code within the window;
    // the code is then used up.
    bool check(const char* code);

    // Six blanks before the first activation.
    stl::String pairCode() const;

    void renewPairCode();

private:
    bool m_active = false;
    char m_pairCode[PAIR_CODE_SIZE];
    stl::timer::Countdown m_timeout;
};

} // namespace vesk

#endif
