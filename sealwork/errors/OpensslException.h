// OpensslException: a failed call of OpenSSL or of the token library, reported from the
// calling thread's OpenSSL error queue.
#pragma once

#include "Exception.h"

class OpensslWrapper;

class OpensslException : public Exception {
 public:
  // Reports the oldest error of the calling thread's queue (error 0, code 1, when the
  // queue is empty) and empties the queue. Make it right after the failed call.
  explicit OpensslException(const OpensslWrapper* wrapper);
  // The same, but when the queue is empty the message is `step` (code 1): a short text
  // for the page that names the step that failed and why. It must hold no secret.
  OpensslException(const OpensslWrapper* wrapper, const char* step);
  // Reports `error`, which the caller has already taken from the queue, and empties
  // whatever is still queued.
  OpensslException(const OpensslWrapper* wrapper, unsigned long error);

  // OpenSSL's one-line text of the error, or the step's text when none was queued; at
  // most 255 characters.
  const char* what() const noexcept override { return m_message; }
  int errorCode() const override { return m_code; }

 private:
  void report(unsigned long error, const char* function, const char* step);

  const OpensslWrapper* m_wrapper;
  int m_code;
  char m_message[256];
};
