// password_scheme.h -- what the pwd_changer tool and the password service
// agree on: the service's name, the publisher and listener URLs, the message
// scheme, and the bodies of its four messages.  Both ends, their tests, the
// fuzz targets and the benchmarks take these from here and spell none of them
// themselves.
//
// The service and the tool agree on four messages: the request
// ChangePassword (421) and the replies ChangePasswordReply (169),
// KOLMA_MSG99 (99, flood control) and KOLMA_MSG100 (100, service failure).
// The scheme document describes them; the gateway library receives it
// inline, compressed and encoded, as the "scheme=" value of the publisher
// URL.  Bodies are the fields in table order without gaps: cN is a text of
// at most N bytes in N + 1 bytes ended by NUL, i4 a 4-byte integer in host
// byte order.
#ifndef GATEWAY_PASSWORD_SCHEME_H
#define GATEWAY_PASSWORD_SCHEME_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pwdscheme {

// The scheme document: an XML declaration, one line feed, and the scheme
// element on one line (666 bytes).
// clang-format off
inline constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<scheme>"
    "<table name='ChangePassword' msgid='421'>"
        "<field name='old_pwd' type='c65'/>"
        "<field name='new_pwd' type='c65'/>"
        "<extra name='request' value='1'/>"
        "<extra name='replies' value='169,99,100'/>"
    "</table>"
    "<table name='ChangePasswordReply' msgid='169'>"
        "<field name='Code' type='i4'/>"
        "<field name='Message' type='c255'/>"
        "<extra name='reply' value='1'/>"
    "</table>"
    "<table name='KOLMA_MSG99' msgid='99'>"
        "<field name='queue_size' type='i4'/>"
        "<field name='penalty_remain' type='i4'/>"
        "<field name='message' type='c128'/>"
    "</table>"
    "<table name='KOLMA_MSG100' msgid='100'>"
        "<field name='code' type='i4'/>"
        "<field name='message' type='c255'/>"
    "</table>"
    "</scheme>";
// clang-format on

// The document compressed with zlib (level 9, default window and strategy),
// encoded in URL-safe Base64 with '=' padding, behind the prefix "|STRING|X".
// Computed once from kDocument; a test checks that it decodes back to it.
inline constexpr char kSchemePrefix[] = "|STRING|X";
inline constexpr char kSchemeText[] =
    "|STRING|XeNqFkl1PgzAUhu_9FQ03vZnykbGsCbCYXXihRKM_gFR6xpq0BWkZw19vZxgGRLzrSZ7TPu-bRruzFOg"
    "Etealih3_znMQqLxkXBWx05jD7dbZJTeRzo8gIYkMfReAFJUQ4_2RqgJeqNZtWTOMpC44i_E68HESHTgI1oOlYFn"
    "VWsJ0lR3zTYjdMaGgnSHgbGraEzV8NKANRicqGjv7v4FKcNA_wIasCFn5nnch3W_xJf9Xu98NIez2JMS-ZHD14-t"
    "pgBS0psUA5EEYzgl2Y_85q8fnp_Q-S98eCBlsyFTGdtFApvnnglIFigrTZTVIytXfnJyo-8H2X7dLq0NV9jy-MV-"
    "sSs5XdX3P7b_aF-972H4=";

// 421 ChangePassword: old_pwd c65, new_pwd c65.
inline constexpr std::uint32_t kChangePasswordId = 421;
inline constexpr std::size_t kPasswordMaxLength = 65;
inline constexpr std::size_t kPasswordFieldSize = kPasswordMaxLength + 1;
inline constexpr std::size_t kOldPasswordOffset = 0;
inline constexpr std::size_t kNewPasswordOffset = kOldPasswordOffset + kPasswordFieldSize;
inline constexpr std::size_t kChangePasswordSize = kNewPasswordOffset + kPasswordFieldSize;

// 169 ChangePasswordReply: Code i4 (0 is success), Message c255.
inline constexpr std::uint32_t kChangePasswordReplyId = 169;
inline constexpr std::size_t kReplyCodeOffset = 0;
inline constexpr std::size_t kReplyMessageOffset = 4;
inline constexpr std::size_t kReplyMessageMaxLength = 255;
inline constexpr std::size_t kChangePasswordReplySize =
    kReplyMessageOffset + kReplyMessageMaxLength + 1;

