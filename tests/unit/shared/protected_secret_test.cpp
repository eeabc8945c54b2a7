// Protected secrets as stored in files: empty, plain (earlier version), protected, damaged,
// and another user's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "calvora/shared/protected_secret.h"
#include "test_env.h"

namespace sh = calvora::shared;

// Checks the Base64 codec and the stored form of secrets that is built on it. A protected secret
// is the text dpapi: followed by Base64 of the sealed bytes; reading gives back the plain text, or
// an empty string when the value cannot be opened. The last test swaps HOME within one process to
// show that a value opens only under the home it was made in.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(sh::base64_encode(bytes), text);
        std::string back;
        ASSERT_TRUE(sh::base64_decode(text, back)) << text;
        EXPECT_EQ(back, bytes);
    }
    std::string out;
    // Decoding is strict: missing padding, a foreign character, the URL alphabet, an inner space
    // and data after the padding are each refused.
    for (const char* bad : {"Zg", "Zm9v!", "-_8=", "Zm9v Zm9v", "Zg==Zg=="}) EXPECT_FALSE(sh::base64_decode(bad, out)) << bad;
}

TEST(ProtectedSecret, RoundTripAndStoredForm) {
    EXPECT_EQ(sh::protect_secret(""), "");
    const std::string plain = "parolă 🚚 \"x\"";
    const std::string stored = sh::protect_secret(plain);
    ASSERT_EQ(stored.rfind("dpapi:", 0), 0u);
    std::string sealed;
    ASSERT_TRUE(sh::base64_decode(stored.substr(6), sealed));
    // The size counts UTF-8 bytes, not characters, so each secret grows by exactly 40 bytes before
    // Base64.
    EXPECT_EQ(sealed.size(), 24 + 16 + plain.size());  // nonce || ciphertext with its tag
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(sh::unprotect_secret(stored), plain);
}

TEST(ProtectedSecret, ReadingTable) {
    const std::string good = sh::protect_secret("token-123");
    std::string tampered = good;
    // Index 10 lies past the six-character prefix, within the nonce. Swapping A and B keeps the
    // Base64 valid, so the refusal has to come from opening the sealed bytes.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    const struct {
        std::string stored;
        std::string want;
    } cases[] = {
        {"", ""},
        {"plain-from-old-version", "plain-from-old-version"},  // used unchanged
        {"DPAPI:abc", "DPAPI:abc"},                            // the prefix is case-sensitive
        {"dpapi:", ""},
        {"dpapi:not base64!", ""},
        {"dpapi:" + sh::base64_encode("too short"), ""},
        {tampered, ""},
        {good, "token-123"},
    };
    for (const auto& c : cases) EXPECT_EQ(sh::unprotect_secret(c.stored), c.want) << c.stored;
}

TEST(ProtectedSecret, AnotherUsersValueReadsAsEmpty) {
    const std::string stored = sh::protect_secret("mine");
    const auto other_home = calvora::test::make_temp_dir("other-home");
    ::setenv("HOME", other_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // Read before anything is protected under this home, which covers a home with no earlier
    // secret.
    EXPECT_EQ(sh::unprotect_secret(stored), "");
    const std::string theirs = sh::protect_secret("theirs");
    EXPECT_EQ(sh::unprotect_secret(theirs), "theirs");

    ::setenv("HOME", calvora::test::home_dir().c_str(), 1);
    // The first value opens again, so the key outlives the switch and follows the current HOME.
    EXPECT_EQ(sh::unprotect_secret(stored), "mine");
    EXPECT_EQ(sh::unprotect_secret(theirs), "");
}
