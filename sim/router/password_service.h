// password_service.h -- the password service KOLMA_SRV: the account store,
// the policy of message 421 ChangePassword, and the codes and texts this
// service answers with.  The codes are this service's own, not the
// gateway's: a client knows only that 0 means success.  docs/router.md and
// qova-router(8) list them, and a test holds those lists to this one.
//
// No I/O here: the network side hands in a request body and sends out the
// body this code builds, so tests drive the policy directly.
#ifndef SIM_ROUTER_PASSWORD_SERVICE_H
#define SIM_ROUTER_PASSWORD_SERVICE_H

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qova::router {

// A store that cannot do its work (cannot be read or written).  The service
// answers with reply 100 and the account stays as it was.  The text goes to
// the client and the log, so it never holds a password.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The codes of reply 169, in the order the service checks them.
enum ChangeCode : std::int32_t {
    kChanged = 0,
    kWrongOldPassword = 1,
    kNewPasswordEmpty = 2,
    kNewPasswordTooLong = 3,
    kNewPasswordSameAsOld = 4,
};

struct ChangeOutcome {
    std::int32_t code;
    const char* message;  // the text of reply 169 for `code`
};

// Every code of reply 169 with its text, indexed by the code.
inline constexpr ChangeOutcome kChangeOutcomes[] = {
    {kChanged, "Password changed"},
    {kWrongOldPassword, "Wrong old password"},
    {kNewPasswordEmpty, "New password is empty"},
    {kNewPasswordTooLong, "New password is too long"},
    {kNewPasswordSameAsOld, "New password must differ from the old one"},
};
static_assert(
    [] {
        std::int32_t code = 0;
        for (const ChangeOutcome& o : kChangeOutcomes) {
            if (o.code != code++) return false;
        }
        return true;
    }(),
    "kChangeOutcomes is indexed by the code");

// The codes of reply 100.
enum FailureCode : std::int32_t {
    kStoreFailure = 1,     // the account store failed; the account is unchanged
    kInternalFailure = 2,  // anything else that went wrong inside the service
};

// The policy of a change, once the store knows whether `oldPassword` is
// the account's: the old password first, then that the new one is not
// empty, at most 65 bytes, and differs from the old one.  Every store
// applies it inside its own change, so that the check and the write are one
// step.  Since the old password matched the account, comparing the new one
// with it is comparing with the account's password.
ChangeOutcome judgeChange(bool oldMatches, std::string_view oldPassword,
                          std::string_view newPassword);

// Who asked for a change: the application name its Hello claimed, the
// address and port it connects from, and the key its guesses are counted
// under (guess_throttle.h; empty when nothing counts them).
struct Requester {
    std::string app_name;
    std::string address;
    std::uint16_t port = 0;
    std::string throttle_key;
};

// What a store kept of the guessing throttle: per key its count of wrong
// old passwords and how long ago the last was, and how long ago each wrong
// one within the last hour was.
struct GuessRecord {
    std::string key;
    std::uint32_t failures = 0;
    std::int64_t age_ms = 0;
};
struct GuessHistory {
    std::vector<GuessRecord> addresses;
    std::vector<std::int64_t> recent_wrong_ages_ms;
};

// The one account the router serves.  How the password is kept (in memory,
// or hashed in a database) is the store's business.  The password service
// runs on worker threads: every store is safe to call from several threads
// at once, and of several changes from the same old password exactly one
// succeeds.
class AccountStore {
  public:
    virtual ~AccountStore() = default;
    // True when `password` is the account's current password.  Throws StoreError.
    virtual bool verify(std::string_view password) = 0;
    // One change request from `who`, as one step: checks `oldPassword`
    // against the account, applies judgeChange() and, when it allows, makes
    // `newPassword` the account's password.  Stores that keep an audit trail
    // and the guessing throttle's counts record the outcome in the same step.
    // Throws StoreError, and then nothing has changed.
    virtual ChangeOutcome change(std::string_view oldPassword, std::string_view newPassword,
                                 const Requester& who) = 0;
    // The throttle's counts kept across restarts; none by default.  Throws
    // StoreError.
    virtual GuessHistory guessHistory() { return {}; }
    // The memory one verification of the stored password takes, in bytes,
    // as far as the store knows it at start; 0 when it takes no hash.
    virtual std::size_t verifyMemory() const { return 0; }
};

// The password held in memory, wiped when replaced and on destruction.
// Keeps no audit trail.
class MemoryAccountStore : public AccountStore {
  public:
    explicit MemoryAccountStore(std::string_view password);
    ~MemoryAccountStore() override;
    MemoryAccountStore(const MemoryAccountStore&) = delete;
    MemoryAccountStore& operator=(const MemoryAccountStore&) = delete;

    bool verify(std::string_view password) override;
    ChangeOutcome change(std::string_view oldPassword, std::string_view newPassword,
                         const Requester& who) override;

  private:
    std::mutex mutex_;  // guards password_
    std::string password_;
};

// Handles the body of one 421 request (exactly 132 bytes) from `who`: reads
// both passwords and hands them to store.change().  Wipes its copies of both
// passwords.  Throws StoreError from the store, std::invalid_argument for a
// body of another size.
ChangeOutcome changePassword(AccountStore& store, std::string_view body, const Requester& who);

}  // namespace qova::router

#endif  // SIM_ROUTER_PASSWORD_SERVICE_H
