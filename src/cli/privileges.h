// SPDX-License-Identifier: MIT
// What the start-up secures before anything else: the privilege drops of a setuid, setgid or
// capability install, and standard descriptors that no file of the run can take.
#pragma once

namespace kestro {

/// Unless the real user is root, empties every capability set the process holds (effective,
/// permitted, inheritable, ambient, and the bounding set where it may): 0, or -1 if that fails
/// and the run must not go on.
[[nodiscard]] int drop_capabilities();
/// Where the effective user is not the real one (a setuid install), becomes the real user for
/// good, the group left as it is: 0, or -1 if that fails and the run must not go on.
[[nodiscard]] int drop_setuid_owner();
/// Where the real and effective user or group differ (a setuid or setgid install), drops to
/// the real ones for good: 0, or -1 if that fails and the run must not go on.
[[nodiscard]] int drop_privileges();

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (read-only on 0,
/// write-only on 1 and 2, as a shell's redirection would): 0, or -1 if that fails.
[[nodiscard]] int open_standard_descriptors();

}  // namespace kestro
