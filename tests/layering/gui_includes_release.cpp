// Must not compile: the window reaching past its tasks to the release client.
#include "release/release_client.hpp"
