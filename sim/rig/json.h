// JSON text for the rig's status output: the system's one quoting helper.
#pragma once

#include "common/json_text.h"