// 99 KOLMA_MSG99: queue_size i4, penalty_remain i4 (ms), message c128.
inline constexpr std::uint32_t kFloodReplyId = 99;
inline constexpr std::size_t kFloodQueueSizeOffset = 0;
inline constexpr std::size_t kFloodPenaltyOffset = 4;
inline constexpr std::size_t kFloodMessageOffset = 8;
inline constexpr std::size_t kFloodMessageMaxLength = 128;
inline constexpr std::size_t kFloodReplySize = kFloodMessageOffset + kFloodMessageMaxLength + 1;

// 100 KOLMA_MSG100: code i4, message c255.
inline constexpr std::uint32_t kFailureReplyId = 100;
inline constexpr std::size_t kFailureCodeOffset = 0;
inline constexpr std::size_t kFailureMessageOffset = 4;
inline constexpr std::size_t kFailureMessageMaxLength = 255;
inline constexpr std::size_t kFailureReplySize =
    kFailureMessageOffset + kFailureMessageMaxLength + 1;

// The password service, as the publisher URL and every request name it.
inline constexpr char kServiceName[] = "KOLMA_SRV";

// The publisher URL: the service, the publisher's name, the category and the
// scheme text (which holds no ';', so it can stand last).
inline std::string publisherUrl() {
    return std::string("ztmqpwd://") + kServiceName +
           ";name=pwd_changer;category=KOLMA_MSG;scheme=" + kSchemeText;
}

// The reply listener.  Its ref is the publisher's name: it receives the
// replies to what that publisher posts.
inline constexpr char kListenerUrl[] = "ztmqpwdreply://;ref=pwd_changer;format=ztbinfmt";
inline constexpr char kReplyRef[] = "pwd_changer";

// Writes a 421 body into the first kChangePasswordSize bytes of `body`, which
// the caller owns: each password in its field, ended by NUL, the rest zero.
// Allocates nothing, so no copy of a password is left anywhere but in
// `body`.  False, with nothing written, when `body` is null or smaller than
// kChangePasswordSize; false, with the body all zero, when a password is
// longer than kPasswordMaxLength: no password is ever sent cut.  A NUL inside a password is written
// as it is; the receiver reads the field up to it.
inline bool encodeChangePassword(std::string_view oldPassword, std::string_view newPassword,
                                 void* body, std::size_t size) noexcept {
    if (body == nullptr || size < kChangePasswordSize) return false;
    auto* out = static_cast<char*>(body);
    std::fill_n(out, kChangePasswordSize, '\0');
    if (oldPassword.size() > kPasswordMaxLength || newPassword.size() > kPasswordMaxLength) {
        return false;
    }
    std::copy_n(oldPassword.data(), oldPassword.size(), out + kOldPasswordOffset);
    std::copy_n(newPassword.data(), newPassword.size(), out + kNewPasswordOffset);
    return true;
}

// The two passwords of a 421 body, as views into it.
struct ChangePasswordFields {
    std::string_view oldPassword;
    std::string_view newPassword;
};

// Reads a 421 body.  Each password is the bytes before its field's first
// NUL, or all 66 when the field holds none (a sender may fill it).  Nothing
// when the body is not exactly kChangePasswordSize bytes.
inline std::optional<ChangePasswordFields> decodeChangePassword(std::string_view body) noexcept {
    if (body.size() != kChangePasswordSize) return std::nullopt;
    const auto field = [body](std::size_t offset) {
        const std::string_view f = body.substr(offset, kPasswordFieldSize);
        return f.substr(0, f.find('\0'));
    };
    return ChangePasswordFields{field(kOldPasswordOffset), field(kNewPasswordOffset)};
}

