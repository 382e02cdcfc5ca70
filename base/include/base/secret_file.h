// secret_file.h -- refusing a secret kept in a file others may read.
//
// A password or key in a file is only as secret as the file: one that its
// group or the world may read or write, or that another user owns (and so
// may read, or change behind our back), is refused, as ssh refuses such a
// private key.  Files that systemd hands a service under
// $CREDENTIALS_DIRECTORY (LoadCredential=) are taken as they are: systemd
// made them, readable by the service alone.
#ifndef BASE_SECRET_FILE_H
#define BASE_SECRET_FILE_H

#include <string>

namespace base {

// Throws std::runtime_error, with a message naming `path` and what is wrong
// with it, unless the open file `fd` (opened from `path`) is a regular file
// owned by the process's effective user and neither group nor others have
// any access to it.  Nothing is checked when `path` lies under the folder
// that $CREDENTIALS_DIRECTORY names.
void checkSecretFile(int fd, const std::string& path);

}  // namespace base

#endif  // BASE_SECRET_FILE_H
