#pragma once
// Time codes: the three base-36 characters after the "." of a cache file's
// name, saying in which minute after the server's start the page was written.
//
// A code counts whole minutes since start modulo 36^3 (46656 minutes, about
// 32.4 days), so in the first day it runs from 000 to 13Z and then simply
// goes on (140, 141, ...) instead of repeating the first day's codes. Expiry
// reads a code as a minute relative to the current one (PageAgeMs), which
// stays right across the wrap as long as no file lives a whole cycle.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelt {

inline constexpr int64_t kTimeCodeCycleMinutes = 36 * 36 * 36;

// Whole minutes of an elapsed time (a date-time duration, in days), rounded
// down; negative for a moment before the start (the clock was set back).
int64_t ElapsedMinutes(double elapsed);

// The code of a page written `elapsed` after the start: the whole minutes,
// modulo 46656, as three base-36 digits 0-9 A-Z, most significant first.
// 00:00:59 gives "000", 02:05:40 gives "03H", 23:59 gives "13Z". Never throws.
std::string EncodeTimeCode(double elapsed);

// The minutes counted by the first three characters of `code`, as a
// fraction of a day ("03H" and "03h" both give 2 h 05 min). Values of a day
// and more are valid: codes go on past the first day. Throws
// TimeEncodeError("Invalid argument to time encode") when `code` has fewer
// than three characters or one of them is not 0-9, A-Z or a-z.
double DecodeTimeCode(std::string_view code);

// How long ago, in ms, a page whose name carries `code` was written, seen
// `now_elapsed_ms` after the start. The write moment is the start of the
// coded minute, so the result is up to 59999 ms more than the true age. A
// code up to one day ahead of the current minute is taken as a page written
// before the clock was set back (the end of summer time, say) and gives a
// negative age. Throws like DecodeTimeCode.
int64_t PageAgeMs(std::string_view code, int64_t now_elapsed_ms);

// A date-time duration (days) in whole milliseconds, rounded to the nearest.
int64_t DurationMs(double days);

}  // namespace zelt
