#ifndef VESK_GPIO_GPIO_SIM_H
#define VESK_GPIO_GPIO_SIM_H

// What tests see of the simulated pin bank behind gpio/gpio.h. Every function
// here is safe to call from any thread, alongside the library calls.

#include "gpio/gpio.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace gpio_sim {

// Pins 0 to kPinCount - 1 exist. Library calls for other pins change nothing
// (wiringPiISR returns -1); the functions below throw std::out_of_range.
inline constexpr int kPinCount = 32;

enum class EdgeE { Falling, Rising };

// The library calls, for counting and for injected failures.
enum class CallE { Setup, PinMode, DigitalWrite, Isr, IsrStop };

// Back to power-on: every pin an input at LOW with its output latch LOW and no
// edge selected, every watch stopped (its thread joined), counters, recording
// and injected failures cleared. Must not be called from a callback.
void reset();

// The pin's electrical level: an output shows its latch (the last
// digitalWrite, also one made while it was still an input), an input the
// level last driven by raiseEdge/driveInput.
int level(int pin);
int direction(int pin); // INPUT or OUTPUT

// Drives an input pin to the edge's end level and, when the watch on the pin
// selects that edge, queues one call of its callback on the pin's interrupt
// thread. Returns whether a call was queued. Throws std::logic_error when the
// pin is an output: nothing outside could drive it.
bool raiseEdge(int pin, EdgeE edge);

// Sets an input pin's level; a change is an edge as with raiseEdge, an equal
// level is none. Returns whether a callback call was queued.
bool driveInput(int pin, int level);

// Callback calls that have returned on the pin since reset(). The count
// survives the pin's watch being stopped.
std::uint64_t callbacksDone(int pin);

// Waits until at least `count` callback calls on the pin have returned;
// false on time-out.
bool waitCallbacks(int pin, std::uint64_t count, std::chrono::milliseconds timeout);

// raiseEdge, then waits for that very call to return. False when no call was
// queued or it did not return in time.
bool raiseEdgeAndWait(int pin, EdgeE edge, std::chrono::milliseconds timeout);

bool isWatched(int pin);
// The edge code the pin's watch was registered with (INT_EDGE_*), -1 when the
// pin is not watched.
int watchEdgeCode(int pin);

bool isSetUp(); // wiringPiSetupGpio succeeded since reset()
std::uint64_t callCount(CallE call); // calls since reset(), failed ones too

// While on, wiringPiSetupGpio returns -1 and wiringPiISR returns -1 without
// registering anything. Other calls cannot fail.
void setFailing(CallE call, bool failing);

enum class EventKindE {
    Start, // the pin's state when the recording began
    Mode,  // pinMode (value: the mode asked for)
    Write, // digitalWrite (value: the level asked for)
    Input  // raiseEdge / driveInput (value: the level driven)
};

struct PinEvent {
    int pin;
    EventKindE kind;
    int value;
    int level;     // the pin's electrical level after the event
    int direction; // the pin's direction after the event
};

// Records every call touching the given pins, across pins in the order they
// happened, starting with one Start event per pin. A new recording replaces
// the previous one.
void startRecording(std::initializer_list<int> pins);
void startRecording(const std::vector<int>& pins);
// Ends the recording and returns it; later calls leave it alone.
std::vector<PinEvent> stopRecording();
// A copy of what the running (or last) recording holds so far.
std::vector<PinEvent> recorded();

} // namespace gpio_sim

#endif
