/*
 * Gives each test a private token store and a loaded soft token module, and wraps the PKCS #11
 * calls that tests repeat. SoftTokenStore redirects VEXIL_SOFTTOKEN_DIR to a temporary folder and
 * writes token files there; SoftTokenModule loads the library and obtains its standard and control
 * tables. SoftTokenTest joins the two in a fixed order: the store comes first and goes last,
 * because the module finds its tokens through that variable. The journal is copied into plain C++
 * values for tests to examine.
 */
#include "softtoken_fixture.h"

#include <cstdlib>
#include <dlfcn.h>

#include "store.h"

namespace vexiltest {

namespace st = vexil::softtoken;

std::string fileText(const std::string& path) {
  st::Bytes b;
  if (!st::readFile(path, &b)) return std::string();
  return std::string(b.begin(), b.end());
}

std::string runPkcs11Tool(const std::string& args, int* status) {
#ifdef VEXIL_PRELOAD
  // The double quotes let the shell expand the caller's ASAN_OPTIONS, so the leak setting is
  // appended to the existing options and does not replace them.
  const std::string preload = "LD_PRELOAD='" VEXIL_PRELOAD "' ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ";
#else
  const std::string preload;
#endif
  std::string out;
  const int result =
      runCommand(preload + "pkcs11-tool --module '" + softTokenModulePath() + "' " + args + " 2>&1", &out);
  if (status)
    *status = result;
  else
    EXPECT_EQ(0, result) << "pkcs11-tool " << args << ":\n" << out;
  return out;
}

SoftTokenStore::SoftTokenStore() : tmp_("softtoken") {
  const char* old = getenv("VEXIL_SOFTTOKEN_DIR");
  // Remembered apart from the value, so that a variable that was set but empty is restored as
  // empty and one that was unset is removed again.
  hadOld_ = old != nullptr;
  if (old) old_ = old;
  setenv("VEXIL_SOFTTOKEN_DIR", tmp_.path().c_str(), 1);
}

SoftTokenStore::~SoftTokenStore() {
  if (hadOld_)
    setenv("VEXIL_SOFTTOKEN_DIR", old_.c_str(), 1);
  else
    unsetenv("VEXIL_SOFTTOKEN_DIR");
}

// An empty PIN in the options turns into a cleared hasUserPin or hasSoPin. The token data is built
// before a slot is chosen, so options that are refused leave no file behind.
CK_SLOT_ID SoftTokenStore::addToken(const TokenOptions& o) {
  st::TokenSetup setup;
  setup.label = o.label;
  setup.serial = o.serial;
  setup.model = o.model;
  setup.manufacturer = o.manufacturer;
  setup.hasUserPin = !o.userPin.empty();
  setup.userPin = o.userPin;
  setup.hasSoPin = !o.soPin.empty();
  setup.soPin = o.soPin;
  setup.maxTries = o.maxTries;
  setup.pinIterations = o.pinIterations;
  setup.extraFlags = o.extraFlags;
  st::TokenData t;
  std::string err;
  if (!st::makeTokenData(setup, &t, &err)) throw std::runtime_error("addToken: " + err);
  // Any slot from 0 up is taken as given; a negative one asks for a free slot in this store.
  unsigned long slot = o.slot >= 0 ? static_cast<unsigned long>(o.slot) : st::freeSlot(dir());
  if (st::createTokenFile(dir(), slot, t) != st::CreateResult::kOk)
    throw std::runtime_error("addToken: cannot create the token file");
  if (o.removed) setRemoved(slot, true);
  return slot;
}

std::string SoftTokenStore::tokenFile(CK_SLOT_ID slot) const { return st::tokenPath(dir(), slot); }

void SoftTokenStore::setRemoved(CK_SLOT_ID slot, bool removed) {
  if (!st::setTokenRemoved(dir(), slot, removed)) throw std::runtime_error("cannot change the marker");
}

// The pointer leads into this call's own template and is valid only as long as the JournalCall is.
// If a type occurs twice, the first one counts.
const JournalAttr* JournalCall::attr(CK_ATTRIBUTE_TYPE type) const {
  for (const JournalAttr& a : templ)
    if (a.type == type) return &a;
  return nullptr;
}

SoftTokenModule::SoftTokenModule(const std::string& path) {
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
  auto getCtl = reinterpret_cast<VEXIL_C_VendorGetFunctionList>(dlsym(lib_, "C_VendorGetFunctionList"));
  // The checks run from left to right, so neither entry point is called unless both were found.
  // The library is closed by hand because the destructor does not run when a constructor throws.
  if (!getList || !getCtl || getList(&p11_) != CKR_OK || getCtl(&ctl_) != CKR_OK) {
    dlclose(lib_);
    throw std::runtime_error("the module lacks its entry points");
  }
  ctl_->journal_enable(CK_TRUE);
}

SoftTokenModule::~SoftTokenModule() {
  // Has to precede dlclose, which may unmap the code behind both tables. The result is ignored,
  // since the module may already be finalised. Pointers taken from p11() or control() must not be
  // used after this.
  p11_->C_Finalize(nullptr);  // also when a test initialised the module itself
  ctl_->clear_faults();
  dlclose(lib_);
}

CK_RV SoftTokenModule::initialize() {
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = p11_->C_Initialize(&args);
  if (rv == CKR_OK) initialized_ = true;
  return rv;
}

CK_RV SoftTokenModule::finalize() {
  CK_RV rv = p11_->C_Finalize(nullptr);
  if (rv == CKR_OK) initialized_ = false;
  return rv;
}

namespace {

// A null data pointer is recorded as hasValue = false while the length is kept, which tells an
// attribute without a value from one whose value is empty.
std::vector<JournalAttr> copyAttrs(const VEXIL_SOFTTOKEN_ATTR* a, CK_ULONG n) {
  std::vector<JournalAttr> out;
  for (CK_ULONG i = 0; i < n; ++i) {
    JournalAttr j;
    j.type = a[i].type;
    j.hasValue = a[i].data != nullptr;
    if (j.hasValue) j.data.assign(a[i].data, a[i].data + a[i].data_len);
    j.len = a[i].data_len;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Copies every entry, so the result stays usable after journal_clear or further calls. If an entry
// cannot be read, the entries before it are returned.
std::vector<JournalCall> SoftTokenModule::journal() const {
  std::vector<JournalCall> out;
  CK_ULONG n = 0;
  ctl_->journal_count(&n);
  for (CK_ULONG i = 0; i < n; ++i) {
    VEXIL_SOFTTOKEN_CALL c;
    if (ctl_->journal_entry(i, &c) != CKR_OK) break;
    JournalCall j;
    j.function = c.function;
    j.rv = c.rv;
    j.slot = c.slot;
    j.session = c.session;
    j.object = c.object;
    j.userType = c.user_type;
    j.pinLen = c.pin_len;
    j.hasMechanism = c.has_mechanism != CK_FALSE;
    j.mechanism = c.mechanism;
    if (c.mechanism_param)
      j.mechanismParam.assign(c.mechanism_param, c.mechanism_param + c.mechanism_param_len);
    j.templ = copyAttrs(c.template_attrs, c.template_len);
    j.templ2 = copyAttrs(c.template2_attrs, c.template2_len);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<JournalCall> SoftTokenModule::journal(const std::string& function) const {
  std::vector<JournalCall> all = journal(), out;
  // Moving out of `all` is harmless because journal() has just returned it as a copy of its own.
  for (JournalCall& c : all)
    if (c.function == function) out.push_back(std::move(c));
  return out;
}

// The store must exist before initialize(), where the module reads the folder variable. Faults are
// cleared before that call so that none left over can make it fail, and the journal is cleared
// after it so that a test does not find the fixture's own C_Initialize there.
void SoftTokenTest::SetUp() {
  store_.reset(new SoftTokenStore);
  TokenOptions o;
  if (firstToken(&o)) store_->addToken(o);
  module_.reset(new SoftTokenModule);
  p11_ = module_->p11();
  ctl_ = module_->control();
  ctl_->clear_faults();
  ASSERT_EQ(CKR_OK, module_->initialize());
  ctl_->journal_clear();
}

void SoftTokenTest::TearDown() {
  // The module is finalised while the store folder and its variable still exist; only then does
  // the store restore the environment.
  module_.reset();
  store_.reset();
}

CK_SESSION_HANDLE SoftTokenTest::openSession(CK_SLOT_ID slot, bool rw) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  // CKF_SERIAL_SESSION is required by PKCS #11 for every session, read-only ones included.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  CK_RV rv = p11_->C_OpenSession(slot, flags, nullptr, nullptr, &s);
  EXPECT_EQ(CKR_OK, rv) << "C_OpenSession";
  return s;
}

CK_RV SoftTokenTest::login(CK_SESSION_HANDLE s, const std::string& pin, CK_USER_TYPE user) {
  // C_Login takes a non-const pointer, hence the copy. The length leaves out the terminator, so an
  // empty PIN is passed as a valid pointer with length 0.
  std::string p = pin;
  return p11_->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR*>(&p[0]), p.size());
}

CK_FLAGS SoftTokenTest::tokenFlags(CK_SLOT_ID slot) {
  // Zeroed, so that the function does not return an indeterminate value if the call fails without
  // filling the structure.
  CK_TOKEN_INFO ti = {};
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(slot, &ti)) << "C_GetTokenInfo";
  return ti.flags;
}

CK_OBJECT_HANDLE SoftTokenTest::createData(CK_SESSION_HANDLE s, const std::string& label, bool token,
                                           bool destroyable) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, canDestroy = destroyable ? CK_TRUE : CK_FALSE;
  std::string l = label;
  // The entries point at the locals above, which live until C_CreateObject returns. An empty label
  // is passed as a null pointer with length 0. The count of 4 in the call must follow any change
  // to this list.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &onToken, 1},
                      {CKA_DESTROYABLE, &canDestroy, 1},
                      {CKA_LABEL, l.empty() ? nullptr : &l[0], l.size()}};
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_EQ(CKR_OK, p11_->C_CreateObject(s, t, 4, &h)) << "C_CreateObject";
  return h;
}

}  // namespace vexiltest
