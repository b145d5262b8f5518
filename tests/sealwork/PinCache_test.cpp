// The PIN cache file, its two formats and its key in the credential store.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "CredentialStore.h"
#include "Exception.h"
#include "OpensslPointer.h"
#include "PinCache.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

using vexiltest::readFile;
using vexiltest::writeFile;

// A cache file read with Boost alone.
struct Archive {
  // Both members hold what the file says: the pins are still masked or encrypted, as the version
  // tells.
  int version = 0;
  PinMap pins;
};
// Reads the elements in the order and under the names in which writeArchive writes them; an XML
// archive is sequential, so neither may change on one side alone.
Archive readArchive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  boost::archive::xml_iarchive archive(in);
  Archive result;
  archive >> boost::serialization::make_nvp("kVersion", result.version);
  archive >> boost::serialization::make_nvp("pins", result.pins);
  return result;
}
// Stores the pins as given, with no masking or encryption, so the caller supplies values that fit
// the version, or misfits on purpose.
void writeArchive(const std::string& path, int version, const PinMap& pins) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Declared after the stream and so destroyed before it: the archive's destructor writes the
  // closing root tag while the stream is still open.
  boost::archive::xml_oarchive archive(out);
  archive << boost::serialization::make_nvp("kVersion", version);
  archive << boost::serialization::make_nvp("pins", pins);
}

