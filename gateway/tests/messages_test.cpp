// What the tool and the password service agree on, held to the gateway's
// own texts, and the bodies of the four messages written and read back.
#include <gtest/gtest.h>
#include <password_scheme.h>

#include <optional>
#include <string>
#include <tuple>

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
    EXPECT_EQ(std::to_string(kChangePasswordId) + std::to_string(kChangePasswordReplyId) +
                  std::to_string(kFloodReplyId) + std::to_string(kFailureReplyId),
              "42116999100");
}

TEST(PasswordService, WritesTheRequestOnlyIntoTheCallersBuffer) {
    const std::string p65(65, 'p');
    const std::string nul(1, '\0');
    const struct {
        std::string oldPwd, newPwd;
        std::size_t size;
        bool ok;
        std::string body;  // what the buffer's first bytes hold afterwards
    } cases[] = {
        {"old", "new", 132, true, "old" + std::string(63, '\0') + "new" + std::string(63, '\0')},
        {p65, p65, 140, true, p65 + nul + p65 + nul},
        {p65 + "x", "n", 132, false, std::string(132, '\0')},  // never sent cut
        {"o", "n", 131, false, ""},                            // too small: untouched
    };
    for (const auto& c : cases) {
        std::string buffer(c.size + 1, '#');  // the bytes past the body must stay
        EXPECT_EQ(encodeChangePassword(c.oldPwd, c.newPwd, &buffer[0], c.size), c.ok);
        EXPECT_EQ(buffer, c.body + std::string(buffer.size() - c.body.size(), '#'));
        const auto back = decodeChangePassword(std::string_view(buffer).substr(0, 132));
        if (c.ok) {
            EXPECT_EQ(back->oldPassword, c.oldPwd);
            EXPECT_EQ(back->newPassword, c.newPwd);
        }
    }
    const std::string filled = std::string(66, 'o') + std::string(66, 'n');  // no NUL at all
    EXPECT_EQ(decodeChangePassword(filled)->newPassword, std::string(66, 'n'));
    EXPECT_FALSE(decodeChangePassword(filled + "x"));
}

TEST(PasswordService, RepliesReadBackAndShortBodiesKeepTheirRules) {
    const std::string r169 = encodeChangeReply(-2, "hello");
    const std::int32_t minusTwo = -2;  // in host byte order
    EXPECT_EQ(r169, std::string(reinterpret_cast<const char*>(&minusTwo), 4) + "hello" +
                        std::string(251, '\0'));
    const struct {
        std::string body;
        std::optional<std::int32_t> code;
        std::string message;
    } cases[] = {
        {r169, -2, "hello"},
        {std::string(3, '\0'), std::nullopt, ""},  // too short for Code: no verdict
        {std::string(4, '\0'), 0, ""},
        {std::string(4, '\0') + "abcdef", 0, "abcdef"},  // cut where the body ends
        {encodeChangeReply(3, std::string(300, 'm')), 3, std::string(255, 'm')},
        {std::string(4, '\0') + std::string(300, 'x'), 0, std::string(255, 'x')},
    };
    for (const auto& c : cases) {
        const auto reply = decodeChangeReply(c.body.data(), c.body.size());
        EXPECT_EQ(reply ? std::optional<std::int32_t>(reply->code) : std::nullopt, c.code);
        EXPECT_EQ(reply ? std::string(reply->message) : "", c.message);
    }
    EXPECT_FALSE(decodeChangeReply(nullptr, 260));

    const std::string r99 = encodeFloodReply(11, 1000, std::string(200, 'm'));
    const auto flood = decodeFloodReply(r99.data(), r99.size());
    EXPECT_EQ(r99.size(), 137u);
    EXPECT_EQ(std::make_tuple(flood->queueSize, flood->penaltyMs, std::string(flood->message)),
              std::make_tuple(11, 1000, std::string(128, 'm')));
    EXPECT_FALSE(decodeFloodReply(r99.data(), 7));
    const std::string r100 = encodeFailureReply(1, std::string(300, 'f'));
    const auto failure = decodeFailureReply(r100.data(), r100.size());
    EXPECT_EQ(r100.size(), 260u);
    EXPECT_EQ(std::make_pair(failure->code, std::string(failure->message)),
              std::make_pair(1, std::string(255, 'f')));
}

}  // namespace
