#pragma once

// The store's times are milliseconds since 1970 from the one process-wide clock.
#include "platform/tasks/Clock.h"