// EVP_DecodeBlock yields 3 bytes for each 4 characters and counts padding as zero bytes, so one
// byte is dropped for each '='. A value of 38 bytes takes 52 characters with one '=': 39 bytes
// come back and 38 are kept.
Bytes decodeBase64(const std::string& text) {
  Bytes bytes(text.size());
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  size_t padding = (text.size() >= 1 && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

// Decrypts a format-2 value independently of the cache.
std::string decrypt(const Bytes& key, const std::string& serial, const std::string& value) {
  const Bytes blob = decodeBase64(value);
  // The smallest value is a 12-byte nonce and a 16-byte tag around an empty PIN. The plain check
  // after it is needed because EXPECT_GE does not return, and the subtraction for the PIN's length
  // would wrap around.
  EXPECT_GE(blob.size(), 28u);
  if (blob.size() < 28) return "";
  std::string pin(blob.size() - 28, '\0');
  OpensslPtr<EVP_CIPHER_CTX> owner(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owner.get();
  int n = 0;
  // The order is fixed by GCM: key and nonce first, then the serial number as authenticated data
  // (null output), then the ciphertext between nonce and tag. The tag has to be set before the
  // final call, which compares it and so decides whether the serial and the value belong together.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&pin[0]), &n, blob.data() + 12, static_cast<int>(pin.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(blob.data() + blob.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&pin[0]) + n, &n) == 1;
  EXPECT_TRUE(ok) << "value does not decrypt: " << value;
  return ok ? pin : "";
}

// Gives each test its own cache folder and its own user data folder. XDG_DATA_HOME leads the
// credential store to the latter, so the tests find the key file there and leave the real user's
// store alone.
class PinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied at once, since the next setenv may invalidate the pointer from getenv.
    // The flag keeps a variable that was set but empty apart from one that was not set.
    if (old) savedDataHome = old, hadDataHome = true;
    useDataHome(dataHome.path());
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit a folder
  // that is deleted with this fixture.
  void TearDown() override {
    if (hadDataHome)
      setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  // Tests also call this while a PinCache exists, to make the same object meet another user's
  // store or an unusable one.
  void useDataHome(const std::string& folder) { setenv("XDG_DATA_HOME", folder.c_str(), 1); }
  std::string cacheFile() const { return plugin.path() + "/pcache"; }
  std::string keyFile() const { return dataHome.path() + "/Norda Co./pin-cache.key"; }
  // The key file holds the raw key bytes with no encoding, so its content can go to decrypt() as
  // it is.
  Bytes key() const {
    const std::string text = readFile(keyFile());
    return Bytes(text.begin(), text.end());
  }

  vexiltest::TempDir plugin{"plugin"};
  vexiltest::TempDir dataHome{"data"};
  std::string savedDataHome;
  bool hadDataHome = false;
};

// The constructor writes a valid format-2 archive with no entries, while the key waits for the
// first PIN to be saved.
TEST_F(PinCacheTest, ConstructionMakesAnEmptyCacheWithoutAKey) {
  PinCache cache(plugin.path());
  EXPECT_EQ(cacheFile(), cache.path());
  const std::string text = readFile(cacheFile());
  EXPECT_NE(std::string::npos, text.find("<kVersion>2</kVersion>"));
  EXPECT_NE(std::string::npos, text.find("<count>0</count>"));
  EXPECT_EQ(0, readArchive(cacheFile()).pins.size());
  EXPECT_FALSE(cache.load("1234"));
  struct stat st;
  EXPECT_NE(0, stat(keyFile().c_str(), &st)) << "a key was made with nothing to encrypt";
}

// The constructor accepts a file that is already there without parsing it, so damage shows only in
// load and save. Save has to read the old entries before it writes, and therefore fails with the
// file unchanged.
TEST_F(PinCacheTest, DamagedFileIsLeftUntouched) {
  writeFile(cacheFile(), "not an archive");
  PinCache cache(plugin.path());
  EXPECT_EQ("not an archive", readFile(cacheFile()));
  EXPECT_THROW(cache.load("1"), boost::archive::archive_exception);
  EXPECT_THROW(cache.save("1", "1234"), boost::archive::archive_exception);
  EXPECT_EQ("not an archive", readFile(cacheFile()));
}

// Damage at the end of the file or in an end tag: refused as damaged (or read), never
// fatal to the process and never read out of bounds (the sanitizer build sees that).
TEST_F(PinCacheTest, DamagedEndsAndTagsAreNotFatal) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string& text);
    // True when load must throw, false when the parser tolerates the damage and the PIN must still
    // come back.
    bool refused;
  };
  // The offsets count characters of the tags: 12 keeps "</boost_seri" of the closing root tag, and
  // 8 steps over the whole "</count>" that the longer tag replaces.
  static const Case kCases[] = {
      {"no closing root tag",
       [](const std::string& t) { return t.substr(0, t.rfind("</boost_serialization>")); }, true},
      {"closing root tag cut short",
       [](const std::string& t) { return t.substr(0, t.rfind("</boost_serialization>") + 12); }, true},
      {"another closing root tag",
       [](const std::string& t) { return t.substr(0, t.rfind("</boost_serialization>")) + "</pins>\n"; }, true},
      {"end tag longer than its name",
       [](const std::string& t) { return t.substr(0, t.find("</count>")) + "</countxxxx>" + t.substr(t.find("</count>") + 8); },
       false},
  };
  PinMap pins;
  // Masked here, because the archive is written as version 1, where the cache expects masked
  // values.
  pins["SN-1"] = addMask("SN-1", "1111");
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, so the damage of one case does not carry over into the next.
    writeArchive(cacheFile(), 1, pins);
    writeFile(cacheFile(), row.damage(readFile(cacheFile())));
    PinCache cache(plugin.path());
    if (row.refused) {
      EXPECT_THROW(cache.load("SN-1"), boost::archive::archive_exception);
    } else {
      EXPECT_EQ("1111", cache.load("SN-1").value_or("(none)"));
    }
  }
}

