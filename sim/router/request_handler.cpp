/*
 * Turns one decoded request into a Decision for the connection to carry out. handle() does the
 * cheap work: the fault switches, counting the request in the connection's FloodWindow, the
 * service, message and size checks, and the rate limit. Only a request that passes all of these
 * reaches Serve. serve() then runs the change against the store and maps its outcome, or the
 * exception it throws, to reply 169 or 100. throttled(), overloaded() and the forced replies all
 * build their replies through the same helpers, so every reply carries a summary for the log.
 */
#include "request_handler.h"

#include <password_scheme.h>

#include <algorithm>
#include <limits>

#include "router_log.h"

namespace qova::router {
namespace {

Decision reply(std::uint32_t msgId, std::string body, std::string summary) {
    return {Decision::Action::Reply, msgId, std::move(body), std::move(summary)};
}

// A close sends nothing, so the message id is 0 and the body is empty; the reason becomes the
// summary for the log.
Decision close(std::string why) { return {Decision::Action::Close, 0, {}, std::move(why)}; }

std::string describe(std::uint32_t msgId, std::int32_t code, const std::string& text) {
    return "reply " + std::to_string(msgId) + " code " + std::to_string(code) + " " + quoted(text);
}

// Reply 99: `seen` requests in the current window, the penalty to wait.
Decision floodReply(std::uint32_t seen, std::uint32_t penaltyMs, const std::string& text) {
    // Reply 99 carries the queue size as a signed 32-bit field, so a larger count is capped:
    // 3000000000 becomes 2147483647.
    const auto queueSize = static_cast<std::int32_t>(
        std::min<std::uint32_t>(seen, std::numeric_limits<std::int32_t>::max()));
    const auto penalty = static_cast<std::int32_t>(penaltyMs);  // at most INT32_MAX by its parser
    return reply(pwdscheme::kFloodReplyId, pwdscheme::encodeFloodReply(queueSize, penalty, text),
                 "reply 99 queue_size " + std::to_string(queueSize) + " penalty_remain " +
                     std::to_string(penalty) + " " + quoted(text));
}

}  // namespace

std::uint32_t FloodWindow::count(Clock::time_point now) {
    // A count of zero means no window has been opened yet, and the default start_ would otherwise
    // be read as a real time. For example, requests at 0.0 s, 0.2 s and 0.9 s count 1, 2 and 3; a
    // request at 1.0 s opens a new window and counts 1.
    if (seen_ == 0 || now - start_ >= std::chrono::seconds(1)) {
        start_ = now;
        seen_ = 0;
    }
    // The count saturates rather than wrapping to 0, because a wrap would make the next call open
    // a new window.
    if (seen_ < std::numeric_limits<std::uint32_t>::max()) ++seen_;
    return seen_;
}

RequestHandler::RequestHandler(const RouterOptions& options, AccountStore& store)
    : options_(options), store_(store) {}

Decision RequestHandler::handle(const wire::Request& request, FloodWindow& flood,
                                Clock::time_point now) {
    // Both switches return before flood.count(), so these requests never enter the window.
    if (options_.close_on_request) return close("closing the connection (--close-on-request)");
    if (options_.no_reply) return {Decision::Action::Drop, 0, {}, "not answered (--no-reply)"};

    const std::uint32_t seen = flood.count(now);
    // The request is counted first, so that a forced reply 99 reports the real number seen in the
    // window.
    if (options_.force_reply != ForcedReply::None) return forced(seen);

    if (request.service != pwdscheme::kServiceName) {
        return close("unknown service " + quoted(request.service));
    }
    if (request.msg_id != pwdscheme::kChangePasswordId) {
        return close("unknown message id " + std::to_string(request.msg_id) + " for " +
                     pwdscheme::kServiceName);
    }
    if (request.body.size() != pwdscheme::kChangePasswordSize) {
        return close("body of " + std::to_string(request.body.size()) + " bytes for message " +
                     std::to_string(pwdscheme::kChangePasswordId) + ", expected " +
                     std::to_string(pwdscheme::kChangePasswordSize));
    }
    // A limit of 0 turns this off. With a limit of 10, the 11th request in one window gets reply
    // 99. Because this check comes after the service and size checks, a malformed request is still
    // closed while the connection is flooding.
    if (options_.rate_limit != 0 && seen > options_.rate_limit) {
        return floodReply(seen, options_.penalty_ms, "Too many requests");
    }
    return {Decision::Action::Serve, 0, {}, "to the password service"};
}

Decision RequestHandler::serve(std::string_view body, const Requester& who) const {
    // This starts as kStoreFailure so that the StoreError handler needs only to set the text;
    // every other exception switches it to kInternalFailure.
    std::int32_t failure = kStoreFailure;
    std::string text;
    try {
        const ChangeOutcome outcome = changePassword(store_, body, who);
        Decision d =
            reply(pwdscheme::kChangePasswordReplyId,
                  pwdscheme::encodeChangeReply(outcome.code, outcome.message),
                  describe(pwdscheme::kChangePasswordReplyId, outcome.code, outcome.message));
        // Only the path that ends in 169 sets these two flags; a reply 100 leaves both false, so a
        // store failure is not counted as a guess.
        d.wrong_password = outcome.code == kWrongOldPassword;
        d.judged = true;
        return d;
    } catch (const StoreError& e) {
        text = std::string("Account store failed: ") + e.what();
    } catch (const std::exception& e) {
        failure = kInternalFailure;
        text = std::string("Password service failed: ") + e.what();
    }
    // The text includes e.what(), whose length is not bounded here, so it is cut to the length of
    // the reply's field before encoding.
    if (text.size() > pwdscheme::kFailureMessageMaxLength) {
        text.resize(pwdscheme::kFailureMessageMaxLength);
    }
    return reply(pwdscheme::kFailureReplyId, pwdscheme::encodeFailureReply(failure, text),
                 describe(pwdscheme::kFailureReplyId, failure, text));
}

Decision RequestHandler::overloaded(std::size_t waiting) const {
    // waiting is first capped to 32 bits here; floodReply() then caps it again to the signed
    // field.
    return floodReply(static_cast<std::uint32_t>(std::min<std::size_t>(
                          waiting, std::numeric_limits<std::uint32_t>::max())),
                      options_.penalty_ms, "Too many requests");
}

Decision RequestHandler::throttled(std::uint32_t failures, std::int64_t remainingMs) const {
    // The wait is forced into the range 1 to INT32_MAX, so a deadline already past still reports 1
    // ms. For example, -5 becomes 1, and 3000000000 becomes 2147483647.
    const auto penalty = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(remainingMs, 1, std::numeric_limits<std::int32_t>::max()));
    return floodReply(failures, penalty, "Too many wrong old passwords");
}

Decision RequestHandler::forced(std::uint32_t seen) const {
    const std::string& text = options_.force_text;
    Decision d;
    switch (options_.force_reply) {
        case ForcedReply::Change:
            d = reply(pwdscheme::kChangePasswordReplyId,
                      pwdscheme::encodeChangeReply(options_.force_code, text),
                      describe(pwdscheme::kChangePasswordReplyId, options_.force_code, text));
            break;
        case ForcedReply::Flood:
            d = floodReply(seen, options_.penalty_ms, text);
            break;
        case ForcedReply::Failure:
            d = reply(pwdscheme::kFailureReplyId,
                      pwdscheme::encodeFailureReply(options_.force_code, text),
                      describe(pwdscheme::kFailureReplyId, options_.force_code, text));
            break;
        case ForcedReply::None:
            // handle() calls forced() only when force_reply is not None; this case returns a
            // close, without the suffix added below.
            return close("no forced reply configured");
    }
    d.summary += " (--force-reply)";
    return d;
}

}  // namespace qova::router
