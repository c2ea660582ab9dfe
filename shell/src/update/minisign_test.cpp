// Keys and signatures made by the real minisign program.
#include "update/testing/testing.h"
#include "update/update.h"

#include <gtest/gtest.h>

namespace update {
namespace {

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::Keys();
    other_ = new testing::Keys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  void SetUp() override { ASSERT_TRUE(keys_->Ok() && other_->Ok()) << "minisign -G failed"; }

  // check verifies content against a base64 signature file the way the
  // updater does: nothing, or the error text.
  static std::optional<std::string> check(const std::string& pub, const std::string& sigText, std::string_view content) {
    std::string err;
    const auto key = ParsePublicKey(pub, err);
    if (!key) return err;
    const auto sig = ParseSignature(sigText, err);
    if (!sig) return err;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    Prehash h;
    // In pieces, as a download arrives.
    for (std::size_t at = 0; at < bytes.size(); at += 7) h.Add(bytes.subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
    return Verify(*key, *sig, h.Final(), sig->prehashed ? std::span<const std::uint8_t>{} : bytes);
  }

  static testing::Keys* keys_;
  static testing::Keys* other_;
};

testing::Keys* Minisign::keys_ = nullptr;
testing::Keys* Minisign::other_ = nullptr;

const std::string package = "#!/bin/sh\necho installing\n" + std::string(1000, 'z');

TEST_F(Minisign, BothAlgorithmsVerify) {
  for (bool legacy : {false, true}) {
    const auto sig = keys_->Sign(package, legacy);
    std::string err;
    const auto parsed = ParseSignature(sig, err);
    ASSERT_TRUE(parsed) << err;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trustedComment, "zd test");
    EXPECT_EQ(check(keys_->PublicKey(), sig, package), std::nullopt) << "legacy " << legacy;
    EXPECT_EQ(check(keys_->PublicKey(), keys_->Sign("", legacy), ""), std::nullopt) << "empty, legacy " << legacy;
  }
}

TEST_F(Minisign, SignatureTable) {
  for (bool legacy : {false, true}) {
    const auto sig = keys_->Sign(package, legacy);
    std::string flipped = package;
    flipped[100] ^= 1;
    const struct {
      const char* name;
      std::string pub, sig, content;
      const char* want;
    } cases[] = {
        {"another key", other_->PublicKey(), sig, package, "another key"},
        {"signed by another key", keys_->PublicKey(), other_->Sign(package, legacy), package, "another key"},
        {"one flipped package byte", keys_->PublicKey(), sig, flipped, "does not match its signature"},
        {"truncated package", keys_->PublicKey(), sig, package.substr(1), "does not match its signature"},
        {"truncated base64", keys_->PublicKey(), sig.substr(0, sig.size() - 3), package, "not a minisign signature"},
        {"empty signature", keys_->PublicKey(), "", package, "not a minisign signature"},
        {"altered trusted comment", keys_->PublicKey(),
         testing::AlterLine(sig, 2, [](std::string& l) { l += "!"; }), package, "trusted comment does not match"},
        {"altered signature bytes", keys_->PublicKey(),
         testing::AlterLine(sig, 1, [](std::string& l) { l[20] = l[20] == 'A' ? 'B' : 'A'; }), package, ""},
        {"ED and Ed swapped", keys_->PublicKey(),
         testing::AlterLine(sig, 1, [&](std::string& l) { l[1] = legacy ? 'U' : 'W'; }), package,
         "does not match its signature"},
        {"no base64 inside", keys_->PublicKey(), testing::Base64("untrusted comment: x\nnot base64\ntrusted comment: y\nzz\n"),
         package, "not a minisign signature"},
        {"a public key as signature", keys_->PublicKey(), keys_->PublicKey(), package, "not a minisign signature"},
        {"a signature as public key", sig, sig, package, "not a minisign public key"},
    };
    for (const auto& c : cases) {
      const auto err = check(c.pub, c.sig, c.content);
      ASSERT_TRUE(err) << c.name << (legacy ? " (legacy)" : "");
      EXPECT_NE(err->find(c.want), std::string::npos) << c.name << ": " << *err;
    }
  }
}

}  // namespace
}  // namespace update
