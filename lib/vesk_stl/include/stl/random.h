#ifndef STL_RANDOM_H
#define STL_RANDOM_H

namespace stl {
namespace random {

// A uniform integer from `min` to `max`, both included. Every call seeds its
// own engine from the platform's random source, so calls share no state and
// may run on any thread.
template <typename T>
T random(T min, T max);

template <>
int random<int>(int min, int max);

// There is no shared generator to seed; kept for callers that expect one.
void seed(int seed);

} // namespace random
} // namespace stl

#endif
