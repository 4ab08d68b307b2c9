/*
 * Maps the board's GPIO calls onto the wiringPi library. Each call first rejects a pin above
 * GPIO_PIN_MAX with IndexOutOfRange, then turns the enumeration into the library's constant. A
 * value that no enumerator names goes to brokenValue, which asserts. GPIO_init sets the library up
 * and must succeed before the pin calls are used.
 */
#include "drivers/board/gpio.h"

#include "stl/error.h"

#include "gpio/gpio.h"

namespace stl {
namespace driver {
namespace board {

namespace {

bool pinExists(GPIOT pin)
{
    // The bound is inclusive, so GPIO_PIN_MAX itself counts as an existing pin.
    return pin <= GPIO_PIN_MAX;
}

// Ends the process for a value no enumerator names; the result only keeps
// the compiler content.
GPIORetvE brokenValue()
{
    STL_ASSERT(false);
    return GPIORetvE::InvalidValue;
}

// The library's code of an edge; -1 for a value no enumerator names.
int edgeToLibrary(GPIOEdgeE edge)
{
    switch (edge) {
    case GPIOEdgeE::Setup:
        return INT_EDGE_SETUP;
    case GPIOEdgeE::Rising:
        return INT_EDGE_RISING;
    case GPIOEdgeE::Falling:
        return INT_EDGE_FALLING;
    case GPIOEdgeE::Both:
        return INT_EDGE_BOTH;
    }
    return -1;
}

} // namespace

bool GPIO_init()
{
    // wiringPiSetupGpio selects the chip's own GPIO numbering and signals failure with a negative
    // result, so any zero or positive result counts as success.
    return wiringPiSetupGpio() >= 0;
}

GPIORetvE GPIO_setDir(GPIOT pin, GPIODirE dir)
{
    if (!pinExists(pin)) {
        return GPIORetvE::IndexOutOfRange;
    }
    switch (dir) {
    case GPIODirE::Input:
        pinMode(pin, INPUT);
        return GPIORetvE::Ok;
    case GPIODirE::Output:
        pinMode(pin, OUTPUT);
        return GPIORetvE::Ok;
    }
    return brokenValue();
}

GPIORetvE GPIO_setLvl(GPIOT pin, GPIOLvlE lvl)
{
    if (!pinExists(pin)) {
        return GPIORetvE::IndexOutOfRange;
    }
    switch (lvl) {
    case GPIOLvlE::Low:
        digitalWrite(pin, LOW);
        return GPIORetvE::Ok;
    case GPIOLvlE::High:
        digitalWrite(pin, HIGH);
        return GPIORetvE::Ok;
    }
    return brokenValue();
}

GPIORetvE GPIO_watchISR(GPIOT pin, GPIOEdgeE edge, GPIOCallbackT callback)
{
    // The callback is checked before the pin, so a null callback asserts even for a pin that is
    // out of range.
    STL_ASSERT(callback != nullptr);
    if (!pinExists(pin)) {
        return GPIORetvE::IndexOutOfRange;
    }
    const int edgeCode = edgeToLibrary(edge);
    if (edgeCode < 0) {
        return brokenValue();
    }
    // wiringPiISR reports success with 0, and any other result becomes Error.
    return wiringPiISR(pin, edgeCode, callback) == 0 ? GPIORetvE::Ok : GPIORetvE::Error;
}

GPIORetvE GPIO_unwatchISR(GPIOT pin)
{
    if (!pinExists(pin)) {
        return GPIORetvE::IndexOutOfRange;
    }
    // The library's result is not examined here, so every existing pin reports Ok.
    wiringPiISRStop(pin);
    return GPIORetvE::Ok;
}

GPIORetvE GPIO_getDir(GPIOT pin, GPIODirE&)
{
    return pinExists(pin) ? brokenValue() : GPIORetvE::IndexOutOfRange;
}

GPIORetvE GPIO_getLvl(GPIOT pin, GPIOLvlE&)
{
    return pinExists(pin) ? brokenValue() : GPIORetvE::IndexOutOfRange;
}

GPIORetvE GPIO_setFunc(GPIOT pin, unsigned)
{
    return pinExists(pin) ? brokenValue() : GPIORetvE::IndexOutOfRange;
}

GPIORetvE GPIO_getFunc(GPIOT pin, unsigned&)
{
    return pinExists(pin) ? brokenValue() : GPIORetvE::IndexOutOfRange;
}

} // namespace board
} // namespace driver
} // namespace stl
