#pragma once
// Date-time values as the rest of the program keeps them: a double counting
// days since 30 December 1899, the fraction being the time of day, in local
// time. Durations (the expiry age) are fractions of a day.
//
// The clock can be replaced by a test so that time comes from the test, not
// from the machine.

#include <cstdint>
#include <string>

namespace zelt {

inline constexpr double kMsPerDay = 86400000.0;

// The current local date and time.
double Now();

// Replaces the clock for the whole process (nullptr restores the system
// clock). Tests only; not to be called while other threads read the clock.
using ClockFunction = double (*)();
void SetClockForTest(ClockFunction clock);

// hours*3600000 + minutes*60000 + seconds*1000 + ms as a fraction of a day.
// Throws TimeEncodeError("Invalid argument to time encode") for hours above
// 23, minutes or seconds above 59, ms above 999 or any negative field.
double EncodeTime(int hours, int minutes, int seconds, int ms);

// Days since 30 December 1899 of a calendar date (proleptic Gregorian).
double EncodeDate(int year, int month, int day);

struct DateTimeFields {
  int year, month, day, hour, minute, second, ms;
};
// The calendar fields of a value, rounded to the nearest millisecond.
DateTimeFields DecodeDateTime(double value);

// The locale's (LC_TIME) date and time separators: "." and ":" under a
// Russian locale, "/" and ":" under C. Read from the process's locale each
// call; start-up sets the locale from the environment once.
char LocaleDateSeparator();
char LocaleTimeSeparator();

// "dd<ds>mm<ds>yyyy hh<ts>nn<ts>ss", day and month first, hours 00 to 23.
std::string FormatMoment(double value, char date_separator, char time_separator);

// "hh<ts>nn<ts>ss" of a duration below one day.
std::string FormatDuration(double value, char time_separator);

}  // namespace zelt
