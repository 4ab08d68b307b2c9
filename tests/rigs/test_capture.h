#ifndef VESK_TEST_RIGS_TEST_CAPTURE_H
#define VESK_TEST_RIGS_TEST_CAPTURE_H

#include "rigs/stdout_capture.h"

#include <gtest/gtest.h>

#include <iostream>

namespace rigs {

// Standard output captured for the rest of a test. The framework's failure
// messages written meanwhile land in the capture as well, so when the test
// has failed by the end, everything captured is shown on standard error.
class TestCapture : public StdoutCapture {
public:
    TestCapture() = default;
    ~TestCapture()
    {
        if (::testing::Test::HasFailure()) {
            std::cerr << text() << std::flush;
        }
    }
};

} // namespace rigs

#endif
