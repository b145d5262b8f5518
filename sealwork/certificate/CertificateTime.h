// The certificate's own reading of an X.509 time. It is not OpenSSL's ASN1_TIME_to_tm:
// that one accepts fractional seconds, which this refuses, and refuses days that do not
// exist in their month, which this accepts and leaves to the date type.
#pragma once

#include <ctime>

#include <openssl/asn1.h>

// Fills `result` with the UTC time of a UTCTime (YYMMDDhhmm[ss], 19YY from 50 up) or a
// GeneralizedTime (YYYYMMDDhhmm[ss]) ended by "Z" or by an offset "+hhmm" / "-hhmm",
// which is taken off (carried through the calendar). The month must be 01..12; day,
// hour, minute and second are kept as written. Every field of `result` other than the
// date and time is 0. Answers `result`, or null when the time is refused (a null time or
// result, another string type, a text too short or of another shape); no character
// beyond the time's own text is read, and nothing is queued on OpenSSL's error queue.
struct tm* certificateTimeToTm(const ASN1_TIME* time, struct tm* result);
