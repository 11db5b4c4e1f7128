// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>

#include "cli/cli.h"

namespace kestro {

// The saved ids go too, so the privileges cannot be taken up again. The group first: once the
// user id is dropped, changing the group is no longer allowed. Supplementary groups are the
// user's own already: an exec with the set-user-ID bit leaves them.
int drop_privileges() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (getegid() != gid && setresgid(gid, gid, gid) < 0) return -1;
    if (geteuid() != uid && setresuid(uid, uid, uid) < 0) return -1;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) < 0 || getresgid(&rg, &eg, &sg) < 0) return -1;
    if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace kestro
