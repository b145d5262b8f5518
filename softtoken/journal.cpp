// The call journal and fault injection of the soft token: the Call object that every
// entry point starts with, and the answer of an entry point that an exception left.
#include <deque>
#include <exception>
#include <new>
#include <stdexcept>

#include "state.h"

namespace vexil {
namespace softtoken {

namespace {

// Bounds of the journal (see vexil_softtoken_control.h).
constexpr size_t kJournalMax = 65536;
constexpr size_t kJournalValueMax = VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX;
constexpr size_t kJournalBytesMax = VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX;

// The journal entry of this thread's call that an exception left, for entryFailure().
thread_local uint64_t tUnwoundEntry = 0;

// Copies a template into a journal entry; a value longer than kJournalValueMax is
// recorded by its length only.
void recordTemplate(Entry* e, std::vector<Entry::Attr>* out, const CK_ATTRIBUTE* t, CK_ULONG n,
                    bool values) {
  if (!t) return;
  out->reserve(n);
  for (CK_ULONG i = 0; i < n; ++i) {
    Entry::Attr a;
    a.type = t[i].type;
    a.len = t[i].ulValueLen;
    a.hasValue = values && t[i].pValue && t[i].ulValueLen <= kJournalValueMax;
    if (a.hasValue) {
      const unsigned char* p = static_cast<const unsigned char*>(t[i].pValue);
      a.data.assign(p, p + t[i].ulValueLen);
    }
    e->bytes += sizeof(Entry::Attr) + sizeof(VEXIL_SOFTTOKEN_ATTR) + a.data.size();
    out->push_back(std::move(a));
  }
}

// Drops the oldest calls until the journal is within its bounds; the newest call stays.
void journalTrim_unlocked() {
  ModuleState& m = moduleState();
  while (m.journal.size() > 1 && (m.journal.size() > kJournalMax || m.journalBytes > kJournalBytesMax)) {
    m.journalBytes -= m.journal.front()->bytes;
    m.journal.pop_front();
  }
}

}  // namespace

// ---- Faults -------------------------------------------------------------------------

void faultsMeet_unlocked(const char* function, CK_RV* rv, int* exception) {
  std::vector<Fault>& faults = moduleState().faults;
  for (size_t i = 0; i < faults.size();) {
    Fault& f = faults[i];
    if (f.function != function) {
      ++i;
      continue;
    }
    ++f.seen;
    bool hit = f.seen >= f.nth && (f.times == 0 || f.seen < f.nth + f.times);
    if (hit && *rv == CKR_OK && *exception == kNoException) {
      *rv = f.rv;
      *exception = f.exception;
    }
    if (f.times != 0 && f.seen >= f.nth + f.times - 1) {
      faults.erase(faults.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

void throwInjected(int exception) {
  if (exception == kThrowBadAlloc) throw std::bad_alloc();
  if (exception == kThrowRuntimeError) throw std::runtime_error("exception injected by the test control");
}

// ---- Call ---------------------------------------------------------------------------

Call::Call(const char* function)
    : lock_(moduleState().mu), entry_(nullptr), injected_(CKR_OK), exception_(kNoException),
      uncaught_(std::uncaught_exceptions()) {
  ModuleState& m = moduleState();
  if (m.journalOn) {
    std::unique_ptr<Entry> e(new Entry);
    e->function = function;
    e->seq = ++m.journalSeq;
    entry_ = e.get();
    m.journal.push_back(std::move(e));
  }
  faultsMeet_unlocked(function, &injected_, &exception_);
}

// The lock is still held here: the entry's size is final, the journal is trimmed. A call
// that an exception leaves ends the operation it was a step of; entryFailure() gives its
// entry the answer.
Call::~Call() {
  ModuleState& m = moduleState();
  if (std::uncaught_exceptions() > uncaught_) {
    if (stepKind_ >= 0) {
      auto it = m.sessions.find(stepSession_);
      if (it != m.sessions.end()) it->second.op[stepKind_].reset();
    }
    if (entry_) tUnwoundEntry = entry_->seq;
  }
  if (!entry_) return;
  m.journalBytes += entry_->bytes;
  journalTrim_unlocked();
}

Call& Call::slot(CK_SLOT_ID id) {
  if (entry_) entry_->slot = id;
  return *this;
}
Call& Call::session(CK_SESSION_HANDLE h) {
  if (entry_) entry_->session = h;
  return *this;
}
Call& Call::object(CK_OBJECT_HANDLE h) {
  if (entry_) entry_->object = h;
  return *this;
}
Call& Call::userType(CK_USER_TYPE u) {
  if (entry_) entry_->userType = u;
  return *this;
}
Call& Call::pinLength(CK_ULONG len) {
  if (entry_) entry_->pinLen = len;
  return *this;
}
Call& Call::mechanism(const CK_MECHANISM* mech) {
  if (!mech || !entry_) return *this;
  entry_->hasMechanism = true;
  entry_->mechanism = mech->mechanism;
  if (mech->pParameter && mech->ulParameterLen && mech->ulParameterLen <= kJournalValueMax) {
    const unsigned char* p = static_cast<const unsigned char*>(mech->pParameter);
    entry_->mechParam.assign(p, p + mech->ulParameterLen);
    entry_->bytes += entry_->mechParam.size();
  }
  return *this;
}
Call& Call::templ(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->templ, t, n, true);
  return *this;
}
Call& Call::privateTemplate(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->privateTemplate, t, n, true);
  return *this;
}
Call& Call::outputTemplate(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->templ, t, n, false);
  return *this;
}

Call& Call::step(CK_SESSION_HANDLE h, OpKind kind) {
  stepSession_ = h;
  stepKind_ = kind;
  return *this;
}

CK_RV Call::injected() {
  throwInjected(exception_);
  return injected_;
}

CK_RV Call::fault() {
  throwInjected(exception_);
  if (injected_) return injected_;
  return moduleState().initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV Call::ret(CK_RV rv) {
  if (entry_) entry_->rv = rv;
  return rv;
}

CK_RV entryFailure() noexcept {
  CK_RV rv = CKR_GENERAL_ERROR;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
  }
  uint64_t seq = tUnwoundEntry;
  tUnwoundEntry = 0;
  if (!seq) return rv;
  try {
    // Other calls may have come in since: the entry is found by its number, unless it
    // was dropped meanwhile.
    std::lock_guard<std::mutex> lock(moduleState().mu);
    std::deque<std::unique_ptr<Entry>>& j = moduleState().journal;
    for (auto it = j.rbegin(); it != j.rend(); ++it) {
      if ((*it)->seq != seq) continue;
      (*it)->rv = rv;
      break;
    }
  } catch (...) {
  }
  return rv;
}

}  // namespace softtoken
}  // namespace vexil
