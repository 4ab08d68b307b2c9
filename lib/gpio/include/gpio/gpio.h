#ifndef VESK_GPIO_GPIO_H
#define VESK_GPIO_GPIO_H

// The five calls the station makes into the board's GPIO library. They keep
// C linkage and the library's own signatures so that, on the board, the real
// library is linked in place of our simulated pin bank without touching the
// code that calls them.

// pinMode modes
inline constexpr int INPUT = 0;
inline constexpr int OUTPUT = 1;

// digitalWrite levels
inline constexpr int LOW = 0;
inline constexpr int HIGH = 1;

// wiringPiISR edge codes. SETUP keeps whatever edge the pin already selects.
inline constexpr int INT_EDGE_SETUP = 0;
inline constexpr int INT_EDGE_FALLING = 1;
inline constexpr int INT_EDGE_RISING = 2;
inline constexpr int INT_EDGE_BOTH = 3;

extern "C" {

// Sets the library up with pins in Broadcom numbering; negative on failure.
int wiringPiSetupGpio(void);

// mode: INPUT or OUTPUT.
void pinMode(int pin, int mode);

// value: LOW or HIGH. Drives the pin when it is an output.
void digitalWrite(int pin, int value);

// Calls `function` on the library's own thread of `pin` at every selected
// edge, until wiringPiISRStop. 0 on success.
int wiringPiISR(int pin, int edgeType, void (*function)(void));

// Ends the pin's interrupt watch; a pin that is not watched is left alone.
int wiringPiISRStop(int pin);

} // extern "C"

#endif
