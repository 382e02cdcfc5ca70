/*
 * Keeps the account's password in memory and applies the policy of a change. changePassword()
 * decodes a 421 body into two local copies that are wiped on return, then hands them to the store.
 * MemoryAccountStore::change() compares the old password and runs judgeChange() under the same
 * mutex as the write, so checking and replacing happen as one step.
 */
#include "password_service.h"

#include <password_scheme.h>

#include <stdexcept>

#include "base/secret.h"

namespace qova::router {

MemoryAccountStore::MemoryAccountStore(std::string_view password) {
    // Reserved once so that no reallocation leaves an unwiped copy behind.
    password_.reserve(pwdscheme::kPasswordFieldSize);
    password_.assign(password);
}

// The password is wiped here so that it does not stay in freed memory after the store is gone.
MemoryAccountStore::~MemoryAccountStore() { base::wipe(password_); }

bool MemoryAccountStore::verify(std::string_view password) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return base::equalSecrets(password_, password);
}

ChangeOutcome MemoryAccountStore::change(std::string_view oldPassword, std::string_view newPassword,
                                         const Requester&) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Holding the lock across the comparison and the write decides races: of two changes from the
    // same old password, the first replaces it and the second no longer matches, so it gets
    // kWrongOldPassword.
    const ChangeOutcome outcome =
        judgeChange(base::equalSecrets(password_, oldPassword), oldPassword, newPassword);
    if (outcome.code == kChanged) {
        base::wipe(password_);
        password_.assign(newPassword);
    }
    return outcome;
}

ChangeOutcome judgeChange(bool oldMatches, std::string_view oldPassword,
                          std::string_view newPassword) {
    // The checks run in the order of ChangeCode, and the first failing one wins. For example, a
    // wrong old password with an empty new one yields code 1, not 2.
    if (!oldMatches) return kChangeOutcomes[kWrongOldPassword];
    if (newPassword.empty()) return kChangeOutcomes[kNewPasswordEmpty];
    if (newPassword.size() > pwdscheme::kPasswordMaxLength) {
        return kChangeOutcomes[kNewPasswordTooLong];
    }
    if (base::equalSecrets(newPassword, oldPassword)) {
        return kChangeOutcomes[kNewPasswordSameAsOld];
    }
    return kChangeOutcomes[kChanged];
}

ChangeOutcome changePassword(AccountStore& store, std::string_view body, const Requester& who) {
    const auto fields = pwdscheme::decodeChangePassword(body);
    if (!fields) throw std::invalid_argument("a ChangePassword body of the wrong size");
    // The fields are copied into owned strings so that WipeOnExit can clear them whether
    // store.change() returns or throws.
    std::string oldPassword(fields->oldPassword);
    base::WipeOnExit wipeOld(oldPassword);
    std::string newPassword(fields->newPassword);
    base::WipeOnExit wipeNew(newPassword);
    return store.change(oldPassword, newPassword, who);
}

}  // namespace qova::router
