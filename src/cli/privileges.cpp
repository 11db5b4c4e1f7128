// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// The kernel's interface, spelled out: musl's sysroot has no kernel headers, and older C
// libraries' headers predate the ambient set.
struct CapabilityHeader {
    std::uint32_t version;
    int pid;
};
struct CapabilitySet {
    std::uint32_t effective;
    std::uint32_t permitted;
    std::uint32_t inheritable;
};
using CapabilitySets = CapabilitySet[2];
constexpr std::uint32_t CAPABILITY_VERSION_3 = 0x20080522;
constexpr std::int32_t CAPABILITY_SETPCAP = 8;
constexpr std::int32_t CAPABILITY_BOUND_READ = 23;
constexpr std::int32_t CAPABILITY_BOUND_DROP = 24;
constexpr std::int32_t CAPABILITY_AMBIENT = 47;
constexpr std::int32_t CAPABILITY_AMBIENT_CLEAR_ALL = 4;

// Through syscall(): not every C library wraps capget and capset.
int capabilities(CapabilityHeader& header, CapabilitySets& sets) {
    header = {CAPABILITY_VERSION_3, 0};
    return static_cast<int>(syscall(SYS_capget, &header, sets));
}

bool holds_any(const CapabilitySets& sets) {
    for (const CapabilitySet& s : sets)
        if (s.effective != 0 || s.permitted != 0 || s.inheritable != 0) return true;
    return false;
}

}  // namespace

// A file capability (setcap cap_dac_override+ep) would open another user's terminal and any
// file for writing, whoever runs the copy; so would one handed down in the ambient set. The
// bounding set goes too where the process may empty it, so nothing it runs could take one up.
// With nothing held there is nothing to drop: the ambient set is part of the permitted one.
// Root's own are not lent, and it keeps them: under sudo a dump goes to the user's directory.
int drop_capabilities() {
    if (getuid() == 0) return 0;
    CapabilityHeader header;
    CapabilitySets sets{};
    if (capabilities(header, sets) < 0) return -1;
    if (!holds_any(sets)) return 0;
    constexpr std::uint32_t SETPCAP = 1u << CAPABILITY_SETPCAP;
    CapabilitySet& setpcap = sets[0];
    if (setpcap.permitted & SETPCAP) {
        setpcap.effective |= SETPCAP;
        if (syscall(SYS_capset, &header, sets) < 0) return -1;
        // Past the kernel's last capability the read fails with EINVAL.
        for (int cap = 0; prctl(CAPABILITY_BOUND_READ, cap, 0, 0, 0) >= 0; ++cap)
            if (prctl(CAPABILITY_BOUND_DROP, cap, 0, 0, 0) < 0) return -1;
    }
    // A kernel older than the ambient set refuses the request, having nothing to clear.
    if (prctl(CAPABILITY_AMBIENT, CAPABILITY_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
        return -1;
    CapabilitySets none{};
    if (syscall(SYS_capset, &header, none) < 0 || capabilities(header, sets) < 0) return -1;
    if (holds_any(sets)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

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

// A closed one would be the next descriptor opened: the device, read as the keyboard or
// written with the program's own output and messages. Lower ones are open by then, so the open
// takes the one that is closed.
int open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        if (errno != EBADF) return -1;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return -1;
        if (opened != fd) {
            close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}

}  // namespace kestro
