// What the tool and the password service agree on, held to the gateway's
// own texts, and the bodies of the four messages written and read back.
#include <gtest/gtest.h>
#include <password_scheme.h>

#include <cstring>
#include <string>

namespace {

using namespace pwdscheme;

TEST(PasswordService, NamesAndUrlsAreTheGatewaysTexts) {
    EXPECT_STREQ(kServiceName, "KOLMA_SRV");
    EXPECT_EQ(publisherUrl(),
              std::string("ztmqpwd://KOLMA_SRV;name=pwd_changer;category=KOLMA_MSG;scheme=") +
                  kSchemeText);
    EXPECT_STREQ(kListenerUrl, "ztmqpwdreply://;ref=pwd_changer;format=ztbinfmt");
    EXPECT_STREQ(kReplyRef, "pwd_changer");
    EXPECT_EQ(kPasswordMaxLength, 65u);
    EXPECT_EQ(kChangePasswordId, 421u);
    EXPECT_EQ(kChangePasswordReplyId, 169u);
    EXPECT_EQ(kFloodReplyId, 99u);
    EXPECT_EQ(kFailureReplyId, 100u);
}

TEST(PasswordService, EncodesTheRequestIntoTheCallersBufferOnly) {
    const std::string p65(65, 'p');
    const struct {
        std::string oldPwd, newPwd;
        std::size_t size;
        bool ok;
    } cases[] = {
        {"old", "new", 132, true},  {p65, p65, 132, true},       {"", "", 140, true},
        {p65 + "x", "n", 132, false}, {"o", p65 + "x", 132, false}, {"o", "n", 131, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldPwd.size());
        std::string buffer(c.size + 1, '#');  // the byte past `size` must stay
        EXPECT_EQ(encodeChangePassword(c.oldPwd, c.newPwd, &buffer[0], c.size), c.ok);
        EXPECT_EQ(buffer[c.size], '#');
        std::string expected(132, '\0');
        if (c.ok) expected.replace(0, c.oldPwd.size(), c.oldPwd).replace(66, c.newPwd.size(), c.newPwd);
        if (c.size < 132) expected = std::string(c.size, '#');
        EXPECT_EQ(buffer.substr(0, std::min<std::size_t>(c.size, 132)), expected);
        if (c.ok) {
            const std::string body = buffer.substr(0, 132);
            const auto back = decodeChangePassword(body);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->oldPassword, c.oldPwd);
            EXPECT_EQ(back->newPassword, c.newPwd);
        }
    }
    // A field without NUL is read whole; a body of another size not at all.
    const std::string filled = std::string(66, 'o') + std::string(66, 'n');
    const auto full = decodeChangePassword(filled);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->oldPassword, std::string(66, 'o'));
    EXPECT_EQ(full->newPassword, std::string(66, 'n'));
    EXPECT_FALSE(decodeChangePassword(std::string(133, '\0')));
}

TEST(PasswordService, RepliesReadBackAndShortBodiesKeepTheirRules) {
    const std::string r169 = encodeChangeReply(-2, "hello");
    std::int32_t code = 0;
    std::memcpy(&code, r169.data(), 4);
    EXPECT_EQ(code, -2);  // host byte order
    EXPECT_EQ(r169, r169.substr(0, 4) + "hello" + std::string(251, '\0'));

    const struct {
        std::string body;
        bool verdict;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {r169, true, -2, "hello"},
        {std::string(3, '\0'), false, 0, ""},              // too short for Code
        {std::string(4, '\0'), true, 0, ""},               // only a Code
        {std::string(4, '\0') + "abcdef", true, 0, "abcdef"},  // cut where it ends
        {encodeChangeReply(3, std::string(300, 'm')), true, 3, std::string(255, 'm')},
        {std::string(4, '\0') + std::string(300, 'x'), true, 0, std::string(255, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        const auto reply = decodeChangeReply(c.body.data(), c.body.size());
        ASSERT_EQ(reply.has_value(), c.verdict);
        if (reply) {
            EXPECT_EQ(reply->code, c.code);
            EXPECT_EQ(reply->message, c.message);
        }
    }
    EXPECT_FALSE(decodeChangeReply(nullptr, 260));

    const std::string r99 = encodeFloodReply(11, 1000, std::string(200, 'm'));
    ASSERT_EQ(r99.size(), 137u);
    EXPECT_EQ(r99.back(), '\0');
    const auto flood = decodeFloodReply(r99.data(), r99.size());
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->queueSize, 11);
    EXPECT_EQ(flood->penaltyMs, 1000);
    EXPECT_EQ(flood->message, std::string(128, 'm'));
    EXPECT_FALSE(decodeFloodReply(r99.data(), 7));

    const std::string r100 = encodeFailureReply(1, std::string(300, 'f'));
    ASSERT_EQ(r100.size(), 260u);
    EXPECT_EQ(r100.back(), '\0');
    const auto failure = decodeFailureReply(r100.data(), r100.size());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 1);
    EXPECT_EQ(failure->message, std::string(255, 'f'));
}

}  // namespace
