/*
 * Implements the test helpers and RawClient, which drive the router over TLS with wire frames.
 * changeBody builds a change-password body through password_scheme and can overfill a field.
 * replyFields decodes a reply body according to its message id. RawClient keeps every received
 * byte in inbox_, and read cuts whole frames from its front, so hello, reply and closedWithin all
 * go through read and share bytes left from earlier calls. open performs the Hello itself before
 * subscribing.
 */
#include "raw_client.h"

#include <password_scheme.h>

#include <cstring>
#include <stdexcept>

#include "testsupport/net.h"

namespace qova::router::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string changeBody(const std::string& oldPassword, const std::string& newPassword) {
    using pwdscheme::kPasswordMaxLength;
    // The body starts zero-filled. Each password is cut to kPasswordMaxLength before encoding, so
    // the encoder never sees an oversized one.
    std::string body(pwdscheme::kChangePasswordSize, '\0');
    pwdscheme::encodeChangePassword(std::string_view(oldPassword).substr(0, kPasswordMaxLength),
                                    std::string_view(newPassword).substr(0, kPasswordMaxLength),
                                    body.data(), body.size());
    // A 66th byte, which no well-behaved client sends, takes the NUL's place.
    if (oldPassword.size() > kPasswordMaxLength) {
        // The field's byte at index kPasswordMaxLength, which the zero fill leaves as NUL, gets
        // the password's next byte. Anything past that byte is dropped.
        body[pwdscheme::kOldPasswordOffset + kPasswordMaxLength] = oldPassword[kPasswordMaxLength];
    }
    if (newPassword.size() > kPasswordMaxLength) {
        body[pwdscheme::kNewPasswordOffset + kPasswordMaxLength] = newPassword[kPasswordMaxLength];
    }
    return body;
}

wire::SessionId sessionId(std::uint8_t seed) {
    wire::SessionId id{};
    // Byte i is seed + 7*i wrapped to 8 bits. With seed 250 the bytes run 250, 1, 8, and so on, so
    // different seeds give different first bytes.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
    return id;
}

ReplyFields replyFields(const wire::Reply& reply) {
    const std::string& b = reply.body;
    // Reply 99 carries a queue size and a penalty. The failure and change replies both decode to a
    // code and a message, and `second` stays 0 for them. A body that fails to decode gives zeros
    // and empty text.
    if (reply.msg_id == pwdscheme::kFloodReplyId) {
        const auto f = pwdscheme::decodeFloodReply(b.data(), b.size());
        return f ? ReplyFields{f->queueSize, f->penaltyMs, std::string(f->message)} : ReplyFields{};
    }
    const auto f = reply.msg_id == pwdscheme::kFailureReplyId
                       ? pwdscheme::decodeFailureReply(b.data(), b.size())
                       : pwdscheme::decodeChangeReply(b.data(), b.size());
    return f ? ReplyFields{f->code, 0, std::string(f->message)} : ReplyFields{};
}

// ctx_ is declared before channel_, so it is built first for ctx_.get() and destroyed after the
// channel that uses it.
RawClient::RawClient(std::uint16_t port, const char* from) : ctx_(testsupport::clientContext()) {
    channel_ = std::make_unique<testsupport::TlsChannel>(testsupport::connectLoopback(port, from),
                                                         ctx_.get(),
                                                         testsupport::TlsChannel::Role::Client);
    std::string why;
    if (!channel_->handshake(why)) throw std::runtime_error("TLS handshake failed: " + why);
}

void RawClient::sendBytes(const std::string& bytes) { channel_->send(bytes); }

void RawClient::shutdownSending(bool notify) { channel_->shutdownSending(notify); }

RawClient::Read RawClient::read(wire::Frame& frame, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t consumed = 0;
        std::string error;
        const wire::CutStatus status =
            wire::cutFrame(inbox_.data(), inbox_.size(), frame, consumed, error);
        if (status == wire::CutStatus::Error) throw std::runtime_error("bad frame: " + error);
        if (status == wire::CutStatus::Frame) {
            // Only the cut frame's bytes are removed, and any bytes after it stay for the next
            // call.
            inbox_.erase(0, consumed);
            return Read::Frame;
        }
        // The time left is recomputed on every pass, so the timeout bounds the whole call rather
        // than each receive.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Read::Timeout;
        switch (channel_->receive(inbox_, left)) {
            case testsupport::TlsChannel::Read::Data:
                // New data: loop back and try to cut a frame again.
                break;
            case testsupport::TlsChannel::Read::Closed:
                return Read::Closed;
            case testsupport::TlsChannel::Read::Timeout:
                return Read::Timeout;
        }
    }
}

wire::Welcome RawClient::hello(const wire::SessionId& session, const std::string& localPass,
                               const std::string& appName) {
    sendBytes(wire::encode(wire::Hello{session, appName, localPass}));
    wire::Frame frame;
    if (read(frame) != Read::Frame) throw std::runtime_error("no Welcome");
    wire::Welcome welcome;
    std::string error;
    // The first frame after a Hello must parse as a Welcome, otherwise this throws.
    if (!wire::parse(frame, welcome, error)) throw std::runtime_error("not a Welcome: " + error);
    return welcome;
}

void RawClient::open(const wire::SessionId& session, const std::string& ref) {
    if (hello(session).status != wire::WelcomeStatus::Accepted) {
        throw std::runtime_error("Hello refused");
    }
    sendBytes(wire::encode(wire::FrameType::Subscribe, wire::Subscription{ref}));
}

void RawClient::post(std::uint32_t requestId, const std::string& body, const std::string& ref,
                     std::uint32_t msgId, const std::string& service) {
    sendBytes(wire::encode(wire::Request{requestId, service, ref, msgId, body}));
}

std::optional<wire::Reply> RawClient::reply(std::chrono::milliseconds timeout) {
    wire::Frame frame;
    // Closed and Timeout both give nullopt.
    if (read(frame, timeout) != Read::Frame) return std::nullopt;
    wire::Reply reply;
    std::string error;
    if (!wire::parse(frame, reply, error)) throw std::runtime_error("not a Reply: " + error);
    return reply;
}

bool RawClient::closedWithin(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    wire::Frame frame;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative remainder is clamped to zero. With zero time read still returns a frame
        // already in inbox_, so buffered frames are skipped before this gives up.
        const Read r = read(frame, std::max(left, std::chrono::milliseconds(0)));
        if (r == Read::Closed) return true;
        if (r == Read::Timeout) return false;
    }
}

}  // namespace qova::router::testing