namespace detail {

inline std::int32_t intAt(const char* body, std::size_t offset) noexcept {
    std::int32_t v = 0;
    std::memcpy(&v, body + offset, sizeof v);  // host byte order
    return v;
}

// A text field from `offset`: up to its NUL, `maxLength` bytes, or the end
// of the `size` bytes that arrived, whichever comes first.
inline std::string_view textAt(const char* body, std::size_t size, std::size_t offset,
                               std::size_t maxLength) noexcept {
    if (size <= offset) return {};
    const char* text = body + offset;
    return {text, strnlen(text, std::min(size - offset, maxLength))};
}

inline void putInt(std::string& body, std::size_t offset, std::int32_t value) {
    std::memcpy(&body[offset], &value, sizeof value);  // host byte order
}

// At most `maxLength` bytes of `text`; the field's last byte stays NUL.
inline void putText(std::string& body, std::size_t offset, std::size_t maxLength,
                    std::string_view text) {
    std::copy_n(text.data(), std::min(text.size(), maxLength), &body[offset]);
}

}  // namespace detail

// A reply of code and text: 169 (Code, Message) and 100 (code, message).
// `message` is a view into the body it was read from.
struct CodeReply {
    std::int32_t code;
    std::string_view message;
};

// 99: queue_size, penalty_remain (ms), message.
struct FloodReply {
    std::int32_t queueSize;
    std::int32_t penaltyMs;
    std::string_view message;
};

// Reads a 169 body of `size` bytes.  Nothing when it is too short to hold
// Code (under 4 bytes): such a reply is no verdict.  Message ends at its NUL,
// at 255 bytes, or where the body ends, whichever comes first.
inline std::optional<CodeReply> decodeChangeReply(const void* body, std::size_t size) noexcept {
    const auto* in = static_cast<const char*>(body);
    if (in == nullptr || size < kReplyCodeOffset + sizeof(std::int32_t)) return std::nullopt;
    return CodeReply{detail::intAt(in, kReplyCodeOffset),
                     detail::textAt(in, size, kReplyMessageOffset, kReplyMessageMaxLength)};
}

// Reads a 100 body by the same rules as decodeChangeReply().
inline std::optional<CodeReply> decodeFailureReply(const void* body, std::size_t size) noexcept {
    const auto* in = static_cast<const char*>(body);
    if (in == nullptr || size < kFailureCodeOffset + sizeof(std::int32_t)) return std::nullopt;
    return CodeReply{detail::intAt(in, kFailureCodeOffset),
                     detail::textAt(in, size, kFailureMessageOffset, kFailureMessageMaxLength)};
}

// Reads a 99 body; nothing when it cannot hold both integers.
inline std::optional<FloodReply> decodeFloodReply(const void* body, std::size_t size) noexcept {
    const auto* in = static_cast<const char*>(body);
    if (in == nullptr || size < kFloodMessageOffset) return std::nullopt;
    return FloodReply{detail::intAt(in, kFloodQueueSizeOffset),
                      detail::intAt(in, kFloodPenaltyOffset),
                      detail::textAt(in, size, kFloodMessageOffset, kFloodMessageMaxLength)};
}

// Reply bodies as the service builds them: texts cut to their field and
// ended by NUL, every other byte zero.
inline std::string encodeChangeReply(std::int32_t code, std::string_view message) {
    std::string body(kChangePasswordReplySize, '\0');
    detail::putInt(body, kReplyCodeOffset, code);
    detail::putText(body, kReplyMessageOffset, kReplyMessageMaxLength, message);
    return body;
}

inline std::string encodeFloodReply(std::int32_t queueSize, std::int32_t penaltyMs,
                                    std::string_view message) {
    std::string body(kFloodReplySize, '\0');
    detail::putInt(body, kFloodQueueSizeOffset, queueSize);
    detail::putInt(body, kFloodPenaltyOffset, penaltyMs);
    detail::putText(body, kFloodMessageOffset, kFloodMessageMaxLength, message);
    return body;
}

inline std::string encodeFailureReply(std::int32_t code, std::string_view message) {
    std::string body(kFailureReplySize, '\0');
    detail::putInt(body, kFailureCodeOffset, code);
    detail::putText(body, kFailureMessageOffset, kFailureMessageMaxLength, message);
    return body;
}

static_assert(sizeof(kDocument) - 1 == 666, "scheme document length");
static_assert(sizeof(kSchemeText) - 1 == 373, "scheme text length");
static_assert(kChangePasswordSize == 132 && kChangePasswordReplySize == 260 &&
                  kFloodReplySize == 137 && kFailureReplySize == 260,
              "body sizes");

}  // namespace pwdscheme

#endif  // GATEWAY_PASSWORD_SCHEME_H
