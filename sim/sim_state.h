// State shared by the simulated board's sources.
#pragma once

#include <cstdint>

// Configures the board from the environment the first time it is used; exits with
// status 2 and a message when a setting does not parse.
void simEnsureConfigured();

// Adds one line to the trace at the current virtual time.
void simRecord(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The time that one board call takes (settings.callUs); may deliver a due poweroff.
void simSpendCallTime();

bool simPinFails(int pin);
// The reading for the analogue input: the fixed one or the battery file's.
int simBatteryReading();
