// What both ends of the password service agree on, held to the gateway's own
// texts, and the four bodies written and read back.
#include <gtest/gtest.h>
#include <password_scheme.h>

#include <string>
#include <vector>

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
    EXPECT_EQ((std::vector<std::uint32_t>{kChangePasswordId, kChangePasswordReplyId, kFloodReplyId,
                                          kFailureReplyId}),
              (std::vector<std::uint32_t>{421, 169, 99, 100}));
}

TEST(PasswordService, WritesTheRequestOnlyIntoTheCallersBuffer) {
    const std::string p65(65, 'p'), nul(1, '\0');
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
        EXPECT_EQ(c.ok ? std::string(back->oldPassword) + "|" + std::string(back->newPassword) : "",
                  c.ok ? c.oldPwd + "|" + c.newPwd : "");
    }
    const std::string filled = std::string(66, 'o') + std::string(66, 'n');  // no NUL at all
    EXPECT_EQ(decodeChangePassword(filled)->newPassword, std::string(66, 'n'));
    EXPECT_FALSE(decodeChangePassword(filled + "x"));
}

// "code|message", or "none" when the body gives no verdict.
std::string shown(const std::optional<CodeReply>& r) {
    return r ? std::to_string(r->code) + "|" + std::string(r->message) : "none";
}

TEST(PasswordService, RepliesReadBackAndShortBodiesKeepTheirRules) {
    const std::int32_t minusTwo = -2;  // in host byte order
    EXPECT_EQ(
        encodeChangeReply(-2, "hi"),
        std::string(reinterpret_cast<const char*>(&minusTwo), 4) + "hi" + std::string(254, '\0'));
    const std::string m300(300, 'm'), code0(4, '\0');
    const std::pair<std::string, std::string> cases[] = {
        {std::string(3, '\0'), "none"},  // too short for Code
        {code0, "0|"},
        {code0 + "abc", "0|abc"},  // cut where the body ends
        {code0 + m300, "0|" + m300.substr(0, 255)},
        {encodeChangeReply(3, m300), "3|" + m300.substr(0, 255)},
    };
    for (const auto& [body, read] : cases) {
        EXPECT_EQ(shown(decodeChangeReply(body.data(), body.size())), read);
    }
    EXPECT_EQ(shown(decodeChangeReply(nullptr, 260)), "none");
    const std::string r100 = encodeFailureReply(1, m300);
    EXPECT_EQ(shown(decodeFailureReply(r100.data(), r100.size())), "1|" + m300.substr(0, 255));
    const std::string r99 = encodeFloodReply(11, 1000, m300);
    const auto flood = decodeFloodReply(r99.data(), r99.size());
    EXPECT_EQ(shown(CodeReply{flood->penaltyMs, flood->message}), "1000|" + m300.substr(0, 128));
    EXPECT_EQ(flood->queueSize, 11);
    EXPECT_FALSE(decodeFloodReply(r99.data(), 7));
}

}  // namespace
