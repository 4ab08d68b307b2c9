#include "stl/random.h"

#include "stl/error.h"

#include <random>

namespace stl {
namespace random {

template <>
int random<int>(int min, int max)
{
    STL_ASSERT(min <= max);
    std::random_device source;
    std::mt19937 engine(source());
    // Over int rather than unsigned: the same draws for the bounds in use
    // (0 <= min <= max), and a negative range does not wrap into nonsense.
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(engine);
}

void seed(int /*seed*/) {}

} // namespace random
} // namespace stl
