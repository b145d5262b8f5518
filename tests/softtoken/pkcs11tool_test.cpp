// OpenSC's pkcs11-tool, a client written by others, drives the module: slots and
// token info, login, PIN change, and a certificate written, listed, read and deleted.
#include "softtoken_fixture.h"

#include <string>

namespace vexiltest {
namespace {

// The tests here reach the module only through runs of the tool. A login does not carry over from
// one run to the next, so each command that needs it passes the PIN again.
class Pkcs11ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell's command -v fails when the tool is not on the path. This is checked before a
    // token is set up.
    if (runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
    TokenOptions o;
    o.label = "Tool token";
    o.serial = "A1B2C3";
    store_.addToken(o);
  }
  // Runs pkcs11-tool on the module; returns its exit status, output in *out.
  int tool(const std::string& args, std::string* out) {
    int status = 0;
    *out = runPkcs11Tool(args, &status);
    return status;
  }
  SoftTokenStore store_;
  TempDir files_{"p11tool"};
};

TEST_F(Pkcs11ToolTest, Session) {
  std::string out;
  ASSERT_EQ(0, tool("--list-slots", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("token label        : Tool token")) << out;
  EXPECT_NE(std::string::npos, out.find("token manufacturer : Norda Co.")) << out;
  EXPECT_NE(std::string::npos, out.find("token model        : Vexil SIGNA")) << out;
  EXPECT_NE(std::string::npos, out.find("serial num         : A1B2C3")) << out;
  EXPECT_NE(std::string::npos, out.find("PIN initialized")) << out;
  ASSERT_EQ(0, tool("--list-token-slots", &out)) << out;

  // A wrong PIN must make the tool fail, and this single failure must not keep the correct PIN
  // from working in the next command.
  EXPECT_NE(0, tool("--login --pin 00000000 --list-objects", &out));
  ASSERT_EQ(0, tool("--login --pin 12345678 --change-pin --new-pin 43214321", &out)) << out;
  // The old PIN is refused in a later run, so the change was stored and did not end with the run
  // that made it.
  EXPECT_NE(0, tool("--login --pin 12345678 --list-objects", &out));

  const std::string cert = files_.path() + "/cert.der", back = files_.path() + "/back.der";
  // A real certificate is needed because the listing below must show its subject. Its private key
  // stays in the temporary directory and is never written to the token.
  ASSERT_EQ(0, runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-keyout '" + files_.path() + "/key.pem' -subj /CN=vexil-test -days 2 "
                          "-outform DER -out '" + cert + "' 2>/dev/null"));
  const std::string login = "--login --pin 43214321 ";
  ASSERT_EQ(0, tool(login + "--write-object '" + cert + "' --type cert --id 0a0b --label mycert", &out))
      << out;
  ASSERT_EQ(0, tool(login + "--list-objects --type cert", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("label:      mycert")) << out;
  EXPECT_NE(std::string::npos, out.find("CN=vexil-test")) << out;
  EXPECT_NE(std::string::npos, out.find("ID:         0a0b")) << out;
  ASSERT_EQ(0, tool(login + "--read-object --type cert --id 0a0b -o '" + back + "'", &out)) << out;
  // The certificate must come back byte for byte, not merely as an equivalent encoding.
  EXPECT_EQ(fileText(cert), fileText(back));
  ASSERT_EQ(0, tool(login + "--delete-object --type cert --id 0a0b", &out)) << out;
  ASSERT_EQ(0, tool(login + "--list-objects", &out)) << out;
  // The listing itself must succeed, so the missing label means the object is gone and not that
  // the command failed.
  EXPECT_EQ(std::string::npos, out.find("mycert")) << out;
}

}  // namespace
}  // namespace vexiltest