TEST_F(PinCacheTest, SaveLoadRemove) {
  PinCache cache(plugin.path());
  cache.save("serial-b", "1111");
  cache.save("serial-b", "2222");
  cache.save("Serial-c", "3333");
  // An empty PIN is a stored value and differs from a missing entry; value_or("none") below would
  // reveal a mix-up.
  cache.save("serial-a", "");
  EXPECT_EQ(std::string("2222"), cache.load("serial-b").value_or("none"));
  EXPECT_EQ(std::string(""), cache.load("serial-a").value_or("none"));

  const Archive archive = readArchive(cacheFile());
  EXPECT_EQ(2, archive.version);
  // Four saves but three entries: the second save for serial-b replaced the first.
  ASSERT_EQ(3u, archive.pins.size());
  // Ascending byte order in the file: 'S' sorts before 's'.
  const std::string text = readFile(cacheFile());
  EXPECT_LT(text.find("Serial-c"), text.find("serial-a"));
  EXPECT_LT(text.find("serial-a"), text.find("serial-b"));
  EXPECT_EQ(std::string::npos, text.find("2222"));

  const std::string before = readFile(cacheFile());
  EXPECT_FALSE(cache.remove("missing"));
  EXPECT_FALSE(cache.load("missing"));
  EXPECT_EQ(before, readFile(cacheFile())) << "a miss must not rewrite the file";

  EXPECT_TRUE(cache.remove("serial-b"));
  EXPECT_FALSE(cache.load("serial-b"));
  EXPECT_EQ(std::string("3333"), cache.load("Serial-c").value_or("none"));
  EXPECT_EQ(2u, readArchive(cacheFile()).pins.size());
}

// Saves one PIN twice under one serial number, so that the two stored values can differ only
// through what is drawn at random for each write.
TEST_F(PinCacheTest, Format2IsAesGcmUnderTheStoredKey) {
  PinCache cache(plugin.path());
  cache.save("0042", "secret-pin");
  const std::string first = readArchive(cacheFile()).pins.at("0042");
  cache.save("0042", "secret-pin");
  const std::string second = readArchive(cacheFile()).pins.at("0042");

  struct stat st;
  ASSERT_EQ(0, stat(keyFile().c_str(), &st));
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(32u, key().size());
  EXPECT_EQ(std::string::npos, first.find('\n'));
  // Nonce, ciphertext and tag: GCM does not pad, so the 10 characters of "secret-pin" give 10
  // bytes.
  EXPECT_EQ(12u + 10u + 16u, decodeBase64(first).size());
  EXPECT_EQ("secret-pin", decrypt(key(), "0042", first));
  EXPECT_EQ("secret-pin", decrypt(key(), "0042", second));
  EXPECT_NE(first, second) << "each write draws a new nonce";

  // The serial number is bound to the value: moved to another serial it does not decrypt.
  writeArchive(cacheFile(), 2, {{"0042", first}, {"0043", first}});
  // The cache object is older than this file content, so load has to read the file again. A value
  // that fails authentication counts as not cached and raises nothing.
  EXPECT_EQ(std::string("secret-pin"), cache.load("0042").value_or("none"));
  EXPECT_FALSE(cache.load("0043"));
}

