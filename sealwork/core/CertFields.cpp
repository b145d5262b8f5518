/*
 * Formats a time through a private stream's facet; the Z is literal, so the time passed must
 * already be UTC.
 */
#include "CertFields.h"

#include <iostream>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

std::string PosixTimeToUTCString(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  // The locale takes ownership of the facet.
  out.imbue(std::locale(std::cout.getloc(), new boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%SZ")));
  out << time;
  return out.str();
}
