// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>

#include "cli/privileges.h"

namespace kestro {

namespace {

int ids_are(uid_t uid, gid_t gid, bool check_group) {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) < 0 || getresgid(&rg, &eg, &sg) < 0) return -1;
    if (r != uid || e != uid || s != uid ||
        (check_group && (rg != gid || eg != gid || sg != gid))) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace

// The owner's rights would open what the user may not (another user's terminal) and make the
// open's error an oracle for files the user cannot see; the group is left, as the one way an
// install shares the ports. The saved id goes too, so the owner cannot be taken up again.
int drop_setuid_owner() {
    const uid_t uid = getuid();
    if (geteuid() != uid && setresuid(uid, uid, uid) < 0) return -1;
    return ids_are(uid, 0, false);
}

// Setting all three to the real group is allowed without privileges, so it may follow the
// user's drop. Supplementary groups are the user's own already: an exec with the set-user-ID
// or set-group-ID bit leaves them.
int drop_privileges() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (getegid() != gid && setresgid(gid, gid, gid) < 0) return -1;
    if (geteuid() != uid && setresuid(uid, uid, uid) < 0) return -1;
    return ids_are(uid, gid, true);
}

}  // namespace kestro
