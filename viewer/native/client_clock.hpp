#pragma once
// The steady clock of the session client, in seconds. Every reading the
// client takes goes through now(), so that tests can put a clock of their own
// in its place and check the session-time rules without sleeping.
namespace kvo::client_clock {

using Source = double (*)();

// Seconds of the steady clock (nanoseconds / 1e9), or of the replacement.
double now();

// Puts `source` in place of the steady clock (null: the steady clock again)
// and returns the source used before. Any thread; readers see it at once.
Source replace(Source source);

}  // namespace kvo::client_clock
