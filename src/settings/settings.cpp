// SPDX-License-Identifier: MIT
#include "settings/settings.h"

namespace kestro {

Settings settings;
std::int32_t screen_rows = 0;
std::int32_t screen_columns = 0;

}  // namespace kestro
