/*
 * Reports whether standard output is a terminal, using isatty.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace qvr::platform {

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

} // namespace qvr::platform
