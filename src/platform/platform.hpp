// Every header of the platform layer at once, while its includers move to the one they need.
#pragma once

#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_resources.hpp"
#include "platform/shared_library.hpp"
