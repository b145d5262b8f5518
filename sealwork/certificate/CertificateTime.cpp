#include "CertificateTime.h"

#include <cstring>

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The number written by the two digits at text[at], or -1 when either is not a digit.
int twoDigits(const unsigned char* text, int at) {
  if (!isDigit(text[at]) || !isDigit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Moves the date by one day, forwards or backwards, by the Gregorian calendar. A day
// that does not exist in its month stays one that does not, for the date type to refuse.
void nextDay(int* year, int* month, int* day) {
  if (*day != daysInMonth(*year, *month)) {
    ++*day;
    return;
  }
  *day = 1;
  if (++*month > 12) {
    *month = 1;
    ++*year;
  }
}

void previousDay(int* year, int* month, int* day) {
  if (*day != 1) {
    --*day;
    return;
  }
  if (--*month < 1) {
    *month = 12;
    --*year;
  }
  *day = daysInMonth(*year, *month);
}

}  // namespace

struct tm* certificateTimeToTm(const ASN1_TIME* time, struct tm* result) {
  if (time == nullptr || result == nullptr) return nullptr;
  // The ASN1_STRING readers directly: the wrapper does not carry them.
  const int type = ASN1_STRING_type(time);
  const int length = ASN1_STRING_length(time);
  const unsigned char* text = ASN1_STRING_get0_data(time);
  if (length < 10 || text == nullptr) return nullptr;
  for (int i = 0; i < 10; ++i)
    if (!isDigit(text[i])) return nullptr;

  int year = 0;
  int at = 0;
  if (type == V_ASN1_UTCTIME) {
    year = twoDigits(text, 0);
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (length < 12) return nullptr;
    year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
    at = 4;
  } else {
    return nullptr;
  }
  int month = twoDigits(text, at);
  int day = twoDigits(text, at + 2);
  const int hour = twoDigits(text, at + 4);
  const int minute = twoDigits(text, at + 6);
  at += 8;
  if (month < 1 || month > 12 || minute < 0) return nullptr;

  int second = 0;
  if (at + 2 <= length && twoDigits(text, at) >= 0) {
    second = twoDigits(text, at);
    at += 2;
  }

  // Minutes east of UTC.
  int offset = 0;
  if (text[length - 1] == 'Z') {
    if (at >= length || text[at] != 'Z') return nullptr;
  } else {
    if (at + 5 > length || (text[at] != '+' && text[at] != '-')) return nullptr;
    const int hours = twoDigits(text, at + 1);
    const int minutes = twoDigits(text, at + 3);
    if (hours < 0 || minutes < 0) return nullptr;
    offset = (hours * 60 + minutes) * (text[at] == '-' ? -1 : 1);
  }

  // An offset time is brought to UTC; without an offset the fields stay as written.
  int utcHour = hour;
  int utcMinute = minute;
  if (offset != 0) {
    int minuteOfDay = hour * 60 + minute - offset;
    while (minuteOfDay < 0) {
      minuteOfDay += 24 * 60;
      previousDay(&year, &month, &day);
    }
    while (minuteOfDay >= 24 * 60) {
      minuteOfDay -= 24 * 60;
      nextDay(&year, &month, &day);
    }
    utcHour = minuteOfDay / 60;
    utcMinute = minuteOfDay % 60;
  }

  std::memset(result, 0, sizeof *result);
  result->tm_year = year - 1900;
  result->tm_mon = month - 1;
  result->tm_mday = day;
  result->tm_hour = utcHour;
  result->tm_min = utcMinute;
  result->tm_sec = second;
  return result;
}
