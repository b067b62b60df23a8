// Must not compile: the shared records reaching up to the release client.
#include "release/release_client.hpp"