// A format-1 file as an earlier release wrote it (archive library version 9), with its
// masked PINs as they stand in such files. Never regenerate it from addMask: it keeps the
// files of earlier users readable. SN-2's PIN is 40 characters long, longer than both the
// mask table and its serial number.
const char kFormat1File[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
    "<kVersion>1</kVersion>\n"
    "<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<count>3</count>\n"
    "\t<item_version>0</item_version>\n"
    "\t<item class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<first>SN&amp;3</first>\n"
    "\t\t<second>\x85\x8f\x07\x38\xb7</second>\n"
    "\t</item>\n"
    "\t<item>\n"
    "\t\t<first>SN-1</first>\n"
    "\t\t<second>\xd5\x9d\x4f\x67\xec\x95\x30\x63</second>\n"
    "\t</item>\n"
    "\t<item>\n"
    "\t\t<first>SN-2</first>\n"
    "\t\t<second>\xd4\x9e\x4e\x63\xed\x96\x31\x6f\xd4\x06\x14\xd0\xac\xde\xbb\x93"
    "\x56\xc1\x52\x57\x00\x96\x9a\x0a\x9b\xba\x85\x44\x71\xaa\x97\xab"
    "\x93\xd7\x05\x2a\x98\xe1\x44\x1c</second>\n"
    "\t</item>\n"
    "</pins>\n"
    "</boost_serialization>\n";

TEST_F(PinCacheTest, Format1IsReadAndRewrittenAsFormat2) {
  // The PINs behind the masked values of the file above. "SN&3" also covers XML escaping, since
  // the file holds it as "SN&amp;3".
  const PinMap plain = {
      {"SN-1", "12345678"}, {"SN-2", "0123456789abcdefghijklmnopqrstuvwxyzABCD"}, {"SN&3", "a pin"}};

  // The first change of either kind rewrites every other entry as format 2.
  struct Case {
    const char* name;
    void (*change)(PinCache&);
    const char* third;  // the PIN of SN&3 afterwards, null when removed
  };
  const Case cases[] = {
      {"remove", [](PinCache& cache) { EXPECT_TRUE(cache.remove("SN&3")); }, nullptr},
      {"save", [](PinCache& cache) { cache.save("SN&3", "new pin"); }, "new pin"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The length is given without the array's closing NUL, which would otherwise end up in the
    // file.
    writeFile(cacheFile(), std::string(kFormat1File, sizeof kFormat1File - 1));
    const std::string original = readFile(cacheFile());

    PinCache cache(plugin.path());
    for (const auto& entry : plain) EXPECT_EQ(entry.second, cache.load(entry.first).value_or("none"));
    // Removing an unknown serial changes nothing, so it must not trigger the conversion to format
    // 2 either.
    EXPECT_FALSE(cache.remove("SN-9"));
    EXPECT_EQ(original, readFile(cacheFile()));

    // Touches SN&3 alone; the checks after it show that SN-1 and SN-2 were unmasked and encrypted
    // along with it.
    row.change(cache);
    const Archive archive = readArchive(cacheFile());
    EXPECT_EQ(2, archive.version);
    EXPECT_EQ(plain.at("SN-1"), decrypt(key(), "SN-1", archive.pins.at("SN-1")));
    EXPECT_EQ(plain.at("SN-2"), decrypt(key(), "SN-2", archive.pins.at("SN-2")));
    ASSERT_EQ(row.third ? 3u : 2u, archive.pins.size());
    if (row.third) {
      EXPECT_EQ(row.third, decrypt(key(), "SN&3", archive.pins.at("SN&3")));
    }
  }
}

// The mask is an XOR of PIN, table and serial number, so applying it twice restores the PIN. With
// 70 characters the table runs through twice and 6 bytes more, and the 5-character serial number
// 14 times.
TEST(PinMask, WrapsAroundTableAndSerial) {
  const std::string serial = "12345";
  const std::string pin(70, 'A');
  const std::string masked = addMask(serial, pin);
  ASSERT_EQ(pin.size(), masked.size());
  EXPECT_EQ(pin, addMask(serial, masked));
  EXPECT_EQ("", addMask(serial, ""));
  // What remains after removing PIN and serial is the 32-byte table, repeated, and the
  // same under any serial number.
  const std::string other = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string maskedOther = addMask(other, pin);
  std::string table;
  for (size_t i = 0; i < pin.size(); ++i) {
    // XOR with the PIN and the repeated serial number cancels both and leaves the table byte for
    // position i. The second serial number has 72 characters and does not wrap within the PIN, so
    // agreement of the two shows that the table and the serial number wrap independently.
    const char m = static_cast<char>(masked[i] ^ pin[i] ^ serial[i % serial.size()]);
    EXPECT_EQ(m, static_cast<char>(maskedOther[i] ^ pin[i] ^ other[i % other.size()])) << i;
    if (i < 32)
      table += m;
    else
      EXPECT_EQ(table[i % 32], m) << i;
  }
  // With a table of zeros all the checks above would still hold, so this one is needed to show
  // that a table takes part at all.
  EXPECT_NE(std::string(32, '\0'), table);
}

// An unknown version must stop load and save alike. A save that went ahead would rewrite entries
// whose meaning it does not know.
TEST_F(PinCacheTest, OtherVersionsAreRefused) {
  writeArchive(cacheFile(), 3, {{"1", "x"}});
  const std::string original = readFile(cacheFile());
  PinCache cache(plugin.path());
  try {
    cache.load("1");
    ADD_FAILURE() << "version 3 accepted";
  } catch (const InternalErrorException& e) {
    EXPECT_EQ(12, e.errorCode());
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(nullptr, boost::get_error_info<tag_comment>(e));
    EXPECT_EQ("Unsupported version of cache file", *boost::get_error_info<tag_comment>(e));
  }
  EXPECT_THROW(cache.save("1", "y"), InternalErrorException);
  EXPECT_EQ(original, readFile(cacheFile()));
}

// A different data folder means a different key, so the stored values cannot be decrypted. They
// read as missing, and the next save drops them: of SN-1, SN-2 and SN-3 only the last remains.
TEST_F(PinCacheTest, AnotherUsersFileReadsAsEmpty) {
  PinCache cache(plugin.path());
  cache.save("SN-1", "1111");
  cache.save("SN-2", "2222");

  vexiltest::TempDir otherUser("other");
  useDataHome(otherUser.path());
  EXPECT_FALSE(cache.load("SN-1"));
  EXPECT_FALSE(cache.remove("SN-2"));
  cache.save("SN-3", "3333");
  const Archive archive = readArchive(cacheFile());
  ASSERT_EQ(1u, archive.pins.size());
  EXPECT_EQ(1u, archive.pins.count("SN-3"));
  EXPECT_EQ(std::string("3333"), cache.load("SN-3").value_or("none"));
}

// Without a usable key store a save must fail before it touches the cache file, and must not fall
// back to storing the PIN in a weaker form.
TEST_F(PinCacheTest, UnreachableStoreWritesNothing) {
  PinCache cache(plugin.path());
  cache.save("SN-1", "1111");
  const std::string before = readFile(cacheFile());

  // The user's data folder is a file: the store folder cannot be made.
  const std::string blocker = dataHome.path() + "/a-file";
  // A folder cannot be created below a regular file, and unlike missing permissions this holds for
  // root too.
  writeFile(blocker, "x");
  useDataHome(blocker);
  EXPECT_THROW(cache.save("SN-2", "2222"), CredentialStoreError);
  EXPECT_EQ(before, readFile(cacheFile()));

  // The store folder is the cache folder itself: the key would lie beside "pcache".
  vexiltest::TempDir nested("nested");
  const std::string beside = nested.path() + "/Norda Co.";
  // The cache folder gets the very name that the store uses inside the data folder, so that both
  // paths meet.
  ASSERT_EQ(0, mkdir(beside.c_str(), 0700));
  useDataHome(nested.path());
  PinCache besideCache(beside);
  EXPECT_THROW(besideCache.save("SN-1", "1111"), CredentialStoreError);
  EXPECT_EQ(std::string::npos, readFile(beside + "/pcache").find("1111"));
  struct stat st;
  EXPECT_NE(0, stat((beside + "/pin-cache.key").c_str(), &st));
}

TEST_F(PinCacheTest, SaveNeedsAWritableFile) {
  PinCache cache(plugin.path());
  // The constructor has just created the file, so it has to be removed afterwards to get a cache
  // without one.
  ASSERT_EQ(0, std::remove(cacheFile().c_str()));
  try {
    cache.save("SN-1", "1111");
    ADD_FAILURE() << "saved without a file";
  } catch (const std::system_error& e) {
    // The error code is compared with a portable condition, and what() must be the bare system
    // message with no prefix.
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code());
    EXPECT_EQ(std::string("No such file or directory"), e.what());
  }
  struct stat st;
  EXPECT_NE(0, stat(cacheFile().c_str(), &st)) << "save must not create the file";
  // A missing file gives load an empty stream, which already fails at the archive header.
  EXPECT_THROW(cache.load("SN-1"), boost::archive::archive_exception);
}

// The names in a folder.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list. The names are sorted because readdir
  // promises no order.
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the cache folder held when the replacing step was called.
struct ReplaceStep {
  static std::string from, fromText, toText;
  static mode_t fromMode;
  // Takes the place of the step that moves the new file over the old one. It records both files at
  // that moment, since the new one is gone once the save has failed, and then reports failure as a
  // system call does. The members are static because a plain function pointer carries no object.
  static int fail(const char* from, const char* to) {
    // Qualified, because the parameter of the same name hides the member.
    ReplaceStep::from = from;
    fromText = readFile(from);
    toText = readFile(to);
    struct stat st;
    fromMode = stat(from, &st) == 0 ? st.st_mode & 0777 : 0;
    // Set last, since the file reads and stat above may change errno.
    errno = EIO;
    return -1;
  }
};
std::string ReplaceStep::from, ReplaceStep::fromText, ReplaceStep::toText;
mode_t ReplaceStep::fromMode = 0;

TEST_F(PinCacheTest, WriteReplacesTheFileWhole) {
  PinCache cache(plugin.path());
  struct stat st;
  ASSERT_EQ(0, stat(cacheFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "a new cache file is private to the user";
  cache.save("SN-1", "1111");
  const std::string before = readFile(cacheFile());

  // A failure after the new file is written and before it replaces the old one (as a
  // crash there): the old file is whole, the new one was complete beside it.
  pinCacheReplaceStep = ReplaceStep::fail;
  EXPECT_THROW(cache.save("SN-2", "2222"), boost::archive::archive_exception);
  EXPECT_EQ(before, ReplaceStep::toText);
  // The new file lies in the cache folder itself, so the replacement stays within one file system,
  // as an atomic rename requires.
  EXPECT_EQ(plugin.path(), ReplaceStep::from.substr(0, ReplaceStep::from.rfind('/')));
  EXPECT_EQ(0600u, ReplaceStep::fromMode);
  EXPECT_NE(std::string::npos, ReplaceStep::fromText.find("<first>SN-2</first>"));
  // The closing root tag proves that the archive was finished before the replacing step was
  // called.
  EXPECT_NE(std::string::npos, ReplaceStep::fromText.find("</boost_serialization>"));
  EXPECT_THROW(cache.remove("SN-1"), boost::archive::archive_exception);
  // The hook is global: left in place it would fail the saves below and those of later tests.
  pinCacheReplaceStep = nullptr;
  EXPECT_EQ(before, ReplaceStep::toText);
  EXPECT_EQ(before, readFile(cacheFile()));
  EXPECT_EQ(std::vector<std::string>{"pcache"}, folderEntries(plugin.path())) << "the new file is removed";
  EXPECT_EQ(std::string("1111"), cache.load("SN-1").value_or("none"));
  EXPECT_FALSE(cache.load("SN-2"));

  // Written through, the new file takes the old one's place with a mode no wider.
  ASSERT_EQ(0, chmod(cacheFile().c_str(), 0640));
  cache.save("SN-2", "2222");
  EXPECT_EQ(std::string("2222"), cache.load("SN-2").value_or("none"));
  ASSERT_EQ(0, stat(cacheFile().c_str(), &st));
  // The old file's mode was 0640, but the group's read permission does not pass to the new file.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"pcache"}, folderEntries(plugin.path()));
}

// The folder takes no new file while the cache file stays writable: the cache writes it
// in place. Permissions do not bind root, so as root the case runs in a child process
// under an unprivileged user id, which a private TMPDIR keeps out of the folders. Answers
// 0, kNotHere when the case cannot be set up, or 1 with the reason on the standard error
// stream.
const int kNotHere = 77;
int writeInPlaceCase(const std::string& folder, const std::string& dataHome) {
  // Root first gives both folders to the unprivileged user, then drops the groups and only then
  // the user id, because after setuid the process may no longer change its groups. The access
  // checks find folders that lie under a path closed to that user.
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    if (chown(folder.c_str(), nobody, nobody) != 0 || chown(dataHome.c_str(), nobody, nobody) != 0 ||
        setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 ||
        access(folder.c_str(), W_OK | X_OK) != 0 || access(dataHome.c_str(), W_OK | X_OK) != 0)
      return kNotHere;
  }
  const std::string file = folder + "/pcache";
  auto failed = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  try {
    PinCache cache(folder);
    // Done while the folder is still writable, so that the cache file and the key exist before the
    // folder is closed.
    cache.save("SN-1", "1111");
    if (chmod(folder.c_str(), 0500) != 0) return kNotHere;
    const std::string probe = folder + "/probe";
    // Tries out whether the folder really refuses new files. Where one can still be created, the
    // case would test ordinary replacement and prove nothing.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return kNotHere;
    }
    struct stat before;
    stat(file.c_str(), &before);
    cache.save("SN-2", "2222");
    if (!cache.remove("SN-1")) return failed("SN-1 was not found");
    if (cache.load("SN-1")) return failed("SN-1 is still cached");
    if (cache.load("SN-2").value_or("none") != "2222") return failed("SN-2 reads back wrong");
    struct stat after;
    stat(file.c_str(), &after);
    // Writing in place keeps the inode, while a file moved over the old one brings its own.
    if (after.st_ino != before.st_ino) return failed("the file was replaced, not written in place");
    if (folderEntries(folder) != std::vector<std::string>{"pcache"}) return failed("the folder changed");
  } catch (const std::exception& e) {
    return failed(std::string("write failed: ") + e.what());
  }
  // Makes the folder writable again, so that its content can be deleted after the test.
  chmod(folder.c_str(), 0700);
  return 0;
}

TEST_F(PinCacheTest, FolderWithoutNewFilesIsWrittenInPlace) {
  // Dropping root cannot be undone within a process, so the case runs in a child and the test
  // process keeps its rights.
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  // _exit skips exit handlers and destructors, so the child does not delete the temporary folders
  // that the parent still uses.
  if (child == 0) _exit(writeInPlaceCase(plugin.path(), dataHome.path()));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The exit code has a meaning only if the child ended normally; a signal is reported here
  // instead.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  if (WEXITSTATUS(status) == kNotHere)
    GTEST_SKIP() << "no folder here refuses new files to this test (root without a user id to drop to, "
                    "or one that a private TMPDIR keeps out)";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "see the child's message above";
}

// In the plug-in the token engine is OpenSSL's default random method, and it fails while
// no token is current; the cache's key and nonces must not depend on it.
int failingBytes(unsigned char*, int) { return -1; }
// Claims that the generator is seeded, so that only the requests for bytes fail.
int alwaysReady() { return 1; }

TEST_F(PinCacheTest, RandomBytesDoNotGoThroughTheDefaultMethod) {
  // Static, because OpenSSL keeps the pointer. Both ways of asking for bytes, the ordinary and the
  // pseudo-random one, lead to the failing function.
  static const RAND_METHOD failing = {nullptr, failingBytes, nullptr, nullptr, failingBytes, alwaysReady};
  const RAND_METHOD* original = RAND_get_rand_method();
  ASSERT_EQ(1, RAND_set_rand_method(&failing));
  unsigned char probe[4];
  // Shows that the failing method is in force; otherwise the saves below would succeed without
  // proving anything.
  EXPECT_NE(1, RAND_bytes(probe, sizeof probe));

  PinCache cache(plugin.path());
  EXPECT_NO_THROW(cache.save("SN-1", "1111"));
  // The first save needs a new key as well as a nonce, the second finds the key and needs only a
  // nonce.
  EXPECT_NO_THROW(cache.save("SN-1", "1111"));
  // The method is global to the process, so the original goes back before the remaining checks and
  // the later tests.
  RAND_set_rand_method(original);
  EXPECT_EQ(std::string("1111"), cache.load("SN-1").value_or("none"));
  EXPECT_EQ(32u, key().size());
}

}  // namespace
