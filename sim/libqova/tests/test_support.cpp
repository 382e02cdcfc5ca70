/*
 * Test helpers for libqova. The Session constructor creates a connection, a publisher and a
 * listener, and keeps the first failing result in `created`. openAll() then opens them in that
 * same order. The listener callback appends each incoming message to `received`, and waitFor() and
 * turnFor() fill it by calling qova_conn_process repeatedly. postChange() builds and posts a
 * password-change request, dumpText() renders a received message as text, and schemeTextOf()
 * compresses an XML document and Base64-encodes it.
 */
#include "test_support.h"

#include <qovautils/Base64.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace qova::test {
namespace {

// The listener's user_data is the Session, so the session must outlive its listener. A null body
// is stored as an empty string; any other body is copied with its full size, embedded NULs
// included.
qova_result_t collect(qova_conn_t*, qova_listener_t*, qova_msg_t* msg, void* user_data) {
    auto* session = static_cast<Session*>(user_data);
    session->received.push_back(
        Received{msg->type, msg->msg_id,
                 msg->body ? std::string(static_cast<const char*>(msg->body), msg->body_size)
                           : std::string()});
    return QOVA_OK;
}

}  // namespace

// The result is 0 when the body does not decode as a change reply, so a failed decode looks the
// same as a decoded code of 0.
std::int32_t Received::code() const {
    const auto reply = pwdscheme::decodeChangeReply(body.data(), body.size());
    return reply ? reply->code : 0;
}

std::string Received::message() const {
    const auto reply = pwdscheme::decodeChangeReply(body.data(), body.size());
    return reply ? std::string(reply->message) : std::string();
}

Session::Session(const std::string& address, const std::string& extra) {
    const std::string url = "zttcp://" + address + ";app_name=libqova_test;" + extra;
    created = qova_conn_new(url.c_str(), &conn);
    // Each step runs only if the previous one succeeded. Handles never created stay null, and
    // `created` keeps the first failure code.
    if (created == QOVA_OK) created = qova_pub_new(conn, pwdscheme::publisherUrl().c_str(), &pub);
    if (created == QOVA_OK)
        created = qova_lsn_new(conn, pwdscheme::kListenerUrl, &collect, this, &lsn);
}

Session::~Session() {
    // The connection is closed first and destroyed last, after the listener and publisher that
    // were created on it.
    qova_conn_close(conn);
    qova_lsn_destroy(lsn);
    qova_pub_destroy(pub);
    qova_conn_destroy(conn);
}

qova_result_t Session::openAll() {
    if (created != QOVA_OK) return created;
    // Any nonzero result is returned at once, so the publisher and listener are not opened after
    // the connection fails to open.
    if (qova_result_t rc = qova_conn_open(conn, nullptr)) return rc;
    if (qova_result_t rc = qova_pub_open(pub, "")) return rc;
    return qova_lsn_open(lsn, "");
}

qova_result_t Session::postChange(const std::string& old_pwd, const std::string& new_pwd,
                                  std::uint32_t flags) {
    const std::uint32_t id = pwdscheme::kChangePasswordId;
    qova_msg_t* msg = nullptr;
    if (qova_result_t rc = qova_pub_msgnew(pub, QOVA_KEY_ID, &id, &msg)) return rc;
    // The passwords are encoded into the message's own body. If encoding fails, nothing is posted
    // and QOVA_E_INVALID_ARG is returned.
    const qova_result_t rc =
        pwdscheme::encodeChangePassword(old_pwd, new_pwd, msg->body, msg->body_size)
            ? qova_pub_post(pub, msg, flags)
            : QOVA_E_INVALID_ARG;
    qova_pub_msgfree(pub, msg);
    return rc;
}

bool Session::waitFor(std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received.size() < count && std::chrono::steady_clock::now() < end) {
        // The loop returns false at once when the connection leaves the active state, even if time
        // remains.
        if (connState() != QOVA_STATE_ACTIVE) return false;
        qova_conn_process(conn, 10, nullptr);
    }
    return received.size() >= count;
}

void Session::turnFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && connState() == QOVA_STATE_ACTIVE)
        qova_conn_process(conn, 10, nullptr);
}

std::uint32_t Session::connState() const {
    // If the getter does not write the state, this initial value is returned unchanged.
    std::uint32_t s = 99;
    qova_conn_getstate(conn, &s);
    return s;
}

std::uint32_t Session::pubState() const {
    std::uint32_t s = 99;
    qova_pub_getstate(pub, &s);
    return s;
}

std::uint32_t Session::lsnState() const {
    std::uint32_t s = 99;
    qova_lsn_getstate(lsn, &s);
    return s;
}

std::string dumpText(Session& s, const Received& msg) {
    qova_scheme_t* scheme = nullptr;
    qova_pub_getscheme(s.pub, &scheme);
    qova_msg_t m{msg.type, msg.msg_id, const_cast<char*>(msg.body.data()), msg.body.size()};
    // The buffer starts as an empty string, so the result is empty if the dump writes nothing into
    // it.
    char buffer[1024] = "";
    std::size_t size = sizeof buffer;
    qova_msg_dump(&m, scheme, buffer, &size);
    return buffer;
}

std::string schemeTextOf(const std::string& xml) {
    // compressBound gives the worst-case compressed size, so a single compress2 call at level 9
    // fits. That call replaces `size` with the actual length, and the string is trimmed to it.
    uLongf size = compressBound(xml.size());
    std::string z(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&z[0]), &size,
                  reinterpret_cast<const Bytef*>(xml.data()), xml.size(), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    z.resize(size);
    std::string text(qovautils::Base64::encode_len(z.data(), z.size()), '\0');
    qovautils::Base64::encode(z.data(), z.size(), &text[0]);
    return "|STRING|X" + text;
}

}  // namespace qova::test
